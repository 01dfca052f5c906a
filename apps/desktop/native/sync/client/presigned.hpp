#pragma once
// The one gate for presigned object addresses: every PUT and GET of an object passes here.
// Only https to another machine is allowed; this machine (loopback, unspecified and link-local
// addresses in every form, its own interfaces' addresses, localhost) only when the service
// itself runs here, and then only at the service's own origin (http or https); no user-info.
// The decision is on the address connected to: a host name is resolved once, refused when any
// of its addresses is on this machine, and the handle is pinned to the addresses checked. The
// handle speaks only that protocol, follows no redirect (a 3xx answer is the answer) and sends
// no host, credential, proxy or hop-by-hop header the service asked for. A refused address
// must not be sent at all.
#include <curl/curl.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "sync/client/client.hpp"

namespace tavo::sync::client {

// Checks the address; the error text never repeats the address (it carries a signature).
std::expected<void, std::string> check_presigned_url(std::string_view url);
// The same against a given service origin (the one-argument form uses the sync client's).
std::expected<void, std::string> check_presigned_url(std::string_view url, std::string_view service_origin);

// The checked addresses a prepared handle is pinned to; keep it until the handle's transfer
// has ended.
struct PresignedPin {
  PresignedPin() = default;
  ~PresignedPin();
  PresignedPin(const PresignedPin&) = delete;
  PresignedPin& operator=(const PresignedPin&) = delete;
  curl_slist* resolve = nullptr;  // the handle's CURLOPT_RESOLVE entry
};

// Why an address was not prepared: refused for good, or its host name could not be resolved
// now (`retryable`).
struct PresignedRefusal {
  std::string text;
  bool retryable = false;
};

// Checks the address, resolves and pins its host name, then sets it on `handle` with the
// protocol, redirect and credential restrictions. On refusal nothing is sent.
std::expected<void, PresignedRefusal> prepare_presigned(CURL* handle, std::string_view url, PresignedPin& pin);

// Whether a required header may be sent on a presigned request: "host", "authorization",
// "cookie", "proxy-*", the hop-by-hop headers, "content-length" and "expect" never are (names
// compared without regard to case).
bool presigned_header_allowed(std::string_view name);

// The allowed headers as a curl list (caller frees with curl_slist_free_all); may be null.
curl_slist* presigned_header_list(std::span<const HttpHeader> headers);

}  // namespace tavo::sync::client

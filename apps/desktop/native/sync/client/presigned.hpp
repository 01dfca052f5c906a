#pragma once
// The one gate for presigned object addresses: every PUT and GET of an object passes here.
// Only https is allowed, or http to 127.0.0.1, ::1 and localhost; no user-info; the handle
// speaks only that protocol, follows no redirect (a 3xx answer is the answer) and sends no
// authorization or cookie header. A refused address must not be sent at all.
#include <curl/curl.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "sync/client/client.hpp"

namespace tavo::sync::client {

// Checks the address; the error text never repeats the address (it carries a signature).
std::expected<void, std::string> check_presigned_url(std::string_view url);

// Checks the address, then sets it on `handle` with the protocol, redirect and credential
// restrictions. On refusal the handle is left untouched.
std::expected<void, std::string> prepare_presigned(CURL* handle, std::string_view url);

// Whether a required header may be sent on a presigned request ("authorization", "cookie"
// and "proxy-authorization" never are; names compared without regard to case).
bool presigned_header_allowed(std::string_view name);

// The allowed headers as a curl list (caller frees with curl_slist_free_all); may be null.
curl_slist* presigned_header_list(std::span<const HttpHeader> headers);

}  // namespace tavo::sync::client

#include "sync/client/presigned.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

namespace tavo::sync::client {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  std::string get(CURLUPart part) const {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  }
  bool has(CURLUPart part) const {
    char* v = nullptr;
    bool ok = curl_url_get(u, part, &v, 0) == CURLUE_OK;
    curl_free(v);
    return ok;
  }
};

std::expected<std::string, std::string> checked_scheme(std::string_view url) {
  UrlHandle h;
  std::string text(url);
  if (!h.u || curl_url_set(h.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::unexpected(std::string("presigned address refused: not a valid address"));
  std::string scheme = lower(h.get(CURLUPART_SCHEME));
  if (h.has(CURLUPART_USER) || h.has(CURLUPART_PASSWORD))
    return std::unexpected(std::string("presigned address refused: user information is not allowed"));
  if (scheme == "https") return scheme;
  if (scheme == "http") {
    std::string host = lower(h.get(CURLUPART_HOST));
    if (host == "127.0.0.1" || host == "[::1]" || host == "localhost") return scheme;
    return std::unexpected(
        std::string("presigned address refused: http is allowed only to a loopback host"));
  }
  return std::unexpected(std::string("presigned address refused: only https is allowed"));
}

}  // namespace

std::expected<void, std::string> check_presigned_url(std::string_view url) {
  auto scheme = checked_scheme(url);
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  return {};
}

std::expected<void, std::string> prepare_presigned(CURL* h, std::string_view url) {
  auto scheme = checked_scheme(url);
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  std::string text(url);
  curl_easy_setopt(h, CURLOPT_URL, text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, scheme->c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme->c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 0L);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(h, CURLOPT_USERPWD, nullptr);
  curl_easy_setopt(h, CURLOPT_COOKIE, nullptr);
  return {};
}

bool presigned_header_allowed(std::string_view name) {
  std::string n = lower(name);
  return n != "authorization" && n != "cookie" && n != "proxy-authorization";
}

curl_slist* presigned_header_list(std::span<const HttpHeader> headers) {
  curl_slist* list = nullptr;
  for (const auto& h : headers) {
    if (!presigned_header_allowed(h.name)) continue;
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  }
  return list;
}

}  // namespace tavo::sync::client

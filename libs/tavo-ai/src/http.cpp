/*
 * Process-wide libcurl setup and small URL helpers; parse_url runs the setup itself, so callers
 * need no particular order.
 */
#include "http.hpp"

#include <curl/curl.h>

#include <mutex>

namespace tavo_ai::provider::http {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  global_init();
  CURLU* u = curl_url();
  const std::string s(text);
  // Schemes unknown to libcurl are accepted too, so callers must check out.scheme.
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  ParsedUrl out;
  auto get = [&](CURLUPart part, std::string& dst) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v) {
      dst = v;
      curl_free(v);
      return true;
    }
    return false;
  };
  get(CURLUPART_SCHEME, out.scheme);
  get(CURLUPART_HOST, out.host);
  get(CURLUPART_PATH, out.path);
  std::string q;
  out.has_query = get(CURLUPART_QUERY, q);
  std::string user;
  // The single | runs both lookups, and either a user or a password is enough.
  out.has_user_info = get(CURLUPART_USER, user) | get(CURLUPART_PASSWORD, user);
  curl_url_cleanup(u);
  return out;
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

}  // namespace tavo_ai::provider::http

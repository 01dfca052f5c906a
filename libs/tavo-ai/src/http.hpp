#pragma once
// URL helpers shared by the back ends.
#include <expected>
#include <string>
#include <string_view>

namespace tavo_ai::provider::http {

struct ParsedUrl {
  std::string scheme;  // lowercase
  std::string host;    // as curl prints it ("[::1]" for IPv6)
  std::string path;
  bool has_query = false;
  bool has_user_info = false;  // a user name or password before the host
};

std::expected<ParsedUrl, std::string> parse_url(std::string_view text);
bool is_loopback_host(std::string_view host);
void global_init();

}  // namespace tavo_ai::provider::http

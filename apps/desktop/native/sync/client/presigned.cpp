#include "sync/client/presigned.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <memory>
#include <optional>

#include "tavo_contract/connect.hpp"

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

// Hosts that name this machine: loopback and unspecified addresses, "localhost" and its subdomains.
bool is_local_host(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "[::1]" ||
         host == "0.0.0.0" || host == "[::]" || host.starts_with("[::ffff:127.") || host.starts_with("[0:0:0:0:0:");
}

struct Origin {
  std::string scheme, host, port;
};

std::optional<Origin> origin_of(const UrlHandle& h) {
  Origin o{lower(h.get(CURLUPART_SCHEME)), lower(h.get(CURLUPART_HOST)), {}};
  char* v = nullptr;
  if (curl_url_get(h.u, CURLUPART_PORT, &v, CURLU_DEFAULT_PORT) == CURLUE_OK && v) o.port = v;
  curl_free(v);
  if (o.scheme.empty() || o.host.empty()) return std::nullopt;
  return o;
}

std::optional<Origin> parse_origin(std::string_view url) {
  UrlHandle h;
  std::string text(url);
  if (!h.u || curl_url_set(h.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return origin_of(h);
}

// The service's own origin, as the sync client uses it.
std::string service_origin() {
  const auto& shared = ::tavo_contract::SYNC_CLIENT.get();
  return shared ? shared->base_url() : std::string();
}

std::expected<std::string, std::string> checked_scheme(std::string_view url, std::string_view service) {
  UrlHandle h;
  std::string text(url);
  if (!h.u || curl_url_set(h.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::unexpected(std::string("presigned address refused: not a valid address"));
  if (h.has(CURLUPART_USER) || h.has(CURLUPART_PASSWORD))
    return std::unexpected(std::string("presigned address refused: user information is not allowed"));
  auto target = origin_of(h);
  if (!target) return std::unexpected(std::string("presigned address refused: not a valid address"));
  if (target->scheme != "https" && target->scheme != "http")
    return std::unexpected(std::string("presigned address refused: only https is allowed"));
  // This machine is reached only when the service itself runs here (a loopback override), and
  // then only at the service's own origin.
  const bool local = is_local_host(target->host);
  if (local || target->scheme == "http") {
    auto own = parse_origin(service);
    const bool own_local = own && is_local_host(own->host);
    if (!own_local) {
      return std::unexpected(std::string(local ? "presigned address refused: this machine is not an object store"
                                               : "presigned address refused: only https is allowed"));
    }
    if (own->scheme != target->scheme || own->host != target->host || own->port != target->port)
      return std::unexpected(
          std::string("presigned address refused: a local address must be the service's own origin"));
  }
  return target->scheme;
}

}  // namespace

std::expected<void, std::string> check_presigned_url(std::string_view url, std::string_view service) {
  auto scheme = checked_scheme(url, service);
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  return {};
}

std::expected<void, std::string> check_presigned_url(std::string_view url) {
  auto scheme = checked_scheme(url, service_origin());
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  return {};
}

std::expected<void, std::string> prepare_presigned(CURL* h, std::string_view url) {
  auto scheme = checked_scheme(url, service_origin());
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
  static constexpr std::string_view kNever[] = {"host", "authorization", "cookie", "connection", "keep-alive", "te",
                                               "trailer", "transfer-encoding", "upgrade", "content-length", "expect"};
  const std::string n = lower(name);
  if (n.starts_with("proxy-")) return false;
  return std::find(std::begin(kNever), std::end(kNever), n) == std::end(kNever);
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

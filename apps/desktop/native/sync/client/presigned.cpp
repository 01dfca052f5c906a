#include "sync/client/presigned.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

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

// ---- addresses of this machine

// An address as its family and bytes (4 or 16).
struct Address {
  int family = AF_UNSPEC;
  unsigned char bytes[16] = {};
};

// Loopback (127/8), unspecified ("this network", 0/8) and link-local (169.254/16).
bool local_v4(const unsigned char* b) { return b[0] == 127 || b[0] == 0 || (b[0] == 169 && b[1] == 254); }

// The IPv4 address that an IPv6 one carries: v4-mapped (::ffff:a.b.c.d) or v4-compatible
// (::a.b.c.d, which takes in "::" and "::1" as well).
const unsigned char* embedded_v4(const unsigned char* b) {
  static constexpr unsigned char zero[12] = {};
  if (std::memcmp(b, zero, 10) == 0 && b[10] == 0xff && b[11] == 0xff) return b + 12;
  if (std::memcmp(b, zero, 12) == 0) return b + 12;
  return nullptr;
}

bool same_v4(const unsigned char* a, const unsigned char* b) { return std::memcmp(a, b, 4) == 0; }

// Whether a connection to `a` would reach this machine: loopback, unspecified and link-local
// addresses in every form, and the addresses of this machine's own interfaces.
bool on_this_machine(const Address& a) {
  const unsigned char* v4 = a.family == AF_INET ? a.bytes : embedded_v4(a.bytes);
  if (v4 && local_v4(v4)) return true;
  if (a.family == AF_INET6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80) return true;  // fe80::/10
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* i = list; i && !own; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET && v4) {
      own = same_v4(v4, reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6 && a.family == AF_INET6) {
      own = std::memcmp(a.bytes, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16) == 0;
    }
  }
  ::freeifaddrs(list);
  return own;
}

// The address a URL host spells literally ("[v6]" with an optional zone, or dotted IPv4); none
// for a name.
std::optional<Address> literal_address(std::string_view host) {
  Address a;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string bare(host.substr(1, host.size() - 2));
    if (size_t zone = bare.find('%'); zone != std::string::npos) bare.resize(zone);
    if (::inet_pton(AF_INET6, bare.c_str(), a.bytes) != 1) return std::nullopt;
    a.family = AF_INET6;
    return a;
  }
  const std::string text(host);
  if (::inet_pton(AF_INET, text.c_str(), a.bytes) != 1) return std::nullopt;
  a.family = AF_INET;
  return a;
}

// Hosts that name this machine by their spelling: "localhost" and its subdomains, and literal
// addresses on this machine.
bool is_local_host(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  const auto literal = literal_address(host);
  return literal && on_this_machine(*literal);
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

struct Checked {
  std::string scheme;
  Origin target;
  bool own_origin = false;  // the service's own origin on this machine
};

std::expected<Checked, std::string> checked_target(std::string_view url, std::string_view service) {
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
  return Checked{target->scheme, *target, local};
}

constexpr std::string_view kThisMachine = "presigned address refused: this machine is not an object store";

// Resolves a host name once, refuses it when any of its addresses is on this machine, and pins
// the handle's connection to exactly the addresses checked (curl takes them in place of its own
// lookup, so no later answer of the resolver can lead elsewhere).
std::expected<void, PresignedRefusal> pin_resolved(CURL* h, const Origin& target, PresignedPin& pin) {
  if (literal_address(target.host)) return {};  // checked by its spelling; curl does not resolve it
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(target.host.c_str(), nullptr, &hints, &found); rc != 0)
    return std::unexpected(PresignedRefusal{std::string("Could not resolve the object host: ") + ::gai_strerror(rc), true});
  std::vector<std::string> texts;
  bool local = false;
  for (addrinfo* i = found; i && !local; i = i->ai_next) {
    Address a;
    char text[INET6_ADDRSTRLEN] = {0};
    if (i->ai_family == AF_INET) {
      a.family = AF_INET;
      std::memcpy(a.bytes, &reinterpret_cast<sockaddr_in*>(i->ai_addr)->sin_addr, 4);
      ::inet_ntop(AF_INET, a.bytes, text, sizeof text);
      texts.emplace_back(text);
    } else if (i->ai_family == AF_INET6) {
      a.family = AF_INET6;
      std::memcpy(a.bytes, &reinterpret_cast<sockaddr_in6*>(i->ai_addr)->sin6_addr, 16);
      ::inet_ntop(AF_INET6, a.bytes, text, sizeof text);
      texts.push_back(std::string("[") + text + "]");
    } else {
      continue;
    }
    local = on_this_machine(a);
  }
  ::freeaddrinfo(found);
  if (local) return std::unexpected(PresignedRefusal{std::string(kThisMachine), false});
  if (texts.empty())
    return std::unexpected(PresignedRefusal{std::string("Could not resolve the object host: no address"), true});
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::string entry = target.host + ":" + target.port + ":";
  for (size_t i = 0; i < texts.size(); ++i) entry += (i ? "," : "") + texts[i];
  curl_slist_free_all(pin.resolve);
  pin.resolve = curl_slist_append(nullptr, entry.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, pin.resolve);
  return {};
}

}  // namespace

PresignedPin::~PresignedPin() { curl_slist_free_all(resolve); }

std::expected<void, std::string> check_presigned_url(std::string_view url, std::string_view service) {
  auto checked = checked_target(url, service);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

std::expected<void, std::string> check_presigned_url(std::string_view url) {
  return check_presigned_url(url, service_origin());
}

std::expected<void, PresignedRefusal> prepare_presigned(CURL* h, std::string_view url, PresignedPin& pin) {
  auto checked = checked_target(url, service_origin());
  if (!checked) return std::unexpected(PresignedRefusal{std::move(checked.error()), false});
  if (!checked->own_origin) {
    if (auto pinned = pin_resolved(h, checked->target, pin); !pinned) return std::unexpected(std::move(pinned.error()));
  }
  const std::string& scheme = checked->scheme;
  std::string text(url);
  curl_easy_setopt(h, CURLOPT_URL, text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, scheme.c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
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

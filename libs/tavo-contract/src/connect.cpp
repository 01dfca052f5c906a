/*
 * Sends Connect calls with JSON bodies over libcurl and turns the answers into message texts or a
 * ConnectError. A client is built from a parsed base URL and holds a curl share and idle easy
 * handles that its calls draw from. Both call kinds compose the URL, encode the body, configure a
 * handle and let curl's callbacks record the answer. A unary call judges that record after the
 * transfer ends, while a stream keeps its own multi handle and cuts envelopes from a buffer on
 * each next(). Deadlines run on a steady clock, and a stop request wakes a waiting transfer.
 */
#include "tavo_contract/connect.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connect_call.hpp"
#include "json_writer.hpp"

#ifndef TAVO_API_URL
#define TAVO_API_URL "https://api.tavo.invalid"
#endif

namespace tavo_contract {

extern const unsigned char kRootCertificates[];
extern const std::size_t kRootCertificatesSize;

namespace {

// The position is the code number minus one: "not_found" stands at index 4 and is code 5.
// code_name() and code_from_name() both rely on this order, so an entry cannot be moved or
// inserted without changing the codes.
constexpr std::array<std::string_view, 16> kCodeNames = {
    "canceled",          "unknown",          "invalid_argument",  "deadline_exceeded",
    "not_found",         "already_exists",   "permission_denied", "resource_exhausted",
    "failed_precondition", "aborted",        "out_of_range",      "unimplemented",
    "internal",          "unavailable",      "data_loss",         "unauthenticated",
};

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also finds the terminating zero of its text, so a zero byte needs the separate test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

}  // namespace

std::string_view code_name(Code code) {
  auto i = static_cast<std::size_t>(code);
  // Number 0 and numbers above 16 read as "unknown" instead of indexing outside the table.
  return i >= 1 && i <= 16 ? kCodeNames[i - 1] : "unknown";
}

std::optional<Code> code_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kCodeNames.size(); ++i)
    if (kCodeNames[i] == name) return static_cast<Code>(i + 1);
  return std::nullopt;
}

std::string ConnectError::display() const {
  std::string out(code_name(code));
  if (message) {
    out.append(": ");
    out.append(*message);
  }
  return out;
}

// A name or value that cannot be sent leaves the options unchanged, and the caller gets no error.
// Values may hold tabs and bytes from 0x20 up except 0x7F, so a line break cannot start another
// header. A repeated name replaces the earlier value: "X-Id" and then "x-id" keep one entry.
CallOptions& CallOptions::insert_header(std::string_view name, std::string_view value) {
  if (name.empty()) return *this;
  for (unsigned char c : name)
    if (!is_tchar(c)) return *this;
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c != 0x7F))) return *this;
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto& [k, v] : headers_) {
    if (k == lower) {
      v = std::string(value);
      return *this;
    }
  }
  headers_.emplace_back(std::move(lower), std::string(value));
  return *this;
}

// ------------------------------------------------------------------ client set-up

namespace detail {

// One HTTP client: its connection pool (a curl share of connections, DNS and TLS sessions)
// and a pool of idle easy handles, reused across calls.
struct ClientState {
  std::string base;  // printed base URL without trailing "/"
  bool tls = false;
  std::chrono::milliseconds timeout{0};
  CURLSH* share = nullptr;
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  mutable std::mutex pool_mu;
  mutable std::vector<CURL*> idle;

  // Easy handles go first, since curl refuses to clean up a share that a handle still uses. The
  // mutexes are members and so outlive this body, during which curl may still call the lock
  // functions.
  ~ClientState() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  CURL* acquire() const {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        // Clears the last call's options, among them pointers to its body, headers and error
        // buffer, while curl keeps the handle's caches.
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void release(CURL* h) const {
    std::lock_guard lock(pool_mu);
    idle.push_back(h);
  }
};

}  // namespace detail

const std::string& ServiceClient::base_url() const { return state_->base; }
std::chrono::milliseconds ServiceClient::default_timeout() const { return state_->timeout; }
bool ServiceClient::uses_tls() const { return state_->tls; }

namespace {

// curl's global set-up must run before other curl use. parse_url() calls this, and
// make_service_client() parses before it creates the share, so each client is covered.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<detail::ClientState*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<detail::ClientState*>(user)->locks[data].unlock();
}

struct ParsedUrl {
  std::string printed;
  std::string scheme;
  std::string host;
  bool user_info = false;  // a user name or password before the host
};

// A scheme curl cannot transfer still parses, so callers that care must check it, as
// service_url_override() does. A text without a scheme is an error.
std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  global_init();
  CURLU* u = curl_url();
  std::string s(text);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  ParsedUrl out;
  auto get = [&](CURLUPart part, std::string& dst) {
    char* v = nullptr;
    // A part the URL lacks makes curl_url_get fail and leaves dst empty. The text belongs to curl
    // and is freed after the copy.
    if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v) {
      dst = v;
      curl_free(v);
    }
  };
  get(CURLUPART_URL, out.printed);
  get(CURLUPART_SCHEME, out.scheme);
  get(CURLUPART_HOST, out.host);
  std::string user, password;
  get(CURLUPART_USER, user);
  get(CURLUPART_PASSWORD, password);
  out.user_info = !user.empty() || !password.empty();
  curl_url_cleanup(u);
  return out;
}

bool is_loopback_host(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// TAVO_API_URL_OVERRIDE points the clients at a loopback stand-in; any other value is ignored,
// with one warning for the process.
std::string compiled_or_override_url() {
  if (auto over = service_url_override()) return *over;
  return TAVO_API_URL;
}

}  // namespace

std::optional<std::string> service_url_override() {
  const char* over = std::getenv("TAVO_API_URL_OVERRIDE");
  if (!over || !*over) return std::nullopt;
  auto p = parse_url(over);
  // A value that does not parse is kept, so that the build reports it and nothing is sent.
  if (!p) return std::string(over);
  if ((p->scheme == "http" || p->scheme == "https") && is_loopback_host(p->host) && !p->user_info)
    return std::string(over);
  static std::once_flag warned;
  std::call_once(warned, [] {
    std::fprintf(stderr,
                 "ignoring TAVO_API_URL_OVERRIDE: only an http or https origin on 127.0.0.1, ::1 or "
                 "localhost, without user information, is accepted\n");
  });
  return std::nullopt;
}

std::string no_proxy_hosts() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  const std::string_view listed = env ? std::string_view(env) : std::string_view();
  // curl takes "*" as every host only when it is the whole list, so nothing may be joined to it.
  if (listed == "*") return "*";
  std::string hosts = "localhost,127.0.0.0/8,::1";
  if (!listed.empty()) hosts.append(",").append(listed);
  return hosts;
}

std::expected<ServiceClient, std::string> make_service_client(std::string_view base_url,
                                                              std::chrono::milliseconds timeout,
                                                              std::string_view error_prefix) {
  auto parsed = parse_url(base_url);
  if (!parsed) return std::unexpected(fmt::format("{} '{}': {}", error_prefix, base_url, parsed.error()));
  auto state = std::make_shared<detail::ClientState>();
  // compose_url() adds its own "/", so the base must end without one: a base path "/api/" becomes
  // "/api" here and later "/api/service/method".
  state->base = parsed->printed;
  while (!state->base.empty() && state->base.back() == '/') state->base.pop_back();
  state->tls = parsed->scheme == "https";
  state->timeout = timeout;
  state->share = curl_share_init();
  // The lock functions and their user pointer are set before any handle uses the share.
  // state.get() stays valid because the share is cleaned up in the destructor of that same object.
  curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(state->share, CURLSHOPT_USERDATA, state.get());
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return ServiceClient(std::move(state));
}

std::expected<ServiceClient, std::string> build_client_config() {
  return make_service_client(compiled_or_override_url(), kDefaultTimeout, "Invalid TAVO_API_URL");
}

// Takes the address from the caller, so TAVO_API_URL_OVERRIDE is not consulted here.
std::expected<ServiceClient, std::string> build_ai_service_client(std::string_view base_url) {
  return make_service_client(base_url, kAiTimeout, "invalid AI base URL");
}

// The first caller runs the builder while others wait. The result is kept, a failure included, so
// a bad URL is reported by each later call without a new attempt, and a later change of the
// environment has no effect.
const std::expected<ServiceClient, std::string>& LazyClient::get() const {
  std::call_once(once_, [this] { value_.emplace(builder_()); });
  return *value_;
}

LazyClient SYNC_CLIENT{&build_client_config};
LazyClient AUTH_CLIENT{&build_client_config};

// ------------------------------------------------------------------ one HTTP exchange

namespace {

using Clock = std::chrono::steady_clock;

ConnectError internal(std::string msg) { return ConnectError::make(Code::internal, std::move(msg)); }

Code code_from_status(long status) {
  switch (status) {
    case 400: return Code::internal;
    case 401: return Code::unauthenticated;
    case 403: return Code::permission_denied;
    case 404: return Code::unimplemented;
    case 408: return Code::deadline_exceeded;
    case 429:
    case 502:
    case 503:
    case 504: return Code::unavailable;
    default: return Code::unknown;
  }
}

// Keeps valid UTF-8 and puts U+FFFD for each byte that does not fit. The lead byte gives the
// expected length n, or 0 if it cannot start a sequence. For 'a', 0xE2, 0x82 the 'a' is copied;
// 0xE2 needs three bytes but two remain, so it is replaced alone, and 0x82 is then replaced too.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n != 0 && i + n <= s.size() && wire::valid_utf8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// True when arrays and objects in a JSON text nest deeper than the message codecs accept (strings
// skipped): such a text is refused before it is parsed, as walking it would recurse that deep.
bool json_text_too_deep(std::string_view text) {
  // 128 open levels pass and the 129th is refused.
  constexpr std::size_t cap = 128;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      // An escaped character is stepped over, so an escaped quote does not end the string.
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > cap) return true;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Reads {"code", "message", "details"}; anything else is not a Connect error.
std::optional<ConnectError> parse_error_json(std::string_view body, Code fallback) {
  if (json_text_too_deep(body)) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ConnectError e;
  // Stays in force when "code" is missing, null or a name not in kCodeNames; a code of another
  // JSON type rejects the whole object. An empty object thus gives an error with the fallback code
  // and no message.
  e.code = fallback;
  if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    if (auto c = code_from_name(it->get<std::string>())) e.code = *c;
  }
  if (auto it = j.find("message"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    e.message = it->get<std::string>();
  }
  if (auto it = j.find("details"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& d : *it) {
      if (!d.is_object()) return std::nullopt;
      // A detail is read leniently: a missing or non-string type or value, or text that is not
      // base64, leaves that member at its default while the detail is still kept.
      ErrorDetail detail;
      if (auto t = d.find("type"); t != d.end() && t->is_string()) detail.type = t->get<std::string>();
      if (auto v = d.find("value"); v != d.end() && v->is_string()) {
        if (auto b = json::base64_decode(v->get<std::string>())) detail.value = std::move(*b);
      }
      if (auto g = d.find("debug"); g != d.end()) detail.debug = g->dump();
      e.details.push_back(std::move(detail));
    }
  }
  return e;
}

// The state of one transfer, filled by curl's callbacks.
struct Exchange {
  long status = 0;
  bool headers_done = false;
  Headers headers;
  std::string body;
  bool over_limit = false;
  std::size_t limit = kReceiveLimit;
  // Set when the answer's headers already decide the outcome; the transfer is then stopped.
  std::optional<ConnectError> header_verdict;
  bool unary = true;

  // Returns the first match. The name must be given in lower case, as on_header() stores names
  // that way.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line begins a new answer, for example after an interim 1xx one, so what the
    // earlier block left is dropped.
    ex->headers.clear();
    ex->headers_done = false;
    auto sp = line.find(' ');
    // Takes three characters after the first space: "HTTP/1.1 200 OK" and "HTTP/2 200" both give
    // 200, and a line without a space gives 0.
    ex->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    // The blank line closes the block; after a 1xx status the final answer is still to come.
    if (ex->status >= 200) ex->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ex->headers.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
}

// What the headers of a unary answer decide before its body is read.
std::optional<ConnectError> unary_header_verdict(const Exchange& ex) {
  auto encoding = ex.header("content-encoding");
  bool compressed = encoding && *encoding != "identity";
  if (ex.status >= 200 && ex.status <= 299) {
    if (auto ct = ex.header("content-type")) {
      // A successful answer without a content-type is accepted, and a suffix such as ";
      // charset=utf-8" is too. A protobuf type is reported as internal, other types as unknown.
      if (!visible_ascii(*ct) || !ct->starts_with("application/json")) {
        Code code = ct->starts_with("application/proto") ? Code::internal : Code::unknown;
        return ConnectError::make(code, "unexpected content-type: " + *ct);
      }
    }
    if (compressed) return internal("unsupported response compression: " + *encoding);
  } else if (compressed) {
    // The compressed body cannot be read, so the status alone makes up the error.
    return ConnectError::make(code_from_status(ex.status), fmt::format("HTTP error {}", ex.status));
  }
  return std::nullopt;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  // Judged on the first chunk, before a byte is stored, so a refused body is not read further.
  // Returning 0 makes curl fail with a write error; unary_exchange() therefore looks at
  // header_verdict and over_limit before curl's own result.
  if (ex->unary && ex->body.empty() && !ex->header_verdict) {
    ex->header_verdict = unary_header_verdict(*ex);
    if (ex->header_verdict) return 0;
  }
  // Checked before the append, so body never grows beyond limit; exactly limit bytes are still
  // accepted.
  if (ex->body.size() + len > ex->limit) {
    ex->over_limit = true;
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  // curl_slist_append copies the text, so line may be a temporary. The transfer uses the list
  // itself without a copy, so the list must outlive it.
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

long long timeout_header_ms(std::chrono::milliseconds t) {
  // Ten digits are the most the Connect time-out header may carry, so longer limits are cut to
  // that.
  return std::min<long long>(t.count(), 9'999'999'999LL);
}

// Options common to every request of a client.
void configure(CURL* h, const detail::ClientState& st, const std::string& url, HeaderList& hl,
               const std::string& body, Exchange& ex, char* errbuf,
               std::chrono::milliseconds remaining) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl keeps only the pointer, so body must live unchanged until the transfer ends.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl.list);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // 0 would mean no time-out to curl, so at least 1 ms is set.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(remaining.count())));
  // No CURLOPT_PROXY: libcurl takes the proxy from the environment.
  const std::string no_proxy = no_proxy_hosts();
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SHARE, st.share);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (st.tls) {
    // Offers HTTP/2 during the TLS handshake and falls back to HTTP/1.1; plain connections below
    // stay on 1.1.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
    curl_blob roots{const_cast<unsigned char*>(kRootCertificates), kRootCertificatesSize,
                    CURL_BLOB_NOCOPY};
    // Clearing both paths removes curl's built-in certificate locations, so that the blob supplies
    // the roots. curl copies the curl_blob struct but not the bytes it points to, which must
    // therefore stay in place.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  }
}

void add_call_headers(HeaderList& hl, std::string_view content_type,
                      std::chrono::milliseconds timeout, const CallOptions& options) {
  hl.add(fmt::format("content-type: {}", content_type));
  hl.add("connect-protocol-version: 1");
  hl.add(fmt::format("connect-timeout-ms: {}", timeout_header_ms(timeout)));
  // curl drops a header written as "name:" with nothing after it, so an empty value has to be
  // given as "name;".
  for (const auto& [k, v] : options.headers()) hl.add(v.empty() ? k + ";" : k + ": " + v);
  // Drop curl's own defaults; nothing but the headers above is sent.
  hl.add("Accept:");
  hl.add("Expect:");
}

std::string transport_text(const detail::ClientState& st, CURLcode rc, const char* errbuf) {
  std::string what = curl_easy_strerror(rc);
  if (errbuf && *errbuf) what = fmt::format("{} ({})", what, errbuf);
  return fmt::format("unavailable: {} request failed: {}", st.tls ? "HTTPS" : "HTTP", what);
}

std::expected<std::string, ConnectError> compose_url(const ServiceClient& client,
                                                     std::string_view service,
                                                     std::string_view method) {
  std::string url = fmt::format("{}/{}/{}", client.base_url(), service, method);
  if (auto p = parse_url(url); !p) return std::unexpected(internal("invalid URI: " + p.error()));
  return url;
}

std::expected<std::string, ConnectError> encode_body(const detail::BodyWriter& writer) {
  if (!writer) return std::string("{}");
  std::string body;
  body.reserve(128);
  if (auto r = writer(body); !r)
    return std::unexpected(internal("failed to encode JSON request: " + r.error()));
  return body;
}

ConnectError error_answer(const Exchange& ex, bool stream) {
  // A Connect error in the body wins over the status; its own code replaces the fallback if it
  // names a known one.
  Code fallback = code_from_status(ex.status);
  if (auto e = parse_error_json(ex.body, fallback)) {
    e->metadata = ex.headers;
    return *e;
  }
  std::string text;
  if (ex.status >= 300 && ex.status <= 399) {
    // Calls never follow redirects: say so, and where the service pointed.
    auto where = ex.header("location");
    text = where && !where->empty()
               ? fmt::format("HTTP error {}: redirect to {} refused", ex.status, lossy_utf8(*where))
               : fmt::format("HTTP error {}: redirect refused", ex.status);
  } else {
    // The stream form leaves the body out; the unary form appends it, made valid UTF-8 first
    // because a server may send arbitrary bytes.
    text = stream ? fmt::format("HTTP error {}", ex.status)
                  : fmt::format("HTTP error {}: {}", ex.status, lossy_utf8(ex.body));
  }
  ConnectError e = ConnectError::make(fallback, std::move(text));
  e.metadata = ex.headers;
  return e;
}

// Runs one transfer on its own multi handle so that a stop request wakes the wait at once;
// a stopped transfer is removed mid-way, which closes its connection.
std::expected<CURLcode, ConnectError> perform_stoppable(CURL* h, const std::stop_token& stop) {
  CURLM* multi = curl_multi_init();
  if (!multi) return std::unexpected(internal("failed to build request: no HTTP handle"));
  curl_multi_add_handle(multi, h);
  std::optional<CURLcode> result;
  {
    // curl_multi_wakeup may be called from another thread. The inner scope matters: the callback's
    // destructor waits for a running call to finish, so multi is not cleaned up under it.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    // A finished transfer wins over a stop that arrives at the same time, as the outcome after the
    // loop depends on result first.
    while (!result && !stop.stop_requested()) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      if (!result && running == 0) result = CURLE_GOT_NOTHING;
      if (result) break;
      // Returns early on socket activity or a wakeup; a wakeup sent before the poll starts is not
      // lost. The 1000 ms only bound one round.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);
  if (!result) return std::unexpected(ConnectError::make(Code::canceled, "request canceled"));
  return *result;
}

// Puts the handle back on each way out, errors included; a null handle from a failed acquire() is
// not pooled.
struct HandleGuard {
  const detail::ClientState& st;
  CURL* h;
  ~HandleGuard() {
    if (h) st.release(h);
  }
};

}  // namespace

namespace detail {

ConnectError cancelled_error() { return ConnectError::make(Code::canceled, "stream read cancelled"); }

ConnectError deadline_error() {
  return ConnectError::make(Code::deadline_exceeded, "client-side deadline exceeded");
}

// Runs one request to its end. The checks after the transfer are ordered: an outcome decided in a
// callback comes first, because curl then reports just a write error; next the deadline, then
// transport failures, and last the HTTP status.
std::expected<UnaryBody, ConnectError> unary_exchange(const ServiceClient& client,
                                                      std::string_view service,
                                                      std::string_view method,
                                                      const BodyWriter& writer,
                                                      const CallOptions& options) {
  const auto& st = client.state();
  auto timeout = options.timeout.value_or(st.timeout);
  auto url = compose_url(client, service, method);
  if (!url) return std::unexpected(std::move(url.error()));
  auto body = encode_body(writer);
  if (!body) return std::unexpected(std::move(body.error()));
  auto deadline = Clock::now() + timeout;

  HandleGuard guard{st, st.acquire()};
  if (!guard.h) return std::unexpected(internal("failed to build request: no HTTP handle"));
  HeaderList hl;
  add_call_headers(hl, "application/json", timeout, options);
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  configure(guard.h, st, *url, hl, *body, ex, errbuf, timeout);
  CURLcode rc = CURLE_OK;
  if (options.stop.stop_possible()) {
    auto r = perform_stoppable(guard.h, options.stop);
    if (!r) return std::unexpected(std::move(r.error()));
    rc = *r;
  } else {
    rc = curl_easy_perform(guard.h);
  }

  if (ex.header_verdict) return std::unexpected(std::move(*ex.header_verdict));
  if (ex.over_limit)
    return std::unexpected(ConnectError::make(
        Code::resource_exhausted, fmt::format("response body size exceeds limit {}", kReceiveLimit)));
  // An answer that completes at or after the deadline is also refused, even when curl reports
  // success.
  if (rc == CURLE_OPERATION_TIMEDOUT || Clock::now() >= deadline)
    return std::unexpected(deadline_error());
  if (rc != CURLE_OK) {
    // A failure after the headers concerns the body and is internal; before them the service
    // counts as unavailable.
    if (ex.headers_done)
      return std::unexpected(internal("failed to read response body: " +
                                      std::string(curl_easy_strerror(rc))));
    return std::unexpected(
        ConnectError::make(Code::unavailable, "request failed: " + transport_text(st, rc, errbuf)));
  }
  if (!ex.header_verdict) {
    // on_body() is not called for an empty body, so the headers are judged here for that case.
    if (auto v = unary_header_verdict(ex)) return std::unexpected(std::move(*v));
  }
  if (ex.status < 200 || ex.status > 299) return std::unexpected(error_answer(ex, false));
  return UnaryBody{std::move(ex.body), deadline};
}

// ------------------------------------------------------------------ the server stream

class StreamTransport {
 public:
  StreamTransport(const ServiceClient& client) : client_(client) {}
  ~StreamTransport() {
    if (multi_) {
      // The easy handle leaves the multi handle before that is destroyed; only then may it return
      // to the pool for another call.
      if (h_) curl_multi_remove_handle(multi_, h_);
      curl_multi_cleanup(multi_);
    }
    if (h_) client_.state().release(h_);
  }

  // Sends the request and returns once the answer's headers are in, leaving messages to next(). On
  // failure the destructor frees what was acquired. options.stop counts only during this call;
  // next() takes its own token.
  std::expected<void, ConnectError> start(std::string url, std::string body,
                                          const CallOptions& options) {
    const auto& st = client_.state();
    auto timeout = options.timeout.value_or(st.timeout);
    deadline_ = Clock::now() + timeout;
    url_ = std::move(url);
    // curl refers to the body by pointer, so it moves into a member that lives as long as the
    // transfer.
    body_ = std::move(body);
    h_ = st.acquire();
    multi_ = curl_multi_init();
    if (!h_ || !multi_) return std::unexpected(internal("failed to build request: no HTTP handle"));
    add_call_headers(headers_, "application/connect+json", timeout, options);
    ex_.unary = false;
    // Data is held until the reader asks for it; the buffer is bounded by pausing.
    ex_.limit = std::numeric_limits<std::size_t>::max();
    configure(h_, st, url_, headers_, body_, ex_, errbuf_, timeout);
    // The deadline is ours alone: curl's own time-out would drop bytes that arrived before it.
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 0L);
    // Replaces on_body(), set by configure(). The callback receives this object's address, so the
    // object must not move; RawStream holds it through a unique_ptr.
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, on_stream_body);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(multi_, h_);

    // A stop request wakes the wait for the answer's headers at once.
    const std::stop_token& stop = options.stop;
    std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_); });
    // Waits only when advance() changed nothing, so data at hand is handled without delay.
    while (!ex_.headers_done && !finished_) {
      if (stop.stop_requested()) return std::unexpected(ConnectError::make(Code::canceled, "request canceled"));
      auto r = advance();
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r && !wait()) return std::unexpected(deadline_error());
    }
    if (stop.stop_requested()) return std::unexpected(ConnectError::make(Code::canceled, "request canceled"));
    if (!ex_.headers_done) {
      return std::unexpected(ConnectError::make(
          Code::unavailable, "request failed: " + transport_text(st, result_, errbuf_)));
    }
    if (ex_.status < 200 || ex_.status > 299) {
      auto encoding = ex_.header("content-encoding");
      if (encoding && *encoding != "identity")
        return std::unexpected(ConnectError::make(code_from_status(ex_.status),
                                                  fmt::format("HTTP error {}", ex_.status)));
      // An error answer is plain JSON without envelopes, so the entire body is gathered before it
      // is parsed.
      while (!finished_) {
        if (buffer_.size() > kReceiveLimit)
          return std::unexpected(ConnectError::make(
              Code::resource_exhausted,
              fmt::format("response body size exceeds limit {}", kReceiveLimit)));
        auto r = advance();
        if (!r) return std::unexpected(std::move(r.error()));
        if (!*r && !wait()) return std::unexpected(deadline_error());
      }
      ex_.body = buffer_;
      return std::unexpected(error_answer(ex_, true));
    }
    return {};
  }

  // Every complete envelope already buffered is delivered before the transfer is moved on, and
  // before a passed deadline is reported.
  std::expected<std::optional<std::string>, ConnectError> next(std::stop_token st = {}) {
    // Once the end or an error has been delivered, each further call returns no value.
    if (ended_) return std::nullopt;
    // A stop request wakes the poll at once; the read then ends as cancelled.
    std::stop_callback wake(st, [this] { curl_multi_wakeup(multi_); });
    while (true) {
      auto envelope = take_envelope();
      if (!envelope) {
        ended_ = true;
        return std::unexpected(std::move(envelope.error()));
      }
      if (*envelope) {
        ended_ = (*envelope)->ended;
        // An end envelope without an error carries no message, so the caller receives nullopt as
        // the regular end of the stream.
        return std::move((*envelope)->message);
      }
      if (finished_) {
        ended_ = true;
        // The transfer is over and no complete envelope is left, which is always an error: a
        // regular end needs the end-of-stream envelope, not just a closed connection.
        if (result_ != CURLE_OK)
          return std::unexpected(ConnectError::make(
              Code::unavailable,
              "request failed: " + transport_text(client_.state(), result_, errbuf_)));
        if (buffer_.size() > read_pos_)
          return std::unexpected(internal("protocol error: incomplete envelope at end of stream"));
        return std::unexpected(internal("protocol error: missing end-of-stream message"));
      }
      if (deadline_passed_) {
        ended_ = true;
        return std::unexpected(deadline_error());
      }
      if (st.stop_requested()) {
        ended_ = true;
        return std::unexpected(cancelled_error());
      }
      // Checked on every step, so that a stream whose bytes never stop still ends on time.
      if (Clock::now() >= deadline_) {
        // drain() sets deadline_passed_, and going round again lets next() deliver what it took
        // in; the deadline error follows when the buffer has no full envelope left.
        drain();
        continue;
      }
      auto r = advance();
      if (!r) {
        ended_ = true;
        return std::unexpected(std::move(r.error()));
      }
      if (!*r && !wait()) drain();
      if (st.stop_requested()) {
        ended_ = true;
        return std::unexpected(cancelled_error());
      }
    }
  }

 private:
  struct Envelope {
    std::expected<std::optional<std::string>, ConnectError> message;
    bool ended = false;  // the end-of-stream envelope, or one that ends the stream with an error
  };

  // The next complete envelope in the buffer, if there is one.
  std::expected<std::optional<Envelope>, ConnectError> take_envelope() {
    // An envelope starts with one flag byte and a four-byte big-endian length: 00 00 00 01 02
    // announces 258 payload bytes. read_pos_ never exceeds the buffer size, so the subtraction
    // cannot wrap.
    if (buffer_.size() - read_pos_ < 5) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + read_pos_);
    std::uint8_t flags = p[0];
    std::size_t len = (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) |
                      (std::size_t{p[3]} << 8) | std::size_t{p[4]};
    // Tested before the payload is awaited, so an oversized message fails on its first five bytes.
    if (len > kReceiveLimit) {
      return std::unexpected(ConnectError::make(
          Code::resource_exhausted,
          fmt::format("message size {} is larger than configured max {}", len, kReceiveLimit)));
    }
    if (buffer_.size() - read_pos_ < 5 + len) return std::nullopt;
    // Copied out before compact(), which may erase or extend the buffer and so invalidates p.
    std::string payload = buffer_.substr(read_pos_ + 5, len);
    read_pos_ += 5 + len;
    compact();
    if (flags & 0x01) {
      return std::unexpected(internal("protocol error: compressed message without negotiated compression"));
    }
    if (flags & 0x02) return Envelope{end_of_stream(payload), true};
    return Envelope{std::optional<std::string>(std::move(payload)), false};
  }

  static size_t on_stream_body(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<StreamTransport*>(user);
    // Pausing begins only when more bytes wait than two payloads of the largest size, so a
    // complete envelope is available by then. curl keeps the refused chunk and delivers it again
    // later, hence it is not appended.
    if (self->buffer_.size() - self->read_pos_ > 2 * kReceiveLimit + 5) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->buffer_.append(data, size * n);
    return size * n;
  }

  void compact() {
    // Erasing moves the remaining bytes, so it waits until more than 64 KiB are read and they make
    // up over half of the buffer. With 100 KiB read of 150 KiB it erases; with 100 KiB of 300 KiB
    // it does not.
    if (read_pos_ > 64 * 1024 && read_pos_ * 2 > buffer_.size()) {
      buffer_.erase(0, read_pos_);
      read_pos_ = 0;
    }
    if (paused_ && buffer_.size() - read_pos_ <= kReceiveLimit) {
      // Cleared first because curl may call on_stream_body() from inside curl_easy_pause(), and
      // that call may set paused_ again.
      paused_ = false;
      curl_easy_pause(h_, CURLPAUSE_CONT);
    }
  }

  // Hands curl what the socket holds; true when that moved the answer on (bytes, headers or
  // the end). Never waits.
  std::expected<bool, ConnectError> advance() {
    // Bytes are taken out only by compact(), not during curl_multi_perform, so a changed size
    // means new data.
    const std::size_t had = buffer_.size();
    const bool had_headers = ex_.headers_done;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return std::unexpected(internal(curl_multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    if (running == 0) finished_ = true;
    return finished_ || buffer_.size() != had || ex_.headers_done != had_headers;
  }

  // Waits for the socket, at most until the deadline; false once the deadline has passed.
  bool wait() {
    auto now = Clock::now();
    if (now >= deadline_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
    // At least 1 ms, as 0.4 ms left would round to 0 and make the poll return at once; at most a
    // second, after which the caller's loop looks again.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::clamp<long long>(left, 1, 1000)), nullptr);
    return true;
  }

  // At the deadline: takes in what had already arrived, then nothing more.
  void drain() {
    deadline_passed_ = true;
    // The count bounds the work when a sender never falls silent; the loop also ends once a step
    // brings nothing new.
    for (int i = 0; i < 64 && !finished_ && !paused_; ++i) {
      auto r = advance();
      if (!r || !*r) break;
    }
  }

  std::expected<std::optional<std::string>, ConnectError> end_of_stream(const std::string& payload) {
    // A text nested too deeply becomes a JSON null and is then refused as not being an object.
    nlohmann::json j =
        json_text_too_deep(payload) ? nlohmann::json() : nlohmann::json::parse(payload, nullptr, false);
    if (j.is_discarded() || !j.is_object())
      return std::unexpected(internal("protocol error: malformed end-of-stream message"));
    auto it = j.find("error");
    if (it == j.end() || it->is_null()) return std::nullopt;
    // The error object is written back to text to reuse the reader of unary errors; a missing or
    // unlisted code becomes unknown.
    auto e = parse_error_json(it->dump(), Code::unknown);
    if (!e) return std::unexpected(internal("protocol error: malformed end-of-stream error"));
    e->metadata = ex_.headers;
    return std::unexpected(std::move(*e));
  }

  ServiceClient client_;
  CURL* h_ = nullptr;
  CURLM* multi_ = nullptr;
  std::string url_;
  std::string body_;
  HeaderList headers_;
  Exchange ex_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  Clock::time_point deadline_;
  std::string buffer_;
  std::size_t read_pos_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  bool ended_ = false;
  bool deadline_passed_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace detail

RawStream::RawStream(std::unique_ptr<detail::StreamTransport> t) : t_(std::move(t)) {}
// Defaulted where StreamTransport is complete, as unique_ptr needs the full type to destroy it. A
// moved-from RawStream has no transport, so next() must not be called on it.
RawStream::RawStream(RawStream&&) noexcept = default;
RawStream& RawStream::operator=(RawStream&&) noexcept = default;
RawStream::~RawStream() = default;

std::expected<std::optional<std::string>, ConnectError> RawStream::next() { return t_->next(); }
std::expected<std::optional<std::string>, ConnectError> RawStream::next(std::stop_token st) {
  return t_->next(std::move(st));
}

// The stream is returned only after its answer's headers arrived with a 2xx status; other outcomes
// become an error here, not in next().
std::expected<RawStream, ConnectError> start_raw_stream(const ServiceClient& client,
                                                        std::string_view service,
                                                        std::string_view method,
                                                        const detail::BodyWriter& writer,
                                                        const CallOptions& options) {
  auto url = compose_url(client, service, method);
  if (!url) return std::unexpected(std::move(url.error()));
  auto json = encode_body(writer);
  if (!json) return std::unexpected(std::move(json.error()));
  // The length must fit the four-byte field written below; a larger one would be cut silently.
  if (json->size() >= (std::size_t{1} << 32))
    return std::unexpected(ConnectError::make(
        Code::resource_exhausted, fmt::format("message size {} cannot be framed", json->size())));
  std::string body;
  body.reserve(json->size() + 5);
  auto len = static_cast<std::uint32_t>(json->size());
  // Frames the one request message as the answers are framed: the text {} is sent as 00 00 00 00
  // 02 7B 7D. The flag byte is 0, as the message is neither compressed nor an end marker.
  body.push_back('\0');
  body.push_back(static_cast<char>(len >> 24));
  body.push_back(static_cast<char>(len >> 16));
  body.push_back(static_cast<char>(len >> 8));
  body.push_back(static_cast<char>(len));
  body.append(*json);
  auto t = std::make_unique<detail::StreamTransport>(client);
  if (auto r = t->start(std::move(*url), std::move(body), options); !r)
    return std::unexpected(std::move(r.error()));
  return RawStream(std::move(t));
}

}  // namespace tavo_contract

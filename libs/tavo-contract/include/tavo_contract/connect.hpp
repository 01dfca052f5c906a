// Connect clients of the service: set-up, per-call options, the Connect error, unary calls
// and the server stream. The generated service clients (SyncServiceClient, AuthServiceClient,
// AIServiceClient) call through these.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavo_contract/runtime.hpp"

namespace tavo_contract {

// The sixteen Connect codes, in the protocol's order.
enum class Code : std::uint8_t {
  canceled = 1,
  unknown,
  invalid_argument,
  deadline_exceeded,
  not_found,
  already_exists,
  permission_denied,
  resource_exhausted,
  failed_precondition,
  aborted,
  out_of_range,
  unimplemented,
  internal,
  unavailable,
  data_loss,
  unauthenticated,
};
// "canceled" ... "unauthenticated".
std::string_view code_name(Code code);
// Exact lowercase name to code; any other text is no code.
std::optional<Code> code_from_name(std::string_view name);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ErrorDetail {
  std::string type;
  Bytes value;
  std::optional<std::string> debug;  // JSON text
  bool operator==(const ErrorDetail&) const = default;
};

// The one error of every call.
struct ConnectError {
  Code code = Code::unknown;
  std::optional<std::string> message;
  std::vector<ErrorDetail> details;
  Headers metadata;  // response headers and trailers, when a response was received

  static ConnectError make(Code code, std::string message) {
    return ConnectError{code, std::move(message), {}, {}};
  }
  // The code's name, then ": " and the message when there is one.
  std::string display() const;
};

// Per-call options: extra request headers, an optional deadline of the call's own and an
// optional stop token that abandons a unary call (code "canceled", connection closed).
class CallOptions {
 public:
  std::optional<std::chrono::milliseconds> timeout;
  std::stop_token stop;

  // Sets a header (name lowercased). A name or value that is not valid in HTTP, such as a
  // value with a line break, is dropped silently.
  CallOptions& insert_header(std::string_view name, std::string_view value);
  const Headers& headers() const { return headers_; }

 private:
  Headers headers_;
};

namespace detail {
struct ClientState;
}

// An HTTP client (TLS for an "https" base URL, plain otherwise) with its Connect
// configuration: JSON codec, no compression, 4 MiB response limit, default deadline.
// A cheap shared handle; any number of calls may use it at once.
class ServiceClient {
 public:
  const std::string& base_url() const;
  std::chrono::milliseconds default_timeout() const;
  bool uses_tls() const;
  const detail::ClientState& state() const { return *state_; }

 private:
  friend std::expected<ServiceClient, std::string> make_service_client(
      std::string_view, std::chrono::milliseconds, std::string_view);
  explicit ServiceClient(std::shared_ptr<const detail::ClientState> s) : state_(std::move(s)) {}
  std::shared_ptr<const detail::ClientState> state_;
};

inline constexpr std::size_t kReceiveLimit = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
inline constexpr std::chrono::milliseconds kAiTimeout{180'000};

// The client of the compiled service base URL (build setting TAVO_API_URL) with the
// 30-second deadline, or "Invalid TAVO_API_URL '{}': {}". Tests may point it at another
// origin with TAVO_API_URL_OVERRIDE, honoured only for an http or https origin on 127.0.0.1,
// ::1 or localhost (a value that does not parse fails the build of the client like a bad
// compiled URL).
std::expected<ServiceClient, std::string> build_client_config();

// The service origin TAVO_API_URL_OVERRIDE names when it is one build_client_config honours
// (or a value that does not parse, which then fails the client's build); else none.
std::optional<std::string> service_url_override();

// The AI service client for `base_url` with the 180-second deadline, or
// "invalid AI base URL '{}': {}".
std::expected<ServiceClient, std::string> build_ai_service_client(std::string_view base_url);

// Proxies: calls follow the usual environment variables by libcurl's own rules (https_proxy or
// HTTPS_PROXY for https, http_proxy for http, all_proxy), through a CONNECT tunnel; the hosts
// of no_proxy (or NO_PROXY) go direct, and loopback always does. This is the list given to
// libcurl for that (object transfers use it too): loopback names, then the environment's list.
std::string no_proxy_hosts();

// Shared set-up: `error_prefix` is "Invalid TAVO_API_URL" or "invalid AI base URL".
std::expected<ServiceClient, std::string> make_service_client(std::string_view base_url,
                                                              std::chrono::milliseconds timeout,
                                                              std::string_view error_prefix);

// A process-wide client built on first use and kept, a failed build included.
class LazyClient {
 public:
  using Builder = std::expected<ServiceClient, std::string> (*)();
  constexpr explicit LazyClient(Builder b) : builder_(b) {}
  // The shared client or the stored set-up failure; concurrent first users wait for one build.
  const std::expected<ServiceClient, std::string>& get() const;

 private:
  Builder builder_;
  mutable std::once_flag once_;
  mutable std::optional<std::expected<ServiceClient, std::string>> value_;
};

// tavo.sync.v1.SyncService and tavo.auth.v1.AuthService, each with its own connections.
extern LazyClient SYNC_CLIENT;
extern LazyClient AUTH_CLIENT;

namespace detail {
using BodyWriter = std::function<std::expected<void, std::string>(std::string&)>;
class StreamTransport;
}  // namespace detail

// Connect envelopes of one server-streaming answer, read as the caller asks for them.
class RawStream {
 public:
  RawStream(RawStream&&) noexcept;
  RawStream& operator=(RawStream&&) noexcept;
  ~RawStream();
  // The next message's JSON payload, nothing at the normal end, or the stream's error.
  std::expected<std::optional<std::string>, ConnectError> next();
  // The same, ending with the code canceled as soon as `st` is asked to stop (the stream is
  // then over; dropping it closes the connection).
  std::expected<std::optional<std::string>, ConnectError> next(std::stop_token st);

 private:
  friend std::expected<RawStream, ConnectError> start_raw_stream(const ServiceClient&,
                                                                  std::string_view,
                                                                  std::string_view,
                                                                  const detail::BodyWriter&,
                                                                  const CallOptions&);
  explicit RawStream(std::unique_ptr<detail::StreamTransport> t);
  std::unique_ptr<detail::StreamTransport> t_;
};

std::expected<RawStream, ConnectError> start_raw_stream(const ServiceClient& client,
                                                        std::string_view service,
                                                        std::string_view method,
                                                        const detail::BodyWriter& body,
                                                        const CallOptions& options);

// A server stream of `Resp`: each message is read from JSON, re-encoded and viewed.
template <class Resp>
class ServerStream {
 public:
  using View = typename Resp::View;
  explicit ServerStream(RawStream raw) : raw_(std::move(raw)) {}

  // The next message, nothing at the normal end, or the error that ends the stream.
  std::expected<std::optional<BufferedView<View>>, ConnectError> next() {
    if (done_) return std::nullopt;
    auto payload = raw_.next();
    if (!payload || !*payload) done_ = true;
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!*payload) return std::nullopt;
    auto msg = Resp::from_json(**payload);
    if (!msg) {
      done_ = true;
      return std::unexpected(
          ConnectError::make(Code::internal, "failed to decode JSON response: " + msg.error()));
    }
    auto view = BufferedView<View>::from_message(*msg);
    if (!view) {
      done_ = true;
      return std::unexpected(ConnectError::make(
          Code::internal, "failed to re-encode for view: " + view.error().to_string()));
    }
    return std::optional<BufferedView<View>>(std::move(*view));
  }

 private:
  RawStream raw_;
  bool done_ = false;
};

}  // namespace tavo_contract

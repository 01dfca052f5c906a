// The typed halves of a call, used by the generated service clients.
#pragma once

#include <chrono>
#include <string>

#include "tavo_contract/connect.hpp"

namespace tavo_contract::detail {

struct UnaryBody {
  std::string body;
  std::chrono::steady_clock::time_point deadline;
};

// Sends one unary request and returns the success answer's body, read whole.
// A null `writer` sends the body "{}".
std::expected<UnaryBody, ConnectError> unary_exchange(const ServiceClient& client,
                                                      std::string_view service,
                                                      std::string_view method,
                                                      const BodyWriter& writer,
                                                      const CallOptions& options);

ConnectError deadline_error();

template <class Resp>
std::expected<BufferedView<typename Resp::View>, ConnectError> unary_call(
    const ServiceClient& client, std::string_view service, std::string_view method,
    const BodyWriter& writer, const CallOptions& options) {
  auto raw = unary_exchange(client, service, method, writer, options);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto msg = Resp::from_json(raw->body);
  if (!msg)
    return std::unexpected(
        ConnectError::make(Code::internal, "failed to decode JSON response: " + msg.error()));
  auto view = BufferedView<typename Resp::View>::from_message(*msg);
  if (!view)
    return std::unexpected(ConnectError::make(
        Code::internal, "failed to re-encode for view: " + view.error().to_string()));
  if (std::chrono::steady_clock::now() >= raw->deadline) return std::unexpected(deadline_error());
  return std::move(*view);
}

template <class Resp>
std::expected<ServerStream<Resp>, ConnectError> server_stream_call(
    const ServiceClient& client, std::string_view service, std::string_view method,
    const BodyWriter& writer, const CallOptions& options) {
  auto raw = start_raw_stream(client, service, method, writer, options);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return ServerStream<Resp>(std::move(*raw));
}

}  // namespace tavo_contract::detail

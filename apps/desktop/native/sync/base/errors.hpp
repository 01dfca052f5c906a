#pragma once
// The one error type of sync: fourteen kinds with fixed display texts, the coarse category the
// front end tells them apart by, and the {"category", "message"} form the sync commands answer.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "common/json.hpp"

namespace tavo::sync {

enum class SyncErrorCategory {
  NotConfigured, LoginRequired, PermissionRequired, SyncDisabled, Offline, QuotaExceeded,
  PassphraseFailed, Server, Unknown
};

const char* to_string(SyncErrorCategory c);

class SyncError {
 public:
  enum class Kind : uint8_t {
    Crypto, Integrity, InvalidArgument, LoginRequired, NotConfigured, Connection,
    PermissionRequired, QuotaExceeded, Serialization, Server, Storage, SyncDisabled, Transport,
    UnsupportedVersion
  };

  static SyncError crypto(std::string text) { return {Kind::Crypto, std::move(text)}; }
  static SyncError integrity(std::string text) { return {Kind::Integrity, std::move(text)}; }
  static SyncError invalid_argument(std::string text) { return {Kind::InvalidArgument, std::move(text)}; }
  static SyncError login_required() { return {Kind::LoginRequired, {}}; }
  static SyncError not_configured() { return {Kind::NotConfigured, {}}; }
  static SyncError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static SyncError permission_required() { return {Kind::PermissionRequired, {}}; }
  static SyncError quota_exceeded(std::string text) { return {Kind::QuotaExceeded, std::move(text)}; }
  static SyncError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static SyncError server(std::string text) { return {Kind::Server, std::move(text)}; }
  static SyncError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
  static SyncError sync_disabled() { return {Kind::SyncDisabled, {}}; }
  static SyncError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static SyncError unsupported_version(uint8_t version) {
    SyncError e{Kind::UnsupportedVersion, {}};
    e.version_ = version;
    return e;
  }

  // An I/O error of the operating system -> Storage with the system's message and error number.
  static SyncError from_io(const std::error_code& ec);
  // A JSON reading or writing error -> Serialization with the JSON layer's message.
  static SyncError from_json(std::string_view message);
  static SyncError from_json(const std::exception& e) { return from_json(std::string_view(e.what())); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The payload text as stored; empty for kinds without one.
  const std::string& text() const { return text_; }
  // The payload of UnsupportedVersion.
  uint8_t version() const { return version_; }

  // The display text, the error's only rendering.
  std::string message() const;
  SyncErrorCategory category() const;

  bool operator==(const SyncError&) const = default;

 private:
  SyncError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  uint8_t version_ = 0;
};

template <class T>
using SyncResult = std::expected<T, SyncError>;

// The error value of every sync command.
struct SyncCommandError {
  SyncErrorCategory category = SyncErrorCategory::Unknown;
  std::string message;

  static SyncCommandError from_sync_error(SyncError error);
  bool operator==(const SyncCommandError&) const = default;
};

// {"category": ..., "message": ...} in that order.
void to_json(Json& j, const SyncCommandError& e);
Json to_json(const SyncCommandError& e);

// A refused value as error texts quote it: at most `max_bytes` of it, each control byte, DEL
// and byte outside valid UTF-8 written as \xNN, and a longer value cut with its length given.
std::string quoted_excerpt(std::string_view value, size_t max_bytes = 80);

// Full Unicode lower-casing of `text`, then a plain substring test for `word` (given in lower case).
bool contains_case_insensitive(std::string_view text, std::string_view word);
// Full Unicode lower-casing of UTF-8 text (invalid sequences become U+FFFD).
std::string lower_case(std::string_view text);

}  // namespace tavo::sync

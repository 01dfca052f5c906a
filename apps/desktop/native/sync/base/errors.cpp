/*
 * Turns sync errors into what users and the front end see: a display text, a coarse category and a
 * small JSON object. An error's kind alone settles the category, except for crypto and transport
 * errors, whose text is searched for known words. `from_sync_error` takes both results from one
 * `SyncError`, and `to_json` writes them out. A separate helper makes refused input printable for
 * use inside error texts.
 */
#include "sync/base/errors.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <nlohmann/json.hpp>

#include "common/os_error.hpp"

namespace tavo::sync {

// These strings are the `category` values in the JSON form, so changing one changes what the front
// end receives. The return after the switch answers for a value outside the enumerators.
const char* to_string(SyncErrorCategory c) {
  switch (c) {
    case SyncErrorCategory::NotConfigured: return "notConfigured";
    case SyncErrorCategory::LoginRequired: return "loginRequired";
    case SyncErrorCategory::PermissionRequired: return "permissionRequired";
    case SyncErrorCategory::SyncDisabled: return "syncDisabled";
    case SyncErrorCategory::Offline: return "offline";
    case SyncErrorCategory::QuotaExceeded: return "quotaExceeded";
    case SyncErrorCategory::PassphraseFailed: return "passphraseFailed";
    case SyncErrorCategory::Server: return "server";
    case SyncErrorCategory::Unknown: return "unknown";
  }
  return "unknown";
}

std::string lower_case(std::string_view text) {
  // ICU works on UTF-16, so the text is converted and back again. The length is cast to 32 bits,
  // which bounds the input to what an `int32_t` can hold.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same whatever language the system uses; Turkish rules
  // would lower `I` to a dotless i. Lengths can change: the two bytes of U+0130 become three, so
  // offsets into the result do not fit the input.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool contains_case_insensitive(std::string_view text, std::string_view word) {
  // Only `text` is lowered, so a `word` with a capital letter finds nothing. An empty `word` is
  // found in any text.
  return lower_case(text).find(word) != std::string::npos;
}

SyncError SyncError::from_io(const std::error_code& ec) { return storage(os_error_text(ec)); }

SyncError SyncError::from_json(std::string_view message) { return serialization(std::string(message)); }

std::string SyncError::message() const {
  switch (kind_) {
    case Kind::Crypto: return "sync crypto error: " + text_;
    case Kind::Integrity: return "sync integrity error: " + text_;
    case Kind::InvalidArgument: return "invalid sync argument: " + text_;
    case Kind::LoginRequired: return "sync login is required";
    case Kind::NotConfigured: return "sync is not configured";
    case Kind::Connection: return "sync connection error: " + text_;
    case Kind::PermissionRequired: return "sync account permission is required";
    case Kind::QuotaExceeded: return "sync quota exceeded: " + text_;
    case Kind::Serialization: return "sync serialization error: " + text_;
    case Kind::Server: return "sync server error: " + text_;
    case Kind::Storage: return "sync storage error: " + text_;
    case Kind::SyncDisabled: return "sync is disabled on this server";
    case Kind::Transport: return "sync transport error: " + text_;
    // `version_` is printed as a number, not as a character: 255 gives "unsupported sync version:
    // 255".
    case Kind::UnsupportedVersion: return fmt::format("unsupported sync version: {}", version_);
  }
  return text_;
}

namespace {

// A row with fewer than six words leaves the rest as empty views, which the search has to skip.
struct WordRow {
  std::array<std::string_view, 6> words;
  SyncErrorCategory category;
};

// Tested in this order; the first row with a word anywhere in the text decides.
constexpr std::array<WordRow, 6> kTransportWords{{
    {{"sync disabled"}, SyncErrorCategory::SyncDisabled},
    {{"resource_exhausted", "quota"}, SyncErrorCategory::QuotaExceeded},
    {{"permission_denied", "permission denied"}, SyncErrorCategory::PermissionRequired},
    {{"unauthenticated", "unauthorized", "login"}, SyncErrorCategory::LoginRequired},
    {{"unavailable", "deadline_exceeded", "network", "offline", "connection refused", "error sending request"},
     SyncErrorCategory::Offline},
    {{"internal", "unknown"}, SyncErrorCategory::Server},
}};

SyncErrorCategory transport_category(std::string_view text) {
  const std::string lower = lower_case(text);
  // An empty word would be found at position 0 of every text and make the first row win, hence the
  // `empty` test. Words match inside longer ones too, as `login` does in "relogin". "permission
  // denied, quota" ends at the quota row, which comes before the permission row.
  for (const auto& row : kTransportWords)
    for (auto w : row.words)
      if (!w.empty() && lower.find(w) != std::string::npos) return row.category;
  return SyncErrorCategory::Unknown;
}

}  // namespace

SyncErrorCategory SyncError::category() const {
  switch (kind_) {
    case Kind::Crypto: {
      // The lowered copy serves the word search only; the fixed sentence below is compared with
      // the original text, whole and case-sensitive.
      const std::string lower = lower_case(text_);
      if (lower.find("passphrase") != std::string::npos || lower.find("recovery phrase") != std::string::npos)
        return SyncErrorCategory::PassphraseFailed;
      // A passphrase envelope that does not open: the typed workspace passphrase is wrong.
      if (text_ == "workspace key unwrap failed") return SyncErrorCategory::PassphraseFailed;
      return SyncErrorCategory::Unknown;
    }
    case Kind::LoginRequired: return SyncErrorCategory::LoginRequired;
    case Kind::NotConfigured: return SyncErrorCategory::NotConfigured;
    case Kind::Connection: return SyncErrorCategory::Offline;
    case Kind::PermissionRequired: return SyncErrorCategory::PermissionRequired;
    case Kind::QuotaExceeded: return SyncErrorCategory::QuotaExceeded;
    case Kind::Server: return SyncErrorCategory::Server;
    case Kind::SyncDisabled: return SyncErrorCategory::SyncDisabled;
    case Kind::Transport: return transport_category(text_);
    // For these kinds the text is not looked at: a storage error saying "network offline" stays
    // Unknown.
    case Kind::Integrity:
    case Kind::InvalidArgument:
    case Kind::Serialization:
    case Kind::Storage:
    case Kind::UnsupportedVersion: return SyncErrorCategory::Unknown;
  }
  return SyncErrorCategory::Unknown;
}

SyncCommandError SyncCommandError::from_sync_error(SyncError error) {
  SyncCommandError out;
  out.category = error.category();
  out.message = error.message();
  return out;
}

void to_json(Json& j, const SyncCommandError& e) {
  // Starts from a fresh object, so anything `j` held before is dropped.
  j = Json::object();
  j["category"] = to_string(e.category);
  j["message"] = e.message;
}

Json to_json(const SyncCommandError& e) {
  Json j;
  to_json(j, e);
  return j;
}

}  // namespace tavo::sync

namespace tavo::sync {

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t utf8_sequence_length(std::string_view s) {
  // Needs a non-empty `s`, as byte 0 is read at once. The cast avoids negative values for bytes
  // from 0x80 up.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  // The lead byte gives the length. 0x80 to 0xBF can only continue a sequence, 0xC0 and 0xC1 would
  // only start overlong forms, and anything above 0xF4 lies past U+10FFFF.
  size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  // After E0 a second byte below A0 is an overlong form; after ED one above 9F is a surrogate.
  if (n == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F))) return 0;
  // The same for four bytes: F0 below 90 is overlong, F4 above 8F exceeds U+10FFFF.
  if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F))) return 0;
  return n;
}

}  // namespace

std::string quoted_excerpt(std::string_view value, size_t max_bytes) {
  std::string out;
  size_t i = 0;
  // The limit counts output bytes, where an escape takes four, and is tested before a unit is
  // added. With 79 bytes out and a limit of 80, one more escape still goes in whole, so no
  // character or escape is split.
  while (i < value.size() && out.size() < max_bytes) {
    const auto c = static_cast<unsigned char>(value[i]);
    const size_t n = utf8_sequence_length(value.substr(i));
    // A bad byte is escaped alone and the scan resumes at the next one: E2 followed by `(` becomes
    // `\xE2(`.
    if (n == 0 || c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
      ++i;
    } else {
      out.append(value.substr(i, n));
      i += n;
    }
  }
  // The number is the size of the whole input, and this ending comes on top of `max_bytes`.
  if (i < value.size()) out += fmt::format("\u2026 ({} bytes)", value.size());
  return out;
}

}  // namespace tavo::sync

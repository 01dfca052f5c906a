/*
 * Turns a path given as text into one normal form relative to the vault, or says why it is
 * refused. The path is trimmed and checked as a whole, then each segment goes through
 * decode_path_segment and is composed to NFC before it is compared with the dot and reserved
 * names. Only the text is examined, not the disk, and the first rule broken decides the message.
 */
#include "knowledge/safe_paths.hpp"

#include <array>

#include "knowledge/text.hpp"

namespace tavo::knowledge::markdown {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Tells an escape that survived decoding from a plain percent sign: "%41" counts, "%" alone or
// "%zz" does not.
bool holds_percent_escape(std::string_view s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '%' && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) return true;
  }
  return false;
}

// Folds ASCII letters only and compares the whole segment, so "Nul" is reserved but "con.md" is
// not.
bool is_reserved(std::string_view segment) {
  static constexpr std::array<std::string_view, 7> kReserved{"CON", "PRN", "AUX", "NUL", "COM1", "LPT1", ".DS_STORE"};
  std::string upper(segment);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (auto r : kReserved) {
    if (upper == r) return true;
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string_view> decode_path_segment(std::string_view segment) {
  std::string decoded;
  decoded.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      decoded += segment[i];
      continue;
    }
    // Both digits must lie inside the segment: in "a%2" the sign is at 1, and 1 + 2 reaches the
    // size 3. Testing the size first keeps the two reads in range.
    if (i + 2 >= segment.size() || hex_value(segment[i + 1]) < 0 || hex_value(segment[i + 2]) < 0) {
      return std::unexpected(std::string_view("Malformed percent encoding"));
    }
    const char byte = static_cast<char>(hex_value(segment[i + 1]) * 16 + hex_value(segment[i + 2]));
    // The path was split before decoding, so "%2F" would otherwise put a new separator inside a
    // single segment.
    if (byte == '/' || byte == '\\') return std::unexpected(std::string_view("Percent-encoded separators are not allowed"));
    decoded += byte;
    i += 2;
  }
  // Checked on the finished segment because one character may be spread over several escapes, as
  // in "%CC%81".
  if (!text::is_valid_utf8(decoded)) return std::unexpected(std::string_view("Invalid UTF-8"));
  if (holds_percent_escape(decoded)) return std::unexpected(std::string_view("Repeated percent encoding is not allowed"));
  return decoded;
}

std::expected<std::string, KnowledgeModelError> validate_safe_vault_relative_path(std::string_view path,
                                                                                  std::string_view field) {
  auto fail = [&](std::string message) {
    return std::unexpected(KnowledgeModelError::make(std::string(field), std::move(message)));
  };
  const std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) return fail("Path is empty");
  if (trimmed.front() == '/' || trimmed.front() == '\\' ||
      (text::char_count(trimmed) >= 3 && is_ascii_alpha(trimmed[0]) && trimmed[1] == ':' && trimmed[2] == '\\')) {
    return fail("Absolute paths are not allowed");
  }
  if (text::has_control(trimmed)) return fail("Path contains NUL or control characters");

  std::string result;
  result.reserve(trimmed.size());
  std::size_t begin = 0;
  while (true) {
    std::size_t end = trimmed.find_first_of("/\\", begin);
    if (end == std::string_view::npos) end = trimmed.size();
    const std::string_view segment = trimmed.substr(begin, end - begin);
    if (segment.empty()) return fail("Path contains an empty segment");

    auto decoded_segment = decode_path_segment(segment);
    if (!decoded_segment) return fail(std::string(decoded_segment.error()));
    const std::string& decoded = *decoded_segment;
    const std::string composed = text::to_nfc(decoded);
    // Compared after decoding, so "%2e%2E" is caught as "..".
    if (composed == "." || composed == "..") return fail("Path contains a dot segment");
    if (is_reserved(composed)) return fail("Reserved filename is not allowed: " + composed);
    // The earlier check saw only the raw text; "%0A" becomes a control character here.
    if (text::has_control(composed)) return fail("Path contains NUL or control characters");

    if (!result.empty()) result += '/';
    result += composed;
    // After a trailing separator begin equals the size, so the next round finds an empty segment
    // and "a/" is refused.
    if (end == trimmed.size()) break;
    begin = end + 1;
  }
  return result;
}

}  // namespace tavo::knowledge::markdown

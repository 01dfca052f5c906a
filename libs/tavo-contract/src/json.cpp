/*
 * Writes field values as JSON text and parses such text back, with 64-bit integers in quotes,
 * bytes as base64 and timestamps read from RFC 3339 strings. The write functions append to a
 * string owned by the caller, while Reader moves one cursor, pos_, over its input. A container is
 * read with a begin call and then next_key or next_element until that returns false, which also
 * gives back the nesting level taken from remaining_depth_. Most field readers fetch a Scalar
 * through read_scalar and convert it by kind. Strings they get may point into the shared scratch_
 * buffer, so they are copied or used before another string is read. Errors are text ending in the
 * cursor's line and column.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "json_reader.hpp"
#include "json_writer.hpp"

namespace tavo_contract::json {

// ---------------------------------------------------------------- writing

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // run is the start of the bytes not yet copied. Plain stretches are appended in one piece when
  // an escape interrupts them, so a"b goes out as a, then the escaped quote, then b after the
  // loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass unchanged, which leaves UTF-8 sequences intact.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

// Packs three bytes into 24 bits and emits them as four 6-bit symbols. The bytes of "Man" make
// 0x4D616E, whose top six bits are 19, or T, and the whole result is TWFu.
std::string base64_encode(const Bytes& b) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups, so 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out.push_back(kAlpha[v >> 18]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(kAlpha[(v >> 6) & 63]);
    out.push_back(kAlpha[v & 63]);
  }
  // One leftover byte fills two symbols, the second padded with four zero bits. Byte 0xFF gives 63
  // and 48, hence "/w==".
  if (b.size() - i == 1) {
    std::uint32_t v = b[i] << 16;
    out.push_back(kAlpha[v >> 18]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.append("==");
  } else if (b.size() - i == 2) {
    // Two leftover bytes are 16 bits, so three symbols carry them with two zero bits at the end.
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out.push_back(kAlpha[v >> 18]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(kAlpha[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

void write_bytes(std::string& out, const Bytes& b) {
  out.push_back('"');
  // The base64 alphabet holds no quote or backslash, so the text needs no escaping.
  out.append(base64_encode(b));
  out.push_back('"');
}

// Quoted because many JSON parsers keep numbers as doubles, which are exact only up to 2^53. The
// longest value, -9223372036854775808, has 20 characters, so to_chars cannot run out of room and
// its error code is not looked at.
void write_int64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.push_back('"');
  out.append(buf, r.ptr);
  out.push_back('"');
}

void write_int32(std::string& out, std::int32_t v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// An empty name marks a number without a known name. It is written as a bare number, which
// read_enum accepts as well, so such values survive a round trip. The name is not escaped and must
// not need it.
void write_enum(std::string& out, std::int32_t v, std::string_view name) {
  if (name.empty()) {
    write_int32(out, v);
  } else {
    out.push_back('"');
    out.append(name);
    out.push_back('"');
  }
}

// Takes the shortest digits that read back to the same double and lays them out again as fixed or
// exponent notation. d must be finite, because the parsing below relies on the 'e' of scientific
// form. Zero comes out as 0.0 and negative zero as -0.0.
std::string format_double(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  auto ex = sci.substr(e_at + 1);
  // from_chars accepts a minus sign but not a plus sign.
  if (ex.front() == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Fixed notation covers 0.00001 up to just under 1e16. Beyond that, 1e16 is written as 1e+16 and
  // 0.000001 as 1e-6.
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      auto int_len = static_cast<std::size_t>(exp) + 1;
      // For 1500 the digits are "15" and exp is 3, so int_len is 4: two zeros are added, then ".0"
      // keeps the text recognizable as floating point.
      if (digits.size() <= int_len) {
        out.append(digits);
        out.append(int_len - digits.size(), '0');
        out.append(".0");
      } else {
        // For 12.5 the digits are "125" and exp is 1, so the point goes after two digits.
        out.append(digits.substr(0, int_len));
        out.push_back('.');
        out.append(digits.substr(int_len));
      }
    } else {
      out.append("0.");
      // For 0.025 the digits are "25" and exp is -2, which calls for one zero after the point.
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits);
    }
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.append(exp < 0 ? "e-" : "e+");
    out.append(std::to_string(exp < 0 ? -exp : exp));
  }
  return out;
}

namespace {

// Declared ahead because values and structs contain each other and the two writers are mutually
// recursive.
std::expected<void, std::string> write_value(std::string& out, const Value& v);

// On an error out keeps the partial text already appended, so the caller has to discard it.
std::expected<void, std::string> write_struct_body(std::string& out, const Struct& s) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : s.fields) {
    if (!first) out.push_back(',');
    first = false;
    write_string(out, k);
    out.push_back(':');
    TAVO_TRY(write_value(out, v));
  }
  out.push_back('}');
  return {};
}

// The cases are positions in the variant kind, so reordering its alternatives means renumbering
// them here.
std::expected<void, std::string> write_value(std::string& out, const Value& v) {
  switch (v.kind.index()) {
    // Both alternatives share one text, so reading it back gives NullValue for either.
    case 0:
    case 1:
      out.append("null");
      return {};
    case 2: {
      double d = std::get<2>(v.kind);
      // Checked before format_double, which needs a finite number, and because JSON has no
      // notation for these values.
      if (!std::isfinite(d))
        return std::unexpected(
            "Value.number_value must be finite; NaN and Infinity are not valid JSON numbers");
      out.append(format_double(d));
      return {};
    }
    case 3:
      write_string(out, std::get<3>(v.kind));
      return {};
    case 4:
      write_bool(out, std::get<4>(v.kind));
      return {};
    case 5:
      return write_struct_body(out, *std::get<5>(v.kind));
    case 6: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : std::get<6>(v.kind)->values) {
        if (!first) out.push_back(',');
        first = false;
        TAVO_TRY(write_value(out, e));
      }
      out.push_back(']');
      return {};
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_struct(std::string& out, const Struct& s) {
  return write_struct_body(out, s);
}

// ---------------------------------------------------------------- base64, RFC 3339

namespace {

// Gives the 6-bit value of a symbol, or -1 if it is outside the chosen alphabet. The two alphabets
// differ only at 62 and 63, and '=' belongs to neither.
int b64_value(unsigned char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes one alphabet, with padding optional. Symbols are checked first, then length, then
// padding, and that order decides which error is reported.
std::expected<Bytes, std::string> b64_decode(std::string_view s, bool url) {
  // Only '=' signs at the end count as padding. One in the middle stays among the symbols and is
  // refused by the loop below.
  std::size_t symbols = s.size();
  while (symbols > 0 && s[symbols - 1] == '=') --symbols;
  std::size_t pads = s.size() - symbols;
  for (std::size_t i = 0; i < symbols; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (b64_value(c, url) < 0)
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  // A single symbol left after whole groups holds 6 bits, too few for a byte.
  if (symbols % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols));
  // Padding, when present, has to complete the last group of four: "TWE=" passes, while "TWE=="
  // has five characters and fails.
  if (pads > 0 && (pads > 2 || s.size() % 4 != 0)) return std::unexpected("Invalid padding");
  Bytes out;
  out.reserve(symbols * 3 / 4);
  // acc holds the bits not yet written out and bits says how many. For "TQ" the values 19 and 16
  // join to 1232 in 12 bits. Shifting right by 4 gives byte 77, and the low 4 bits remain.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(b64_value(static_cast<unsigned char>(s[i]), url));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Dropping the bits just written keeps acc small. Whatever is left after the last symbol is
      // ignored.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

// Reads exactly n decimal digits starting at at. It checks the length itself, so callers may ask
// for a position past the end and get false. On failure out may already have been changed.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Counts days from 1970-01-01 in the Gregorian calendar. Years are taken to start in March, which
// puts the leap day last and gives the other months fixed offsets.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February belong to the previous March-based year.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years, so yoe stays within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Gives the day within the March-based year. April is month 1 there, and (153 + 2) / 5 = 31 is
  // the length of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years are 146097 days, and 719468 moves the zero point to 1970. For 1970-01-01, era is 4
  // and doe is 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// Accepts either alphabet, but not a mixture, since each attempt sees the whole text. If both
// fail, the error from the standard alphabet is reported.
std::expected<Bytes, std::string> base64_decode(std::string_view s) {
  auto std_form = b64_decode(s, false);
  if (std_form) return std_form;
  auto url_form = b64_decode(s, true);
  if (url_form) return url_form;
  return std_form;
}

// Parses a fixed layout up to the seconds, then an optional fraction and a required zone. Only
// capital T and Z are accepted.
std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test has to come before the direct indexing of the separators. The first digits
  // call guards its own range.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  std::size_t i = 19;
  std::int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::size_t n = i - start;
    if (n < 1 || n > 9) return std::nullopt;
    for (std::size_t k = start; k < i; ++k) nanos = nanos * 10 + (s[k] - '0');
    // Scales the fraction to nine digits, so ".25" is read as 25 and multiplied by ten seven times
    // to 250000000.
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }
  if (i >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // Signed seconds ahead of UTC: +05:30 gives (5 * 60 + 30) * 60 = 19800.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone, not even white space.
  if (i != s.size()) return std::nullopt;
  // Second 60 is refused, so leap seconds do not parse. The month test must also precede the kDays
  // lookup below, which uses month - 1 as index.
  if (year < 1 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > month_days) return std::nullopt;
  // The text gives local time, so the offset is subtracted to reach UTC.
  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                          86400 +
                      hour * 3600 + minute * 60 + second - offset;
  // The year test alone is not enough, as the offset can cross the limit:
  // 0001-01-01T00:00:00+01:00 lies an hour before the earliest second.
  if (secs < -62135596800LL || secs > 253402300799LL) return std::nullopt;
  Timestamp t;
  t.seconds = secs;
  // The fraction counts forward even before 1970, so 1969-12-31T23:59:59.5Z is seconds -1 with
  // nanos 500000000.
  t.nanos = nanos;
  return t;
}

// ---------------------------------------------------------------- reading

void Reader::skip_ws() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Skips white space and returns the next character without consuming it, leaving pos_ on that
// character. '\0' stands for the end of input.
char Reader::peek() {
  skip_ws();
  return pos_ < s_.size() ? s_[pos_] : '\0';
}

bool Reader::at_end() {
  skip_ws();
  return pos_ >= s_.size();
}

// Finds the position by rescanning from the start, a cost paid only on errors. The column counts
// bytes already consumed on the line, which is why callers often step over a bad character before
// failing: for input "x" that gives column 1.
std::unexpected<std::string> Reader::fail(std::string_view msg) const {
  std::size_t end = std::min(pos_, s_.size());
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (s_[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  if (col == 0) col = 1;
  return std::unexpected(fmt::format("{} at line {} column {}", msg, line, col));
}

std::unexpected<std::string> Reader::duplicate(std::string_view key) const {
  return fail(fmt::format("duplicate field `{}`", key));
}

// The cursor must be on the brace, which callers establish with peek. Reaching zero is the
// failure, so a budget of N admits N - 1 nested containers.
Result Reader::begin_object() {
  ++pos_;  // '{'
  if (--remaining_depth_ == 0) return fail("recursion limit exceeded");
  return {};
}

Result Reader::begin_array() {
  ++pos_;  // '['
  if (--remaining_depth_ == 0) return fail("recursion limit exceeded");
  return {};
}

// Advances to the next member and returns true with the cursor just past the colon, or false once
// the closing brace is consumed. first must start as true, and the caller has to read the value
// before calling again. key may point into scratch_, so it is valid only until another string is
// read.
std::expected<bool, std::string> Reader::next_key(bool& first, std::string_view& key) {
  char c = peek();
  if (c == '}') {
    ++pos_;
    // Gives back the level begin_object took, so siblings do not add up as nesting.
    ++remaining_depth_;
    return false;
  }
  if (!first) {
    if (c == '\0') return fail("EOF while parsing an object");
    if (c != ',') return fail("expected `,` or `}`");
    ++pos_;
    c = peek();
    // Looked at after the comma, because the test at the top would otherwise not see this brace
    // until the next call.
    if (c == '}') return fail("trailing comma");
  }
  if (c == '\0') return fail("EOF while parsing an object");
  if (c != '"') return fail("key must be a string");
  first = false;
  auto k = read_string_token();
  if (!k) return std::unexpected(std::move(k.error()));
  key = *k;
  c = peek();
  if (c == '\0') return fail("EOF while parsing an object");
  if (c != ':') return fail("expected `:`");
  ++pos_;
  return true;
}

// Array counterpart of next_key. True leaves the cursor on the first character of an element,
// which the caller must consume before calling again.
std::expected<bool, std::string> Reader::next_element(bool& first) {
  char c = peek();
  if (c == ']') {
    ++pos_;
    ++remaining_depth_;
    return false;
  }
  if (!first) {
    if (c == '\0') return fail("EOF while parsing a list");
    if (c != ',') return fail("expected `,` or `]`");
    ++pos_;
    c = peek();
    if (c == ']') return fail("trailing comma");
  }
  if (c == '\0') return fail("EOF while parsing a list");
  first = false;
  return true;
}

// Consumes null if it is next and otherwise leaves the value in place. Following characters are
// not examined, so the x of nullx is left for the next step to refuse.
bool Reader::take_null() {
  if (peek() == 'n' && s_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return true;
  }
  return false;
}

// Accepts only white space after the document. Stepping over the extra character includes it in
// the reported column.
Result Reader::finish() {
  if (!at_end()) {
    ++pos_;
    return trailing();
  }
  return {};
}

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Encodes one code point, which must not be a surrogate or above 0x10FFFF; read_string_token sees
// to both. 0xE9 takes two bytes: 0xC0 | 3 and 0x80 | 0x29, or C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

// Expects the cursor on the opening quote. Without escapes the result is a view of the input and
// nothing is copied. With escapes it is a view of scratch_, which the next escaped string
// overwrites.
std::expected<std::string_view, std::string> Reader::read_string_token() {
  ++pos_;  // opening quote
  std::size_t start = pos_;
  bool escaped = false;
  // Start of the current stretch without escapes, copied to scratch_ when an escape or the closing
  // quote ends it.
  std::size_t seg = start;
  while (true) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a string");
    auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      if (!escaped) {
        std::string_view v = s_.substr(start, pos_ - start);
        if (!wire::valid_utf8(v)) return fail("invalid unicode code point");
        ++pos_;
        return v;
      }
      std::string_view tail = s_.substr(seg, pos_ - seg);
      if (!wire::valid_utf8(tail)) return fail("invalid unicode code point");
      scratch_.append(tail);
      ++pos_;
      return std::string_view(scratch_);
    }
    if (c < 0x20) {
      ++pos_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    // The buffer is cleared at the first escape and not on entry, so a string without escapes
    // leaves it untouched.
    if (!escaped) {
      escaped = true;
      scratch_.clear();
    }
    std::string_view part = s_.substr(seg, pos_ - seg);
    // Checking piece by piece is enough, since a backslash is ASCII and cannot fall inside a valid
    // multi-byte sequence.
    if (!wire::valid_utf8(part)) return fail("invalid unicode code point");
    scratch_.append(part);
    ++pos_;
    if (pos_ >= s_.size()) return fail("EOF while parsing a string");
    char e = s_[pos_++];
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        // Reads four hex digits and moves the cursor only if they are all valid.
        auto hex4 = [&](std::uint32_t& v) -> bool {
          if (pos_ + 4 > s_.size()) return false;
          v = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hex_digit(s_[pos_ + k]);
            if (h < 0) return false;
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          pos_ += 4;
          return true;
        };
        std::uint32_t cp;
        if (!hex4(cp)) return fail("invalid escape");
        // Code points above 0xFFFF are escaped as two halves, so a leading half must be followed
        // directly by a trailing one.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t lo;
          if (s_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
          pos_ += 2;
          if (!hex4(lo)) return fail("invalid escape");
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
          // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail("invalid unicode code point");
        }
        append_utf8(scratch_, cp);
        break;
      }
      default:
        return fail("invalid escape");
    }
    seg = pos_;
  }
}

// Walks the JSON grammar by hand first, because from_chars would also take forms JSON forbids,
// such as 01. Plain integers that fit 64 bits stay exact as Pos or Neg, and the rest become Float.
std::expected<Reader::Scalar, std::string> Reader::read_number() {
  std::size_t start = pos_;
  bool neg = false;
  if (s_[pos_] == '-') {
    neg = true;
    ++pos_;
  }
  auto is_digit = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
  if (!is_digit(pos_)) return fail("invalid number");
  std::size_t int_start = pos_;
  if (s_[pos_] == '0') {
    ++pos_;
    if (is_digit(pos_)) return fail("invalid number");
  } else {
    while (is_digit(pos_)) ++pos_;
  }
  std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < s_.size() && s_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!is_digit(pos_)) return fail("invalid number");
    while (is_digit(pos_)) ++pos_;
  }
  long exp_value = 0;
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    bool eneg = false;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) eneg = s_[pos_++] == '-';
    if (!is_digit(pos_)) return fail("invalid number");
    while (is_digit(pos_)) {
      // Stops adding digits once the value reaches 100000, so a very long exponent cannot
      // overflow. It is used only to judge magnitude below.
      if (exp_value < 100000) exp_value = exp_value * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    if (eneg) exp_value = -exp_value;
  }
  std::string_view text = s_.substr(start, pos_ - start);
  Scalar v{};
  if (!is_float) {
    std::uint64_t u = 0;
    auto digits_text = s_.substr(int_start, int_end - int_start);
    auto r = std::from_chars(digits_text.data(), digits_text.data() + digits_text.size(), u);
    if (r.ec == std::errc()) {
      if (!neg) {
        v.kind = Scalar::Kind::Pos;
        v.u = u;
        return v;
      }
      // The limit is 2^63, the magnitude of the smallest int64.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // -0 is reported as Pos with value 0, so a Neg scalar is strictly below zero.
        v.kind = u == 0 ? Scalar::Kind::Pos : Scalar::Kind::Neg;
        // Negating in unsigned arithmetic avoids signed overflow for 2^63, which becomes the
        // smallest int64.
        v.i = u == 0 ? 0 : static_cast<std::int64_t>(0 - u);
        v.u = 0;
        return v;
      }
    }
  }
  // Integers too large for 64 bits arrive here too, so 18446744073709551616 is read as a double.
  v.kind = Scalar::Kind::Float;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v.d);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell underflow (reads as zero) from overflow by the decimal magnitude.
    std::string all(s_.substr(int_start, int_end - int_start));
    long first_nonzero = -1;
    std::size_t int_len = all.size();
    std::size_t frac_at = int_end;
    if (frac_at < s_.size() && s_[frac_at] == '.') {
      for (std::size_t i = frac_at + 1; is_digit(i); ++i) all.push_back(s_[i]);
    }
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i] != '0') {
        first_nonzero = static_cast<long>(i);
        break;
      }
    // Power of ten of the first nonzero digit. For 0.001e-400 it is 1 - 3 - 1 - 400 = -403, which
    // reads as zero. For 1e400 it is 400, which is an error.
    long magnitude = static_cast<long>(int_len) - first_nonzero - 1 + exp_value;
    if (first_nonzero < 0 || magnitude < 0) {
      v.d = neg ? -0.0 : 0.0;
    } else {
      return fail("number out of range");
    }
  } else if (r.ec != std::errc()) {
    return fail("invalid number");
  }
  return v;
}

Result Reader::read_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    if (s_[pos_] != c) {
      ++pos_;
      return fail("expected ident");
    }
    ++pos_;
  }
  return {};
}

// Reads one value that is not a container. Callers check for '{' and '[' beforehand, because here
// those give a plain "expected value". A string result has the lifetime described at
// read_string_token.
std::expected<Reader::Scalar, std::string> Reader::read_scalar() {
  char c = peek();
  Scalar v{};
  switch (c) {
    case '\0':
      return fail("EOF while parsing a value");
    case 'n':
      TAVO_TRY(read_literal("null"));
      v.kind = Scalar::Kind::Null;
      return v;
    case 't':
      TAVO_TRY(read_literal("true"));
      v.kind = Scalar::Kind::Bool;
      v.b = true;
      return v;
    case 'f':
      TAVO_TRY(read_literal("false"));
      v.kind = Scalar::Kind::Bool;
      return v;
    case '"': {
      auto s = read_string_token();
      if (!s) return std::unexpected(std::move(s.error()));
      v.kind = Scalar::Kind::String;
      v.s = *s;
      return v;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return read_number();
      ++pos_;
      return fail("expected value");
  }
}

std::string Reader::describe(const Scalar& v) const {
  switch (v.kind) {
    case Scalar::Kind::Null: return "null";
    case Scalar::Kind::Bool: return fmt::format("boolean `{}`", v.b);
    case Scalar::Kind::String: return fmt::format("string \"{}\"", v.s);
    case Scalar::Kind::Neg: return fmt::format("integer `{}`", v.i);
    case Scalar::Kind::Pos: return fmt::format("integer `{}`", v.u);
    case Scalar::Kind::Float: return fmt::format("floating point `{}`", format_double(v.d));
  }
  return "value";
}

std::unexpected<std::string> Reader::invalid_type_of(const Scalar& v,
                                                     std::string_view expected) const {
  return fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// For values of an acceptable kind whose content does not fit, whereas invalid_type_of is for the
// wrong kind.
std::unexpected<std::string> Reader::invalid_value(const Scalar& v,
                                                   std::string_view expected) const {
  return fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
}

// Consumes the offending value in order to describe it. A container is named without being parsed,
// and a malformed scalar reports its own syntax error instead.
std::unexpected<std::string> Reader::invalid_type(std::string_view expected) {
  char c = peek();
  if (c == '{' || c == '[') {
    ++pos_;
    return fail(fmt::format("invalid type: {}, expected {}", c == '{' ? "map" : "sequence",
                            expected));
  }
  auto v = read_scalar();
  if (!v) return std::unexpected(std::move(v.error()));
  return invalid_type_of(*v, expected);
}

// Checks and discards one value of whatever shape. Open containers are kept in stack instead of
// recursing, so nesting here uses neither the call stack nor remaining_depth_.
Result Reader::skip_value() {
  std::vector<char> stack;
  while (true) {
    // One value starts here.
    char c = peek();
    if (c == '{') {
      ++pos_;
      // An empty object is complete at once and is not pushed. Otherwise the first key is consumed
      // here, and the loop restarts at its value.
      if (peek() == '}') {
        ++pos_;
      } else {
        if (peek() == '\0') return fail("EOF while parsing an object");
        if (peek() != '"') return fail("key must be a string");
        auto k = read_string_token();
        if (!k) return std::unexpected(std::move(k.error()));
        if (peek() != ':') return fail(peek() == '\0' ? "EOF while parsing an object" : "expected `:`");
        ++pos_;
        stack.push_back('{');
        continue;
      }
    } else if (c == '[') {
      ++pos_;
      if (peek() == ']') {
        ++pos_;
      } else {
        stack.push_back('[');
        continue;
      }
    } else {
      auto v = read_scalar();
      if (!v) return std::unexpected(std::move(v.error()));
    }
    // The value is complete: close containers or move to their next member.
    bool next_value = false;
    // One value may end several containers. In [[1],2] the 1 is followed by ']', which pops the
    // inner array, and then the comma asks for another value.
    while (!stack.empty() && !next_value) {
      char open = stack.back();
      char d = peek();
      if (d == ',') {
        ++pos_;
        if (open == '{') {
          if (peek() != '"') return fail(peek() == '}' ? "trailing comma" : "key must be a string");
          auto k = read_string_token();
          if (!k) return std::unexpected(std::move(k.error()));
          if (peek() != ':') return fail("expected `:`");
          ++pos_;
        } else if (peek() == ']') {
          return fail("trailing comma");
        }
        next_value = true;
      } else if ((open == '{' && d == '}') || (open == '[' && d == ']')) {
        ++pos_;
        stack.pop_back();
      } else if (d == '\0') {
        return fail(open == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
      } else {
        return fail(open == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
      }
    }
    // With the stack empty, the outermost value has ended.
    if (!next_value) return {};
  }
}

// ---- field values

Result Reader::read_string(std::optional<std::string>& out) {
  char c = peek();
  // Handled before read_scalar, so the error can name the container and the expected type.
  if (c == '{' || c == '[') return invalid_type("a string");
  auto v = read_scalar();
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->kind == Scalar::Kind::Null) {
    // JSON null clears the field, as in the other readers that fill an optional.
    out.reset();
    return {};
  }
  if (v->kind != Scalar::Kind::String) return invalid_type_of(*v, "a string");
  // Copies the text, since v->s may point into scratch_.
  out.emplace(v->s);
  return {};
}

// null gives an empty list, but null as an element is refused. After an error out holds the
// elements read so far.
Result Reader::read_string_list(std::vector<std::string>& out) {
  out.clear();
  if (take_null()) return {};
  if (peek() != '[') return invalid_type("a sequence");
  TAVO_TRY(begin_array());
  bool first = true;
  while (true) {
    auto more = next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (peek() != '"') return invalid_type("a string");
    auto s = read_string_token();
    if (!s) return std::unexpected(std::move(s.error()));
    out.emplace_back(*s);
  }
}

Result Reader::read_bool(std::optional<bool>& out) {
  char c = peek();
  if (c == '{' || c == '[') return invalid_type("a boolean");
  auto v = read_scalar();
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->kind == Scalar::Kind::Null) {
    out.reset();
    return {};
  }
  if (v->kind != Scalar::Kind::Bool) return invalid_type_of(*v, "a boolean");
  out = v->b;
  return {};
}

namespace {

// Optional sign and decimal digits only.
bool plain_integer(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Empty text or a lone sign is not a number.
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Decimal floating-point literal: sign, digits with an optional point, optional exponent.
std::optional<double> decimal_literal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point, so "5." and ".5" pass but "." does not.
  std::size_t mant = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mant;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mant;
  }
  if (mant == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t ed = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++ed;
    if (ed == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string_view t = s;
  // from_chars does not accept a leading plus sign.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    return std::nullopt;  // far outside every integer range, or a fraction
  }
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return d;
}

// The finiteness test is needed because truncating infinity gives infinity, which would compare
// equal.
bool whole(double d) { return std::isfinite(d) && std::trunc(d) == d; }

}  // namespace

// Accepts a number or a quoted number, and floating forms as long as they are whole: 1e3 and "1.0"
// pass, 1.5 does not.
Result Reader::read_int64(std::optional<std::int64_t>& out) {
  char c = peek();
  if (c == '{' || c == '[') return invalid_type(kInt64Phrase);
  auto v = read_scalar();
  if (!v) return std::unexpected(std::move(v.error()));
  switch (v->kind) {
    case Scalar::Kind::Null:
      out.reset();
      return {};
    case Scalar::Kind::Neg:
      out = v->i;
      return {};
    case Scalar::Kind::Pos:
      if (v->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return invalid_value(*v, kInt64ValuePhrase);
      out = static_cast<std::int64_t>(v->u);
      return {};
    case Scalar::Kind::Float:
      // 2^63 is exact as a double while the int64 maximum is not, so the upper test is >=. It must
      // precede the cast, which is undefined for values out of range.
      if (!whole(v->d) || v->d < -9223372036854775808.0 || v->d >= 9223372036854775808.0)
        return invalid_value(*v, kInt64Phrase);
      out = static_cast<std::int64_t>(v->d);
      return {};
    case Scalar::Kind::String: {
      std::string_view s = v->s;
      // Digit-only text is parsed as an integer to stay exact. Through a double,
      // "9007199254740993" would lose its last unit.
      if (plain_integer(s)) {
        std::string_view t = s;
        if (t[0] == '+') t.remove_prefix(1);
        std::int64_t n = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), n);
        if (r.ec != std::errc() || r.ptr != t.data() + t.size())
          return invalid_value(*v, kInt64Phrase);
        out = n;
        return {};
      }
      auto d = decimal_literal(s);
      if (!d || !whole(*d) || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0)
        return invalid_value(*v, kInt64Phrase);
      out = static_cast<std::int64_t>(*d);
      return {};
    }
    case Scalar::Kind::Bool:
      break;
  }
  return invalid_type_of(*v, kInt64Phrase);
}

Result Reader::read_uint64(std::optional<std::uint64_t>& out) {
  char c = peek();
  if (c == '{' || c == '[') return invalid_type(kUint64Phrase);
  auto v = read_scalar();
  if (!v) return std::unexpected(std::move(v.error()));
  switch (v->kind) {
    case Scalar::Kind::Null:
      out.reset();
      return {};
    case Scalar::Kind::Neg:
      // No zero is refused here, because read_number reports -0 as Pos.
      return invalid_value(*v, kUint64ValuePhrase);
    case Scalar::Kind::Pos:
      out = v->u;
      return {};
    case Scalar::Kind::Float:
      if (!whole(v->d) || v->d < 0 || v->d >= 18446744073709551616.0)
        return invalid_value(*v, kUint64Phrase);
      out = static_cast<std::uint64_t>(v->d);
      return {};
    case Scalar::Kind::String: {
      std::string_view s = v->s;
      if (plain_integer(s)) {
        std::string_view t = s;
        // from_chars takes no minus sign for unsigned types, so the sign is removed and
        // remembered. "-0" is accepted and "-1" is not.
        bool neg = t[0] == '-';
        if (t[0] == '+' || t[0] == '-') t.remove_prefix(1);
        std::uint64_t n = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), n);
        if (r.ec != std::errc() || r.ptr != t.data() + t.size() || (neg && n != 0))
          return invalid_value(*v, kUint64Phrase);
        out = n;
        return {};
      }
      auto d = decimal_literal(s);
      if (!d || !whole(*d) || *d < 0 || *d >= 18446744073709551616.0)
        return invalid_value(*v, kUint64Phrase);
      out = static_cast<std::uint64_t>(*d);
      return {};
    }
    case Scalar::Kind::Bool:
      break;
  }
  return invalid_type_of(*v, kUint64Phrase);
}

// Goes through read_int64 and so accepts the same forms, then narrows. On a range error out is
// left as it was.
Result Reader::read_int32(std::optional<std::int32_t>& out) {
  std::optional<std::int64_t> wide;
  TAVO_TRY(read_int64(wide));
  if (wide && (*wide < std::numeric_limits<std::int32_t>::min() ||
               *wide > std::numeric_limits<std::int32_t>::max()))
    return fail("invalid value: integer out of range, expected a signed 32-bit integer");
  if (wide)
    out = static_cast<std::int32_t>(*wide);
  else
    out.reset();
  return {};
}

Result Reader::read_bytes(std::optional<Bytes>& out) {
  static constexpr std::string_view kPhrase = "a base64-encoded string, or null";
  char c = peek();
  if (c == '{' || c == '[') return invalid_type(kPhrase);
  auto v = read_scalar();
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->kind == Scalar::Kind::Null) {
    out.reset();
    return {};
  }
  if (v->kind != Scalar::Kind::String) return invalid_type_of(*v, kPhrase);
  // An empty string decodes to a present but empty value, unlike null.
  auto b = base64_decode(v->s);
  if (!b) return fail(b.error());
  out = std::move(*b);
  return {};
}

// Takes a name or a number. An unknown name is an error, while a number is kept without a lookup
// if it fits 32 bits. Floating forms such as 1.0 are refused, and a quoted number is looked up as
// a name.
Result Reader::read_enum(std::optional<std::int32_t>& out, EnumLookup lookup) {
  char c = peek();
  if (c == '{' || c == '[') return invalid_type(kEnumPhrase);
  auto v = read_scalar();
  if (!v) return std::unexpected(std::move(v.error()));
  switch (v->kind) {
    case Scalar::Kind::Null:
      out.reset();
      return {};
    case Scalar::Kind::String: {
      auto n = lookup(v->s);
      if (!n) return fail(fmt::format("unknown variant `{}`, there are no variants", v->s));
      out = *n;
      return {};
    }
    case Scalar::Kind::Neg:
      if (v->i < std::numeric_limits<std::int32_t>::min()) return invalid_value(*v, kEnumValuePhrase);
      out = static_cast<std::int32_t>(v->i);
      return {};
    case Scalar::Kind::Pos:
      if (v->u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return invalid_value(*v, kEnumValuePhrase);
      out = static_cast<std::int32_t>(v->u);
      return {};
    default:
      return invalid_type_of(*v, kEnumPhrase);
  }
}

Result Reader::read_timestamp(std::optional<Timestamp>& out) {
  char c = peek();
  if (c == '{' || c == '[') return invalid_type("a string");
  auto v = read_scalar();
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->kind == Scalar::Kind::Null) {
    out.reset();
    return {};
  }
  if (v->kind != Scalar::Kind::String) return invalid_type_of(*v, "a string");
  auto t = parse_rfc3339(v->s);
  if (!t) return fail(fmt::format("invalid RFC 3339 timestamp: {}", v->s));
  out = std::move(*t);
  return {};
}

// Recurses through lists and read_struct_body, with the depth bounded by the begin calls. out is
// assigned only once the whole value has been read.
Result Reader::read_value(Value& out) {
  char c = peek();
  if (c == '{') {
    Struct s;
    TAVO_TRY(read_struct_body(s));
    out.kind = Box<Struct>(std::move(s));
    return {};
  }
  if (c == '[') {
    TAVO_TRY(begin_array());
    ListValue l;
    bool first = true;
    while (true) {
      auto more = next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // The element is added first and filled in place. l is local to this call, so the nested
      // read cannot grow it and invalidate the reference.
      l.values.emplace_back();
      TAVO_TRY(read_value(l.values.back()));
    }
    out.kind = Box<ListValue>(std::move(l));
    return {};
  }
  auto v = read_scalar();
  if (!v) return std::unexpected(std::move(v.error()));
  switch (v->kind) {
    case Scalar::Kind::Null: out.kind = NullValue{}; break;
    case Scalar::Kind::Bool: out.kind = v->b; break;
    case Scalar::Kind::String: out.kind = std::string(v->s); break;
    // A Value has one numeric type, so integers beyond 2^53 may be rounded here and in the next
    // case.
    case Scalar::Kind::Neg: out.kind = static_cast<double>(v->i); break;
    case Scalar::Kind::Pos: out.kind = static_cast<double>(v->u); break;
    case Scalar::Kind::Float: out.kind = v->d; break;
  }
  return {};
}

Result Reader::read_struct_body(Struct& out) {
  TAVO_TRY(begin_object());
  bool first = true;
  std::string_view key;
  while (true) {
    auto more = next_key(first, key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    // key may point into scratch_, which read_value can overwrite, so it is copied first.
    std::string k(key);
    Value v;
    TAVO_TRY(read_value(v));
    // A repeated key replaces the earlier value.
    out.fields.insert_or_assign(std::move(k), std::move(v));
  }
}

Result Reader::read_struct(std::optional<Struct>& out) {
  if (take_null()) {
    out.reset();
    return {};
  }
  if (peek() != '{') return invalid_type("a JSON object");
  // Built in a local, so a failed parse leaves out unchanged.
  Struct s;
  TAVO_TRY(read_struct_body(s));
  out = std::move(s);
  return {};
}

}  // namespace tavo_contract::json

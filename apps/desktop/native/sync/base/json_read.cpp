/*
 * Reads JSON for the sync code in two ways, and reports every failure as a Serialization error.
 * `parse` builds a whole tree and notes repeated keys; `Fields::open` then maps a record's names
 * to values in that tree, and the typed getters fetch them by index. `Reader` instead walks the
 * text once with a cursor, checks syntax as it goes and gives line and column with its errors.
 * `Fields` holds pointers into the `Document`, so the document must outlive it and stay unchanged.
 */
#include "sync/base/json_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "common/json_read.hpp"
#include "platform/args.hpp"

namespace tavo::sync::json_read {

SyncResult<Document> parse(std::string_view text) {
  Document doc;
  std::vector<std::unordered_set<std::string>> seen;  // one per open object
  int depth_of_top = -1;
  // Runs while the tree is being built, because the finished object no longer shows that a key
  // came twice.
  auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start:
        if (depth_of_top < 0) depth_of_top = depth;
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        // `insert` fails for a key already seen in the innermost open object, and the size test
        // keeps only repeats with no enclosing object. For `{"a":1,"a":2,"b":{"c":1,"c":2}}` just
        // `a` is recorded. Objects directly inside a top-level array count as well, but
        // `Fields::open` consults the list only for an object.
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second && seen.size() == 1)
          doc.repeated.push_back(parsed.get<std::string>());
        break;
      default: break;
    }
    // True keeps the element; false would drop it from the tree.
    return true;
  };
  // Tested before parsing, so the parser never starts on text nested too deeply.
  if (json_text_too_deep(text)) return std::unexpected(SyncError::from_json(json_too_deep_text()));
  try {
    doc.value = Json::parse(text.begin(), text.end(), cb);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // The parser's wording is the only sign that a complete value was followed by something else.
    // This branch rests on that phrase in the library's message.
    if (what.find("expected end of input") != std::string::npos) {
      // Line and column of the first character after the value.
      size_t pos = e.byte > 0 ? e.byte - 1 : 0;
      // Both numbers start at 1, and columns count bytes, so a two-byte character advances the
      // column by two.
      size_t line = 1, col = 1;
      for (size_t i = 0; i < pos && i < text.size(); ++i) {
        if (text[i] == '\n') {
          ++line;
          col = 1;
        } else {
          ++col;
        }
      }
      // The parser reports the end of the token it read; step back to its start.
      return std::unexpected(SyncError::from_json(fmt::format("trailing characters at line {} column {}", line, col)));
    }
    return std::unexpected(SyncError::from_json(e));
  } catch (const std::exception& e) {
    return std::unexpected(SyncError::from_json(e));
  }
  return doc;
}

SyncResult<Fields> Fields::open(const Document& doc, std::span<const std::string_view> names, bool allow_array,
                                std::string_view record) {
  Fields f;
  f.names_.assign(names.begin(), names.end());
  // `values_` runs parallel to `names_`; a null pointer means the field is absent, which differs
  // from a field holding JSON null.
  f.values_.assign(names.size(), nullptr);
  const Json& v = doc.value;
  if (v.is_object()) {
    // A repeat is an error only for a wanted name; other repeated keys, like other unknown keys,
    // are ignored.
    for (const auto& r : doc.repeated)
      for (auto n : names)
        if (n == r) return std::unexpected(SyncError::from_json(fmt::format("duplicate field `{}`", n)));
    for (auto it = v.begin(); it != v.end(); ++it)
      for (size_t i = 0; i < names.size(); ++i)
        if (it.key() == names[i]) f.values_[i] = &it.value();
    return f;
  }
  // In the array form position stands for the name, so element 0 is `names[0]`. The length must
  // fit exactly. Without `allow_array` an array ends in the type error below.
  if (allow_array && v.is_array()) {
    if (v.size() > names.size())
      return std::unexpected(SyncError::from_json(
          fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, names.size())));
    for (size_t i = 0; i < v.size(); ++i) f.values_[i] = &v[i];
    // Returns on its first pass, so it acts as a test for too few elements: two elements for three
    // names gives "invalid length 2".
    for (size_t i = v.size(); i < names.size(); ++i)
      return std::unexpected(SyncError::from_json(
          fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, names.size())));
    return f;
  }
  return std::unexpected(
      SyncError::from_json(platform::invalid_type(v, fmt::format("struct {}", record))));
}

SyncResult<void> Fields::require(std::span<const size_t> order) const {
  // The caller's order decides which missing field is reported when several are absent. Each index
  // must be below the number of names given to `open`. A field holding null passes.
  for (size_t i : order)
    if (!values_[i]) return std::unexpected(SyncError::from_json(platform::missing_field(names_[i])));
  return {};
}

namespace {
template <class T>
SyncResult<T> decode(const Json* v) {
  // `v` must not be null; the getters test for an absent field before they come here.
  auto r = platform::Decode<T>::from(*v);
  if (!r) return std::unexpected(SyncError::from_json(r.error()));
  return *r;
}
}  // namespace

SyncResult<std::string> Fields::text(size_t i) const {
  if (!values_[i]) return std::unexpected(SyncError::from_json(platform::missing_field(names_[i])));
  return decode<std::string>(values_[i]);
}

SyncResult<std::optional<std::string>> Fields::opt_text(size_t i) const {
  // Absent and null both mean no value, but a value of the wrong type is still an error.
  if (!values_[i] || values_[i]->is_null()) return std::optional<std::string>{};
  return decode<std::string>(values_[i]);
}

SyncResult<bool> Fields::boolean(size_t i) const {
  if (!values_[i]) return std::unexpected(SyncError::from_json(platform::missing_field(names_[i])));
  return decode<bool>(values_[i]);
}

SyncResult<int64_t> Fields::i64(size_t i) const {
  if (!values_[i]) return std::unexpected(SyncError::from_json(platform::missing_field(names_[i])));
  return decode<int64_t>(values_[i]);
}

SyncResult<std::optional<int64_t>> Fields::opt_i64(size_t i) const {
  if (!values_[i] || values_[i]->is_null()) return std::optional<int64_t>{};
  return decode<int64_t>(values_[i]);
}

SyncResult<uint32_t> Fields::u32(size_t i) const {
  if (!values_[i]) return std::unexpected(SyncError::from_json(platform::missing_field(names_[i])));
  return decode<uint32_t>(values_[i]);
}

SyncResult<uint8_t> Fields::u8(size_t i) const {
  if (!values_[i]) return std::unexpected(SyncError::from_json(platform::missing_field(names_[i])));
  const Json& v = *values_[i];
  // The signed test comes first to stop negatives, which would turn into huge unsigned numbers.
  // Values above the signed range wrap to negative there and fail too. So 255 passes, while 256
  // and -1 get the invalid value error.
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<uint64_t>() <= 255) return static_cast<uint8_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return std::unexpected(SyncError::from_json(platform::invalid_value(v, "u8")));
  // Reached by anything that is not an integer, 1.0 and "1" included.
  return std::unexpected(SyncError::from_json(platform::invalid_type(v, "u8")));
}

}  // namespace tavo::sync::json_read

// ---------------------------------------------------------------- positional reader

#include "sync/base/types.hpp"

namespace tavo::sync::json_read {

SyncError Reader::error_at(std::string_view message, size_t offset) const {
  size_t line = 1, line_start = 0;
  size_t end = std::min(offset, text_.size());
  for (size_t i = 0; i < end; ++i)
    if (text_[i] == '\n') ++line, line_start = i + 1;
  size_t column = end - line_start + (offset < text_.size() ? 1 : 0);
  return SyncError::serialization(fmt::format("{} at line {} column {}", message, line, column));
}

SyncError Reader::error(std::string_view message) const { return error_at(message, pos_); }

void Reader::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Call it after the last value: the other methods stop where their value ends and do not notice
// what follows.
SyncResult<void> Reader::finish() {
  skip_ws();
  if (pos_ != text_.size()) return std::unexpected(error("trailing characters"));
  return {};
}

std::string Reader::fmt_length(size_t got, std::string_view record, size_t want) {
  return fmt::format("invalid length {}, expected struct {} with {} elements", got, record, want);
}

SyncResult<std::string> Reader::string(std::string_view expected) {
  skip_ws();
  if (peek() != '"') return std::unexpected(unexpected_value(expected));
  ++pos_;
  std::string out;
  // Reads exactly four hex digits into `v`. On a bad digit the cursor is already past it, and
  // callers treat false as the end of the read.
  auto hex4 = [&](uint32_t& v) -> bool {
    if (pos_ + 4 > text_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  };
  // Plain characters are copied in runs rather than singly; `run_start` marks the first byte not
  // yet in `out`.
  size_t run_start = pos_;
  for (;;) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"' || c == '\\') {
      std::string_view run = text_.substr(run_start, pos_ - run_start);
      // A run ends at a quote or backslash, both ASCII, so it cannot cut a multi-byte character in
      // half and can be checked by itself.
      if (!valid_utf8(run)) return std::unexpected(error("invalid unicode code point"));
      out.append(run);
      ++pos_;
      if (c == '"') return out;
      if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return std::unexpected(error("invalid escape"));
          // A low surrogate is valid only as the second half of a pair, which the next branch
          // reads.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            // The length test must come first, as it guards the two index reads after it.
            if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
              return std::unexpected(error("unexpected end of hex escape"));
            pos_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF)
              return std::unexpected(error("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default: return std::unexpected(error("invalid escape"));
      }
      // The next run starts after the escape, whose source text must not be copied.
      run_start = pos_;
      continue;
    }
    if (c < 0x20) return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    ++pos_;
  }
}

// Takes the longest piece that fits the JSON number grammar and returns it as a view into the
// text, with true if it has neither fraction nor exponent. The form decides, not the value, so
// `1e3` and `1.0` count as floating point.
SyncResult<std::pair<std::string_view, bool>> Reader::number_token() {
  size_t start = pos_;
  auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  if (peek() == '-') ++pos_;
  if (!digit()) return std::unexpected(error("invalid number"));
  // A leading zero ends the integer part. `01` gives the token `0` and leaves `1` for the caller's
  // next step to reject.
  if (text_[pos_] == '0') ++pos_;
  else
    while (digit()) ++pos_;
  bool integral = true;
  if (peek() == '.') {
    integral = false;
    ++pos_;
    if (!digit()) return std::unexpected(error("invalid number"));
    while (digit()) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    integral = false;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!digit()) return std::unexpected(error("invalid number"));
    while (digit()) ++pos_;
  }
  return std::pair{text_.substr(start, pos_ - start), integral};
}

// Builds the error for a value of the wrong type. Scalars are read in full so they can be quoted,
// which leaves the cursor behind them; arrays and objects are only named. If the value is itself
// malformed, that syntax error is returned instead.
SyncError Reader::unexpected_value(std::string_view expected) {
  skip_ws();
  size_t at = pos_;
  char c = peek();
  std::string what;
  if (pos_ >= text_.size()) return error("EOF while parsing a value");
  if (c == '"') {
    // `string` calls back into this method only when no quote is next, so the two cannot loop.
    auto s = string();
    if (!s) return s.error();
    what = fmt::format("string \"{}\"", *s);
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = number_token();
    if (!n) return n.error();
    what = n->second ? fmt::format("integer `{}`", n->first) : fmt::format("floating point `{}`", n->first);
  } else if (text_.substr(pos_, 4) == "true" || text_.substr(pos_, 5) == "false") {
    what = fmt::format("boolean `{}`", c == 't' ? "true" : "false");
    pos_ += c == 't' ? 4 : 5;
  } else if (text_.substr(pos_, 4) == "null") {
    what = "null";
    pos_ += 4;
  } else if (c == '[') {
    what = "sequence";
  } else if (c == '{') {
    what = "map";
  } else {
    return error("expected value");
  }
  (void)at;
  return error(fmt::format("invalid type: {}, expected {}", what, expected));
}

SyncResult<int64_t> Reader::i64() {
  skip_ws();
  char c = peek();
  if (!(c == '-' || (c >= '0' && c <= '9'))) return std::unexpected(unexpected_value("i64"));
  size_t start = pos_;
  auto n = number_token();
  if (!n) return std::unexpected(n.error());
  if (!n->second) return std::unexpected(error(fmt::format("invalid type: floating point `{}`, expected i64", n->first)));
  int64_t v = 0;
  // The token holds digits and perhaps a minus, so the conversion can fail only on range:
  // 9223372036854775808 is one too many and becomes the invalid value error.
  auto [p, ec] = std::from_chars(n->first.data(), n->first.data() + n->first.size(), v);
  (void)p;
  if (ec != std::errc()) {
    (void)start;
    return std::unexpected(error(fmt::format("invalid value: integer `{}`, expected i64", n->first)));
  }
  return v;
}

SyncResult<uint64_t> Reader::u64() {
  skip_ws();
  char c = peek();
  if (!(c == '-' || (c >= '0' && c <= '9'))) return std::unexpected(unexpected_value("u64"));
  auto n = number_token();
  if (!n) return std::unexpected(n.error());
  if (!n->second) return std::unexpected(error(fmt::format("invalid type: floating point `{}`, expected u64", n->first)));
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(n->first.data(), n->first.data() + n->first.size(), v);
  (void)p;
  // A minus sign is refused whatever follows, so `-0` fails too.
  if (ec != std::errc() || n->first.front() == '-')
    return std::unexpected(error(fmt::format("invalid value: integer `{}`, expected u64", n->first)));
  return v;
}

SyncResult<uint8_t> Reader::u8() {
  skip_ws();
  char c = peek();
  if (!(c == '-' || (c >= '0' && c <= '9'))) return std::unexpected(unexpected_value("u8"));
  auto n = number_token();
  if (!n) return std::unexpected(n.error());
  if (!n->second) return std::unexpected(error(fmt::format("invalid type: floating point `{}`, expected u8", n->first)));
  // Parsed at 64 bits first, so 256 converts and is then turned away by the limit of 255. Numbers
  // too big even for that fail through `ec`.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(n->first.data(), n->first.data() + n->first.size(), v);
  (void)p;
  if (ec != std::errc() || n->first.front() == '-' || v > 255)
    return std::unexpected(error(fmt::format("invalid value: integer `{}`, expected u8", n->first)));
  return static_cast<uint8_t>(v);
}

// Moves past one value of any type without keeping it, while still checking its syntax: strings
// are decoded in full and numbers must follow the grammar.
SyncResult<void> Reader::skip_value() {
  skip_ws();
  char c = peek();
  if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
  if (c == '"') {
    auto s = string();
    if (!s) return std::unexpected(s.error());
    return {};
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = number_token();
    if (!n) return std::unexpected(n.error());
    return {};
  }
  // Only the letters are compared; in `truex` the `x` stays for the caller to refuse.
  for (std::string_view lit : {std::string_view("true"), std::string_view("false"), std::string_view("null")})
    if (text_.substr(pos_, lit.size()) == lit) {
      pos_ += lit.size();
      return {};
    }
  if (c != '[' && c != '{') return std::unexpected(error("expected value"));
  // Every nested container is another recursive call, so the count bounds the stack used by
  // hostile or broken input.
  if (++depth_ > 128) return std::unexpected(error("recursion limit exceeded"));
  SyncResult<void> r;
  if (c == '[') {
    r = array([&] { return skip_value(); });
  } else {
    // The object branch steps over its own bracket, whereas `array` is called with the cursor
    // still on `[`.
    ++pos_;
    skip_ws();
    // The empty object is handled here because the loop insists on a key. For the same reason
    // `{"a":1,}` fails with "key must be a string".
    if (!eat('}')) {
      for (;;) {
        skip_ws();
        if (peek() != '"') {
          r = std::unexpected(error("key must be a string"));
          // Errors inside the loop break rather than return, so that `depth_` is lowered again
          // below.
          break;
        }
        // The key is checked and dropped, so repeated keys in a skipped object go unnoticed.
        if (auto k = string(); !k) {
          r = std::unexpected(k.error());
          break;
        }
        skip_ws();
        if (!eat(':')) {
          r = std::unexpected(error("expected `:`"));
          break;
        }
        if (auto v = skip_value(); !v) {
          r = v;
          break;
        }
        skip_ws();
        if (eat('}')) break;
        if (!eat(',')) {
          r = std::unexpected(error("expected `,` or `}`"));
          break;
        }
      }
    }
  }
  --depth_;
  return r;
}

}  // namespace tavo::sync::json_read

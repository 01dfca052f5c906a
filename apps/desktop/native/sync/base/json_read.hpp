#pragma once
// Strict reading of the small JSON records of sync: one value, only white space after it,
// required members by name, unknown members skipped, a repeated known member refused.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "sync/base/errors.hpp"

namespace tavo::sync::json_read {

struct Document {
  Json value;
  // Member names that occur more than once in the top-level object.
  std::vector<std::string> repeated;
};

// Parses one JSON value; errors are Serialization with the parser's text ("trailing characters
// at line 1 column 4" when something follows the value).
SyncResult<Document> parse(std::string_view text);

// Members of one record, read from an object (by name) or, where allowed, an array (by position).
class Fields {
 public:
  // `names` in declaration order; the array form is accepted only when `allow_array`.
  static SyncResult<Fields> open(const Document& doc, std::span<const std::string_view> names, bool allow_array,
                                 std::string_view record);

  // The member, or none when absent (null counts as present).
  const Json* get(size_t index) const { return values_[index]; }
  // Required members: "missing field `{}`" for the first absent one in `order`.
  SyncResult<void> require(std::span<const size_t> order) const;

  SyncResult<std::string> text(size_t index) const;
  SyncResult<std::optional<std::string>> opt_text(size_t index) const;
  SyncResult<bool> boolean(size_t index) const;
  SyncResult<int64_t> i64(size_t index) const;
  SyncResult<std::optional<int64_t>> opt_i64(size_t index) const;
  SyncResult<uint32_t> u32(size_t index) const;
  SyncResult<uint8_t> u8(size_t index) const;

 private:
  std::vector<std::string_view> names_;
  std::vector<const Json*> values_;
};


// A strict reader over JSON text that decodes records as it goes, with the position of every
// failure (" at line L column C"). Records are objects (members in any order, unknown ones
// skipped, a repeated known member refused) or, where the caller allows it, arrays of their
// values in declaration order.
class Reader {
 public:
  explicit Reader(std::string_view text, size_t offset = 0) : text_(text), pos_(offset) {}

  // Serialization error with the current position appended.
  SyncError error(std::string_view message) const;
  SyncError error_at(std::string_view message, size_t offset) const;

  void skip_ws();
  // After the top-level value: only white space may follow.
  SyncResult<void> finish();

  SyncResult<std::string> string(std::string_view expected = "a string");
  SyncResult<int64_t> i64();
  SyncResult<uint64_t> u64();
  SyncResult<uint8_t> u8();
  SyncResult<void> skip_value();

  // Calls `item()` once per element of an array.
  template <class F>
  SyncResult<void> array(F&& item, std::string_view expected = "a sequence") {
    skip_ws();
    if (!eat('[')) return std::unexpected(unexpected_value(expected));
    skip_ws();
    if (eat(']')) return {};
    for (;;) {
      if (auto r = item(); !r) return r;
      skip_ws();
      if (eat(']')) return {};
      if (!eat(',')) return std::unexpected(error("expected `,` or `]`"));
    }
  }

  // Calls `member(key)` for every member of an object, with the cursor at its value; the
  // callback consumes the value.
  template <class F>
  SyncResult<void> object(F&& member, std::string_view expected = "a map") {
    skip_ws();
    if (!eat('{')) return std::unexpected(unexpected_value(expected));
    skip_ws();
    if (eat('}')) return {};
    for (;;) {
      skip_ws();
      if (peek() != '"') return std::unexpected(error("key must be a string"));
      auto key = string();
      if (!key) return std::unexpected(key.error());
      skip_ws();
      if (!eat(':')) return std::unexpected(error("expected `:`"));
      if (auto r = member(*key); !r) return r;
      skip_ws();
      if (eat('}')) return {};
      if (!eat(',')) return std::unexpected(error("expected `,` or `}`"));
    }
  }

  // Reads a record with the member names `names`; `field(i)` reads the value of member i. Every
  // member is required. The array form is taken when `allow_array`.
  template <class F>
  SyncResult<void> record(std::span<const std::string_view> names, std::string_view record_name, bool allow_array,
                          F&& field) {
    skip_ws();
    if (allow_array && peek() == '[') {
      ++pos_;
      size_t n = 0;
      skip_ws();
      if (!eat(']')) {
        for (;;) {
          if (n >= names.size())
            return std::unexpected(error(fmt_length(n + 1, record_name, names.size())));
          if (auto r = field(n); !r) return r;
          ++n;
          skip_ws();
          if (eat(']')) break;
          if (!eat(',')) return std::unexpected(error("expected `,` or `]`"));
          skip_ws();
        }
      }
      if (n < names.size()) return std::unexpected(error(fmt_length(n, record_name, names.size())));
      return {};
    }
    std::vector<bool> seen(names.size(), false);
    auto res = object(
        [&](const std::string& key) -> SyncResult<void> {
          size_t idx = names.size();
          for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == key) idx = i;
          if (idx == names.size()) return skip_value();
          if (seen[idx]) return std::unexpected(error("duplicate field `" + key + "`"));
          seen[idx] = true;
          return field(idx);
        },
        std::string("struct ") + std::string(record_name));
    if (!res) return res;
    for (size_t i = 0; i < names.size(); ++i)
      if (!seen[i]) return std::unexpected(error("missing field `" + std::string(names[i]) + "`"));
    return {};
  }

  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  size_t offset() const { return pos_; }
  void seek(size_t offset) { pos_ = offset; }
  std::string_view text() const { return text_; }

 private:
  bool eat(char c) {
    if (peek() != c || pos_ >= text_.size()) return false;
    ++pos_;
    return true;
  }
  // "invalid type: ..., expected ..." for the value at the cursor (or a syntax error).
  SyncError unexpected_value(std::string_view expected);
  static std::string fmt_length(size_t got, std::string_view record, size_t want);
  // The number at the cursor: its text, and whether it is integral.
  SyncResult<std::pair<std::string_view, bool>> number_token();

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace tavo::sync::json_read

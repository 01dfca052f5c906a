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
#include "sync/errors.hpp"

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

}  // namespace tavo::sync::json_read

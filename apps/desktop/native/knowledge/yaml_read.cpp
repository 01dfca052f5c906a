/*
 * Turns the entries of a YAML mapping into typed C++ values and reports failure as a message that
 * says where the fault lies. A caller gets a Fields from `of` and then asks it for keys: required
 * readers look the key up through `require`, optional ones through `get`. The node found goes to a
 * converter together with the path built by `child_path`. Errors are passed up unchanged, so the
 * message made where the fault was met is the one the caller sees.
 */
#include "knowledge/yaml_read.hpp"

#include <fmt/format.h>

namespace tavo::knowledge::yaml_read {
namespace {

// A scalar leaves the first switch and is named by its resolved type, so a plain `5` is reported
// as "an integer" and a quoted "5" as "a string".
std::string_view kind_name(const YamlNode& node) {
  switch (node.kind()) {
    case YamlNode::Kind::Null:
      return "null";
    case YamlNode::Kind::Sequence:
      return "a sequence";
    case YamlNode::Kind::Mapping:
      return "a mapping";
    case YamlNode::Kind::Scalar:
      break;
  }
  switch (node.scalar_type()) {
    case YamlScalarType::Null:
      return "null";
    case YamlScalarType::Bool:
      return "a boolean";
    case YamlScalarType::Int:
      return "an integer";
    case YamlScalarType::Float:
      return "a number";
    case YamlScalarType::String:
      break;
  }
  return "a string";
}

std::string invalid_type(std::string_view path, const YamlNode& node, std::string_view expected) {
  return fault(path, node, fmt::format("invalid type: {}, expected {}", kind_name(node), expected));
}

}  // namespace

std::string fault(std::string_view path, const YamlNode& node, std::string_view message) {
  std::string out;
  if (!path.empty()) out = fmt::format("{}: ", path);
  out += message;
  if (node.line() != 0) out += fmt::format(" at line {}, column {}", node.line(), node.column());
  return out;
}

// The result keeps a pointer to `node`, not a copy, so the node must outlive it.
Result<Fields> Fields::of(const YamlNode& node, std::string path) {
  if (!node.is_mapping()) return std::unexpected(invalid_type(path, node, "a mapping"));
  return Fields(node, std::move(path));
}

// Within "source_refs[1]" the key "path" gives "source_refs[1].path"; at the top the key stands
// alone, without a leading dot.
std::string Fields::child_path(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

// An absent key is a success holding nullptr; the error state is kept for duplicates. The scan
// runs on after a match because a second one must be refused, and the error then points at the
// second key.
Result<const YamlNode*> Fields::get(std::string_view key) const {
  const YamlNode* found = nullptr;
  for (const auto& e : node_->entries()) {
    // Only string keys count: a plain key `1` is an integer and does not match "1", though the
    // texts are equal.
    if (!e.key.is_scalar() || e.key.scalar_type() != YamlScalarType::String || e.key.text() != key) continue;
    if (found) return std::unexpected(fault(path_, e.key, fmt::format("duplicate field `{}`", key)));
    found = &e.value;
  }
  return found;
}

Result<const YamlNode*> Fields::require(std::string_view key) const {
  auto value = get(key);
  // `value` tests for an error and `*value` for a null pointer. A key that is present with a null
  // value passes here and is left to the converter. The fault carries the record's own path and
  // position, since an absent key has none.
  if (value && !*value) return std::unexpected(fault(path_, *node_, fmt::format("missing field `{}`", key)));
  return value;
}

// Booleans and numbers are accepted too and keep their spelling: a plain `0x1F` comes back as
// "0x1F", not "31".
Result<std::string> as_text(const YamlNode& node, std::string_view path) {
  if (!node.is_scalar() || node.scalar_type() == YamlScalarType::Null) {
    return std::unexpected(invalid_type(path, node, "a string"));
  }
  return node.text();
}

Result<std::vector<std::string>> as_text_list(const YamlNode& node, std::string_view path) {
  if (!node.is_sequence()) return std::unexpected(invalid_type(path, node, "a sequence"));
  std::vector<std::string> out;
  out.reserve(node.items().size());
  for (std::size_t i = 0; i < node.items().size(); ++i) {
    // Items are numbered from zero, so a bad second item of "tags" is reported as "tags[1]".
    auto item = as_text(node.items()[i], fmt::format("{}[{}]", path, i));
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

Result<std::string> Fields::text(std::string_view key) const {
  auto value = require(key);
  if (!value) return std::unexpected(value.error());
  return as_text(**value, child_path(key));
}

Result<std::optional<std::string>> Fields::optional_text(std::string_view key) const {
  auto value = get(key);
  if (!value) return std::unexpected(value.error());
  // An explicit null counts as absent, so `key:` with nothing after it gives an empty optional,
  // not a type error.
  if (!*value || **value == YamlNode::null()) return std::optional<std::string>();
  auto t = as_text(**value, child_path(key));
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

namespace {
Result<bool> as_bool(const YamlNode& node, std::string_view path) {
  if (!node.is_scalar() || node.scalar_type() != YamlScalarType::Bool) {
    return std::unexpected(invalid_type(path, node, "a boolean"));
  }
  // The type check above leaves only spellings of true and false, so the text is not empty and its
  // first letter decides.
  return node.text()[0] == 't' || node.text()[0] == 'T';
}
}  // namespace

Result<bool> Fields::boolean(std::string_view key) const {
  auto value = require(key);
  if (!value) return std::unexpected(value.error());
  return as_bool(**value, child_path(key));
}

Result<std::optional<bool>> Fields::optional_boolean(std::string_view key) const {
  auto value = get(key);
  if (!value) return std::unexpected(value.error());
  if (!*value || **value == YamlNode::null()) return std::optional<bool>();
  auto b = as_bool(**value, child_path(key));
  if (!b) return std::unexpected(b.error());
  return std::optional<bool>(*b);
}

// Works from the scalar's text, as the node stores no number. `0x1F` loses its prefix and is read
// in base 16: 1, then 1 * 16 + 15 = 31.
Result<std::uint32_t> Fields::u32(std::string_view key) const {
  auto value = require(key);
  if (!value) return std::unexpected(value.error());
  const YamlNode& node = **value;
  if (!node.is_scalar() || node.scalar_type() != YamlScalarType::Int) {
    return std::unexpected(invalid_type(child_path(key), node, "an unsigned 32-bit integer"));
  }
  std::string_view t = node.text();
  int base = 10;
  if (t.starts_with("0x")) {
    base = 16, t.remove_prefix(2);
  } else if (t.starts_with("0o")) {
    base = 8, t.remove_prefix(2);
  } else if (t.starts_with('+')) {
    t.remove_prefix(1);
  }
  std::uint64_t v = 0;
  // A minus sign makes the value out of range from the start, so the loop never treats '-' as a
  // digit.
  bool in_range = !t.starts_with('-');
  for (char c : t) {
    if (!in_range) break;
    // Setting bit 0x20 folds capitals to lower case: both 'F' and 'f' give 15. The Int type
    // already guarantees that the characters are digits of the base.
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Checked after each digit so that `v` cannot wrap: it is at most 0xFFFFFFFF before a step,
    // and that times 16 plus 15 fits easily in 64 bits.
    in_range = v <= 0xFFFFFFFFu;
  }
  if (!in_range) {
    return std::unexpected(fault(child_path(key), node,
                                 fmt::format("invalid value: {}, expected an unsigned 32-bit integer", node.text())));
  }
  return static_cast<std::uint32_t>(v);
}

Result<std::vector<std::string>> Fields::text_list(std::string_view key) const {
  auto value = require(key);
  if (!value) return std::unexpected(value.error());
  return as_text_list(**value, child_path(key));
}

Result<std::optional<std::vector<std::string>>> Fields::optional_text_list(std::string_view key) const {
  auto value = get(key);
  if (!value) return std::unexpected(value.error());
  if (!*value || **value == YamlNode::null()) return std::optional<std::vector<std::string>>();
  auto list = as_text_list(**value, child_path(key));
  if (!list) return std::unexpected(list.error());
  return std::optional<std::vector<std::string>>(std::move(*list));
}

Result<std::string> Fields::variant(std::string_view key, const std::vector<std::string_view>& allowed) const {
  auto t = text(key);
  if (!t) return t;
  for (auto a : allowed) {
    if (*t == a) return t;
  }
  std::string list;
  for (auto a : allowed) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", a);
  // Both dereferences hold because `text` succeeded above, which means the key is present exactly
  // once.
  const YamlNode* node = *get(key);
  return std::unexpected(fault(child_path(key), *node, fmt::format("unknown variant `{}`, expected one of {}", *t, list)));
}

}  // namespace tavo::knowledge::yaml_read

// YAML values as the knowledge files hold them: a tree that keeps key order, read with
// our own typing of plain scalars and written in a block style that no fence or
// frontmatter marker can break out of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::knowledge {

struct YamlEntry;

// Type of a scalar after resolution: quoted scalars are strings; plain ones follow the
// YAML 1.2 core schema ("yes", "no", "on", "off" are strings).
enum class YamlScalarType { Null, Bool, Int, Float, String };

class YamlNode {
 public:
  enum class Kind : std::uint8_t { Null, Scalar, Sequence, Mapping };

  YamlNode() = default;
  static YamlNode null();
  static YamlNode string(std::string text);  // always a string, whatever it spells
  static YamlNode plain(std::string text);   // resolved by the core schema
  static YamlNode boolean(bool value);
  static YamlNode integer(std::uint64_t value);
  static YamlNode sequence(std::vector<YamlNode> items = {});
  static YamlNode mapping(std::vector<YamlEntry> entries = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_scalar() const { return kind_ == Kind::Scalar; }
  bool is_sequence() const { return kind_ == Kind::Sequence; }
  bool is_mapping() const { return kind_ == Kind::Mapping; }

  // Scalars: the text as read, and its resolved type (Null for a null node).
  const std::string& text() const { return text_; }
  bool is_plain() const { return plain_; }
  YamlScalarType scalar_type() const;

  std::vector<YamlNode>& items() { return items_; }
  const std::vector<YamlNode>& items() const { return items_; }
  std::vector<YamlEntry>& entries() { return entries_; }
  const std::vector<YamlEntry>& entries() const { return entries_; }

  // Mappings: the value of the first entry whose key is the string `key`.
  const YamlNode* find(std::string_view key) const;
  YamlNode* find(std::string_view key);
  // Mappings: replaces the value of `key` in place, or appends the entry.
  void set(std::string_view key, YamlNode value);

  // Where the node began in the text it was read from (1-based; 0 when built).
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  void set_position(std::size_t line, std::size_t column) {
    line_ = line;
    column_ = column;
  }

  // Equal as YAML values: same kinds, scalars of the same resolved type and text.
  friend bool operator==(const YamlNode& a, const YamlNode& b);

 private:
  Kind kind_ = Kind::Null;
  bool plain_ = false;
  std::string text_;
  std::vector<YamlNode> items_;
  std::vector<YamlEntry> entries_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

struct YamlEntry {
  YamlNode key;
  YamlNode value;
  friend bool operator==(const YamlEntry&, const YamlEntry&) = default;
};

YamlScalarType resolve_plain_scalar(std::string_view text);

struct YamlReadOptions {
  // Refuse a mapping (at any depth) that holds the same key twice.
  bool refuse_duplicate_keys = false;
};

// Reads exactly one YAML document. Anchors are expanded (within a node budget), tags
// other than the standard string, sequence and mapping tags are refused, keys must be
// scalars, nesting is limited. The error is a description of the first fault, with its
// line and column within `text`.
std::expected<YamlNode, std::string> read_yaml_document(std::string_view text, const YamlReadOptions& options = {});

// Writes a mapping in block style, ending with LF, with no document markers. Every
// line of the output begins with spaces and then a key, "- ", "? ", ": ", or a line of a
// literal block scalar indented so that it cannot open or close a fence. Fails only on
// text that YAML cannot hold (invalid UTF-8).
std::expected<std::string, std::string> write_yaml_block(const YamlNode& mapping);

}  // namespace tavo::knowledge

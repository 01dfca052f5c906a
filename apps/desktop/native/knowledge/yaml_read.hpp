// Reading records out of YAML mappings (private to this directory): listed keys are
// looked up by name, a listed key given twice is refused, other keys are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/yaml.hpp"

namespace tavo::knowledge::yaml_read {

template <class T>
using Result = std::expected<T, std::string>;

// "{path}: {message} at line L, column C" (path and position where known).
std::string fault(std::string_view path, const YamlNode& node, std::string_view message);

class Fields {
 public:
  // `path` names the record in messages ("source_refs[1]"); empty at the top.
  static Result<Fields> of(const YamlNode& node, std::string path);

  const std::string& path() const { return path_; }
  std::string child_path(std::string_view key) const;

  // The value of a listed key, nullptr when absent.
  Result<const YamlNode*> get(std::string_view key) const;
  Result<const YamlNode*> require(std::string_view key) const;

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;
  // One of `allowed`, compared exactly.
  Result<std::string> variant(std::string_view key, const std::vector<std::string_view>& allowed) const;

 private:
  Fields(const YamlNode& node, std::string path) : node_(&node), path_(std::move(path)) {}
  const YamlNode* node_;
  std::string path_;
};

// A scalar's text, or an error for a null, sequence or mapping.
Result<std::string> as_text(const YamlNode& node, std::string_view path);
Result<std::vector<std::string>> as_text_list(const YamlNode& node, std::string_view path);

}  // namespace tavo::knowledge::yaml_read

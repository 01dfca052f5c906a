// YAML forms of the shared records (private to this directory).
#pragma once

#include <string>
#include <vector>

#include "knowledge/models.hpp"
#include "knowledge/yaml.hpp"
#include "knowledge/yaml_read.hpp"

namespace tavo::knowledge::record_yaml {

YamlNode text_list(const std::vector<std::string>& items);

// Keys "path", "title", "section_path", "range", "checksum" (when present), "captured_at".
YamlNode source_ref(const SourceRef& ref);
YamlNode source_refs(const std::vector<SourceRef>& refs);

yaml_read::Result<std::vector<SourceRef>> read_source_refs(const yaml_read::Fields& parent, std::string_view key);

}  // namespace tavo::knowledge::record_yaml

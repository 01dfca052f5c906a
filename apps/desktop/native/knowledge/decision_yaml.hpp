// YAML forms of the decision document records (private to this directory).
#pragma once

#include "knowledge/decision_document.hpp"
#include "knowledge/yaml_read.hpp"

namespace tavo::knowledge::decision_document::detail {

yaml_read::Result<FrontmatterKnown> read_frontmatter_known(const YamlNode& mapping);
yaml_read::Result<DecisionBlock> read_decision(const YamlNode& node);
yaml_read::Result<MemoryProposalBlock> read_memory_proposal(const YamlNode& node);
yaml_read::Result<WikiProposalBlock> read_wiki_proposal(const YamlNode& node);

// Keys in their written order; optional keys left out when absent.
YamlNode write_decision(const DecisionBlock& block);
YamlNode write_memory_proposal(const MemoryProposalBlock& block);
YamlNode write_wiki_proposal(const WikiProposalBlock& block);

}  // namespace tavo::knowledge::decision_document::detail

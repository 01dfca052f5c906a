/*
 * Checks source references and converts them to and from YAML. normalize_source_ref turns request
 * input into a record, and validate_source_refs checks finished records; both share the path and
 * range helpers, and both stop at the first fault. The YAML half writes records and reads them
 * back under the same keys. Reading checks only structure and value types, so limits, paths and
 * ranges still need validate_source_refs afterwards.
 */
#include "knowledge/source_refs.hpp"

#include <fmt/format.h>

#include "knowledge/checksums.hpp"
#include "knowledge/record_yaml.hpp"
#include "knowledge/safe_paths.hpp"
#include "knowledge/text.hpp"
#include "knowledge/timestamps.hpp"

namespace tavo::knowledge::markdown {
namespace {

std::unexpected<KnowledgeModelError> fail(std::string_view field, std::string_view message) {
  return std::unexpected(KnowledgeModelError::make(std::string(field), std::string(message)));
}

// Returns the normalised path, and the length limit applies to that form, in characters, not
// bytes.
std::expected<std::string, KnowledgeModelError> checked_path(std::string_view path) {
  auto normalised = validate_safe_vault_relative_path(path, "source_refs.path");
  if (!normalised) return normalised;
  if (text::char_count(*normalised) > kMaxSourcePathChars) return fail("source_refs.path", "Path is too long");
  return normalised;
}

// Lines count from 1 and a range may cover a single line: 5 to 5 passes, while 5 to 4 and 0 to 3
// are refused. No range at all is valid.
std::expected<void, KnowledgeModelError> check_range(const std::optional<SourceRange>& range) {
  if (range && (range->start_line == 0 || range->end_line < range->start_line)) {
    return fail("source_refs.range", "Invalid source range");
  }
  return {};
}

}  // namespace

// Changes nothing: the normalised path is used only for the check and then dropped, so a record
// keeps its path as given. An empty list is valid.
std::expected<void, KnowledgeModelError> validate_source_refs(const std::vector<SourceRef>& refs) {
  for (const auto& ref : refs) {
    if (auto p = checked_path(ref.path); !p) return std::unexpected(p.error());
    if (ref.title) {
      // A title that is present must say something; an untitled record leaves the field unset, as
      // normalize_source_ref does with blank input.
      if (text::trim(*ref.title).empty()) return fail("source_refs.title", "Value is empty");
      // Counts the title as stored, including surrounding blanks, whereas normalisation measures
      // it after trimming.
      if (text::char_count(*ref.title) > kMaxTitleChars) return fail("source_refs.title", "Value is too long");
    }
    if (ref.section_path) {
      // Limits the number of entries only from above, so a section path that is present but empty
      // passes.
      if (ref.section_path->size() > kMaxSectionPathEntries) {
        return fail("source_refs.section_path", "Too many section path entries");
      }
      for (const auto& entry : *ref.section_path) {
        if (text::trim(entry).empty()) return fail("source_refs.section_path", "Value is empty");
        if (text::char_count(entry) > kMaxSectionPathEntryChars) {
          return fail("source_refs.section_path", "Value is too long");
        }
      }
    }
    if (auto r = check_range(ref.range); !r) return r;
    if (ref.checksum) {
      if (auto c = validate_sha256_checksum(*ref.checksum, "source_refs.checksum"); !c) return c;
    }
    if (auto t = validate_timestamp(ref.captured_at, "source_refs.captured_at"); !t) return t;
  }
  return {};
}

// Cleans input where that loses nothing, by trimming titles and section entries, and refuses the
// rest. `captured_at` comes from the caller, not the input, and is copied without a check;
// validate_source_refs is what checks it.
std::expected<SourceRef, KnowledgeModelError> normalize_source_ref(const SourceRefInput& input,
                                                                   std::string_view captured_at) {
  SourceRef ref;
  auto path = checked_path(input.path);
  if (!path) return std::unexpected(path.error());
  ref.path = std::move(*path);
  if (input.title) {
    const auto title = text::trim(*input.title);
    if (text::char_count(title) > kMaxTitleChars) return fail("source_refs.title", "Value is too long");
    // A blank title is treated as not given and leaves the field unset.
    if (!title.empty()) ref.title = std::string(title);
  }
  if (input.section_path) {
    if (input.section_path->size() > kMaxSectionPathEntries) {
      return fail("source_refs.section_path", "Too many section path entries");
    }
    std::vector<std::string> entries;
    for (const auto& entry : *input.section_path) {
      const auto trimmed = text::trim(entry);
      // Unlike a blank title, a blank entry is an error: dropping it would silently turn a path
      // such as "A", "", "B" into "A", "B".
      if (trimmed.empty()) return fail("source_refs.section_path", "Value is empty");
      if (text::char_count(trimmed) > kMaxSectionPathEntryChars) {
        return fail("source_refs.section_path", "Value is too long");
      }
      entries.emplace_back(trimmed);
    }
    ref.section_path = std::move(entries);
  }
  if (auto r = check_range(input.range); !r) return std::unexpected(r.error());
  ref.range = input.range;
  if (input.checksum) {
    if (auto c = validate_sha256_checksum(*input.checksum, "source_refs.checksum"); !c) {
      return std::unexpected(c.error());
    }
    ref.checksum = input.checksum;
  }
  ref.captured_at = std::string(captured_at);
  return ref;
}

}  // namespace tavo::knowledge::markdown

namespace tavo::knowledge::record_yaml {

YamlNode text_list(const std::vector<std::string>& items) {
  std::vector<YamlNode> nodes;
  nodes.reserve(items.size());
  for (const auto& item : items) nodes.push_back(YamlNode::string(item));
  return YamlNode::sequence(std::move(nodes));
}

// Optional fields that are unset get no key at all, not a null value; the reader accepts their
// absence.
YamlNode source_ref(const SourceRef& ref) {
  YamlNode m = YamlNode::mapping();
  m.set("path", YamlNode::string(ref.path));
  if (ref.title) m.set("title", YamlNode::string(*ref.title));
  if (ref.section_path) m.set("section_path", text_list(*ref.section_path));
  if (ref.range) {
    m.set("range", YamlNode::mapping({{YamlNode::string("start_line"), YamlNode::integer(ref.range->start_line)},
                                      {YamlNode::string("end_line"), YamlNode::integer(ref.range->end_line)}}));
  }
  if (ref.checksum) m.set("checksum", YamlNode::string(*ref.checksum));
  m.set("captured_at", YamlNode::string(ref.captured_at));
  return m;
}

YamlNode source_refs(const std::vector<SourceRef>& refs) {
  std::vector<YamlNode> nodes;
  nodes.reserve(refs.size());
  for (const auto& ref : refs) nodes.push_back(source_ref(ref));
  return YamlNode::sequence(std::move(nodes));
}

namespace {

// `path` is where the node sits in the document and serves only to locate faults. It is moved into
// the field reader, which then derives the paths of nested fields from it.
yaml_read::Result<SourceRef> read_source_ref(const YamlNode& node, std::string path) {
  auto f = yaml_read::Fields::of(node, std::move(path));
  if (!f) return std::unexpected(f.error());
  SourceRef ref;
  auto p = f->text("path");
  if (!p) return std::unexpected(p.error());
  ref.path = std::move(*p);
  auto title = f->optional_text("title");
  if (!title) return std::unexpected(title.error());
  ref.title = std::move(*title);
  auto section = f->optional_text_list("section_path");
  if (!section) return std::unexpected(section.error());
  ref.section_path = std::move(*section);
  auto range = f->get("range");
  if (!range) return std::unexpected(range.error());
  // A missing key and an explicit null both mean no range.
  if (*range && !(**range == YamlNode::null())) {
    auto rf = yaml_read::Fields::of(**range, f->child_path("range"));
    if (!rf) return std::unexpected(rf.error());
    auto start = rf->u32("start_line");
    if (!start) return std::unexpected(start.error());
    auto end = rf->u32("end_line");
    if (!end) return std::unexpected(end.error());
    // Both bounds are required once a range is present, but their order is not checked here: 9 to
    // 3 is read as it stands.
    ref.range = SourceRange{*start, *end};
  }
  auto checksum = f->optional_text("checksum");
  if (!checksum) return std::unexpected(checksum.error());
  ref.checksum = std::move(*checksum);
  auto captured = f->text("captured_at");
  if (!captured) return std::unexpected(captured.error());
  ref.captured_at = std::move(*captured);
  return ref;
}

}  // namespace

// The key must be present, though its sequence may be empty. One bad entry fails the whole list,
// so a caller never gets part of it.
yaml_read::Result<std::vector<SourceRef>> read_source_refs(const yaml_read::Fields& parent, std::string_view key) {
  auto node = parent.require(key);
  if (!node) return std::unexpected(node.error());
  const std::string path = parent.child_path(key);
  if (!(*node)->is_sequence()) return std::unexpected(yaml_read::fault(path, **node, "invalid type, expected a sequence"));
  std::vector<SourceRef> refs;
  refs.reserve((*node)->items().size());
  for (std::size_t i = 0; i < (*node)->items().size(); ++i) {
    // Indexes in fault paths count from zero, so a fault in the third entry is reported under a
    // path ending in [2].
    auto ref = read_source_ref((*node)->items()[i], fmt::format("{}[{}]", path, i));
    if (!ref) return std::unexpected(ref.error());
    refs.push_back(std::move(*ref));
  }
  return refs;
}

}  // namespace tavo::knowledge::record_yaml

/*
 * Answers questions about the structure of one note without changing it. Both tools share one
 * path: choose the note from the arguments or the active editor file, resolve it inside the vault,
 * read it and run the indexer's extraction. Each then picks its part of the extracted document and
 * returns it as indented JSON. A failure at any step ends the call with that step's error. No
 * snapshot is recorded here, so a later edit_file still needs read_file first.
 */
#include "ai_tools/document_tools.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "ai_tools/file_tools.hpp"
#include "ai_tools/tool_support.hpp"
#include "common/result.hpp"
#include "tavo_ai/types.hpp"
#include "tavo_indexer/extract.hpp"
#include "vault/file_ops.hpp"

namespace tavo::ai_tools::document_tools {
namespace {

using tavo_ai::tools::descriptor::ToolAccess;
using tavo_ai::tools::descriptor::ToolSource;

// No "required" list is given, because a call without a path is valid and falls back to the active
// file.
Json path_schema(const char* title) {
  return {{"title", title},
          {"type", "object"},
          {"properties",
           {{"path",
             {{"type", "string"},
              {"description", "Vault-relative file path. Falls back to the active editor file if omitted."}}}}}};
}

// The path stays as it was chosen, not the absolute one, because both tools echo it in their
// reply.
struct Document {
  std::string path;
  tavo_indexer::extract::ExtractedDocument doc;
};

// Chosen path, strict resolution (no links, not the application's state), UTF-8 read, extraction.
std::expected<Document, NativeToolError> read_document(const NativeToolContext& ctx, const Json& args) {
  TAVO_TRY(std::string path, resolve_document_path(ctx.editor_context, args));
  TAVO_TRY(std::string root, support::vault_root(ctx));
  TAVO_TRY(std::string abs, support::resolve_readable(root, path));
  auto text = vault::read_text(abs);
  if (!text) return support::exec_error(text.error());
  return Document{std::move(path), tavo_indexer::extract::extract_document(*text)};
}

}  // namespace

// ToolDescriptor takes the id before the name, the reverse of the parameter order here.
ToolDescriptor descriptor(std::string name, std::string tool_id, std::string description, Json parameters) {
  return ToolDescriptor{std::move(tool_id), std::move(name), std::move(description),
                        tavo_ai::types::sorted_json(parameters), "document", ToolAccess::ReadOnly, ToolSource::Native};
}

std::expected<std::string, NativeToolError> resolve_document_path(const tavo_ai::types::EditorContext& ctx,
                                                                  const Json& args) {
  TAVO_TRY(std::optional<std::string> p, support::string_arg(args, "path"));
  // An empty path counts as omitted, so it too falls back to the active file.
  if (p && !p->empty()) return *p;
  TAVO_TRY(std::optional<std::string> active, support::active_file(ctx));
  if (active) return *active;
  return support::invalid("No path specified");
}

bool is_indexed_tag_key(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return false;
  key.remove_prefix(prefix.size());
  // The minimum of three characters keeps front() and back() valid and demands at least one digit:
  // "tags[0]" passes with prefix "tags", while "tags[]" and plain "tags" do not.
  if (key.size() < 3 || key.front() != '[' || key.back() != ']') return false;
  return std::all_of(key.begin() + 1, key.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

ToolDescriptor GetOutlineTool::descriptor() const {
  return document_tools::descriptor(
      "get_outline", "builtin.get_outline",
      "Extract the heading structure of a markdown document. Returns a hierarchical outline.", path_schema("get_outline"));
}

std::expected<NativeToolResult, NativeToolError> GetOutlineTool::call(const NativeToolContext& ctx,
                                                                      Json arguments) const {
  TAVO_TRY(Document d, read_document(ctx, arguments));
  Json outline = Json::array();
  for (const auto& s : d.doc.sections) {
    // Sections without a heading have no outline entry; the check also keeps back() below off an
    // empty path.
    if (s.level == 0 || s.heading_path.empty()) continue;
    std::string crumb;
    for (size_t i = 0; i < s.heading_path.size(); ++i) {
      // The heading path {"Plan", "Goals"} becomes "Plan > Goals", with "Goals" as the entry's
      // text.
      if (i) crumb += " > ";
      crumb += s.heading_path[i];
    }
    outline.push_back({{"level", static_cast<unsigned>(s.level)}, {"text", s.heading_path.back()}, {"breadcrumb", crumb}});
  }
  Json payload = {{"path", d.path}, {"outline", std::move(outline)}};
  return NativeToolResult{payload.dump(2), std::nullopt, std::nullopt};
}

ToolDescriptor GetTagsTool::descriptor() const {
  return document_tools::descriptor("get_tags", "builtin.get_tags",
                                    "Extract tags from a markdown document. Currently reads YAML frontmatter tags.",
                                    path_schema("get_tags"));
}

std::expected<NativeToolResult, NativeToolError> GetTagsTool::call(const NativeToolContext& ctx, Json arguments) const {
  TAVO_TRY(Document d, read_document(ctx, arguments));
  std::vector<std::string> tags;
  for (const auto& e : d.doc.frontmatter) {
    // Accepts a single value under "tags" or "tag" as well as list items under keys such as
    // "tags[0]".
    if (e.key != "tags" && e.key != "tag" && !is_indexed_tag_key(e.key, "tags") && !is_indexed_tag_key(e.key, "tag"))
      continue;
    const std::string_view v = support::trim_unicode(e.value);
    if (!v.empty()) tags.emplace_back(v);
  }
  // unique removes only neighbouring duplicates, so the sort must come first. "b", "a", "b"
  // becomes "a", "b"; the order in the note is lost, and "Work" and "work" stay separate.
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  // The inlineTags key is present but its array is always empty.
  Json payload = {{"path", d.path}, {"frontmatterTags", tags}, {"inlineTags", Json::array()}};
  return NativeToolResult{payload.dump(2), std::nullopt, std::nullopt};
}

}  // namespace tavo::ai_tools::document_tools

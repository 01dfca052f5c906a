#pragma once
// Wikilink resolution for the index: the library's pure rules under this module's names, and the
// resolution on demand against the documents indexed at the moment of the call.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "search/models.hpp"
#include "tavo_indexer/wikilink.hpp"

namespace tavo::search::wikilink {

using tavo_indexer::wikilink::basename_from_normalized;
using tavo_indexer::wikilink::DocIdentity;
using tavo_indexer::wikilink::DocIndex;
using tavo_indexer::wikilink::folder_distance_between;
using tavo_indexer::wikilink::folder_label;
using tavo_indexer::wikilink::LinkResolution;
using tavo_indexer::wikilink::normalize_link_target;
using tavo_indexer::wikilink::resolve_wikilink;
using tavo_indexer::wikilink::strip_ascii_suffix;
using tavo_indexer::wikilink::strip_markdown_extension;
using tavo_indexer::wikilink::to_doc_identity;

// Opens its own connection to `db_path`, loads every document identity and resolves `raw_target`
// from `source_doc_id` (both as given). Writes nothing.
std::expected<ResolveWikilinkResult, std::string> resolve_in_database(const std::filesystem::path& db_path,
                                                                      std::string_view source_doc_id,
                                                                      std::string_view raw_target);

}  // namespace tavo::search::wikilink

#include "search/wikilink.hpp"

#include "search/db.hpp"

namespace tavo::search::wikilink {

std::expected<ResolveWikilinkResult, std::string> resolve_in_database(const std::filesystem::path& db_path,
                                                                      std::string_view source_doc_id,
                                                                      std::string_view raw_target) {
  auto conn = db::open_read_connection(db_path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto identities = db::load_doc_identities(*conn);
  if (!identities) return std::unexpected(std::move(identities.error()));
  const DocIndex index(*identities);
  LinkResolution r = resolve_wikilink(source_doc_id, raw_target, index);
  ResolveWikilinkResult out;
  if (r.resolution_kind == "exact" || r.resolution_kind == "basename") out.resolved_path = r.resolved_doc_id;
  out.resolution_kind = std::move(r.resolution_kind);
  return out;
}

}  // namespace tavo::search::wikilink

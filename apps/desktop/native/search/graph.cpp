// The link graph snapshot: documents as nodes, stored resolved links between them as edges.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "search/db.hpp"
#include "search/mod.hpp"
#include "search/wikilink.hpp"

namespace tavo::search {

namespace {

// The doc id's file name without ".markdown", or else ".md" (ASCII case folded).
std::string node_name(std::string_view doc_id) {
  const size_t slash = doc_id.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? doc_id : doc_id.substr(slash + 1);
  return wikilink::strip_markdown_extension(file);
}

}  // namespace

std::expected<GraphSnapshot, std::string> SearchState::get_graph_snapshot() const {
  GraphSnapshot g;
  auto snap = runtime_snapshot();
  if (!snap) return g;
  auto conn = db::open_read_connection(snap->db_path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto identities = db::load_doc_identities(*conn);
  if (!identities) return std::unexpected(std::move(identities.error()));
  auto rows = db::load_wikilink_rows(*conn);
  if (!rows) return std::unexpected(std::move(rows.error()));

  std::unordered_map<int64_t, const std::string*> by_uid;
  for (const auto& d : *identities) by_uid.emplace(d.note_uid, &d.doc_id);

  std::set<std::pair<std::string, std::string>> pairs;
  std::map<std::string, std::set<std::string>> adjacent;
  for (const auto& r : *rows) {
    if (r.resolution_kind == "ambiguous") {
      ++g.ambiguous_count;
      continue;
    }
    if (!r.resolved_target_uid) {
      ++g.unresolved_count;
      continue;
    }
    // Both ends must be current documents: a link whose source is gone no longer exists.
    auto source = by_uid.find(r.source_note_uid);
    auto target = by_uid.find(*r.resolved_target_uid);
    if (source == by_uid.end() || target == by_uid.end()) continue;
    const std::string& from = *source->second;
    const std::string& to = *target->second;
    if (from == to) continue;
    if (pairs.emplace(from, to).second) {
      adjacent[from].insert(to);
      adjacent[to].insert(from);
    }
  }

  std::vector<std::string> folders;
  for (const auto& d : *identities) folders.push_back(wikilink::folder_label(d.doc_id));
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());

  for (const auto& d : *identities) {
    GraphNodeDto n;
    n.id = d.doc_id;
    n.name = node_name(d.doc_id);
    n.file_path = d.doc_id;
    n.folder = wikilink::folder_label(d.doc_id);
    n.cluster_index = static_cast<uint64_t>(std::lower_bound(folders.begin(), folders.end(), n.folder) - folders.begin());
    auto it = adjacent.find(d.doc_id);
    n.link_count = it == adjacent.end() ? 0 : it->second.size();
    n.is_orphan = n.link_count == 0;
    g.nodes.push_back(std::move(n));
  }
  std::stable_sort(g.nodes.begin(), g.nodes.end(),
                   [](const GraphNodeDto& a, const GraphNodeDto& b) { return a.file_path < b.file_path; });
  for (const auto& [from, to] : pairs) g.links.push_back({from, to});

  std::map<std::string, std::vector<std::string>> members;
  for (const auto& d : *identities) {
    auto it = adjacent.find(d.doc_id);
    members[d.doc_id] = it == adjacent.end() ? std::vector<std::string>{}
                                             : std::vector<std::string>(it->second.begin(), it->second.end());
  }
  g.adjacency.assign(members.begin(), members.end());
  return g;
}

}  // namespace tavo::search

// The link graph snapshot: documents as nodes, stored resolved links between them as edges.
// Documents are numbered in the order they are loaded (ascending doc id, byte order), so sorting
// links packed as (source << 32 | target) orders them by source, then target.
#include <algorithm>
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

uint64_t pack(uint32_t a, uint32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }
uint32_t high(uint64_t k) { return static_cast<uint32_t>(k >> 32); }
uint32_t low(uint64_t k) { return static_cast<uint32_t>(k); }

void sort_unique(std::vector<uint64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::expected<GraphSnapshot, std::string> SearchState::get_graph_snapshot() const {
  GraphSnapshot g;
  auto snap = runtime_snapshot();
  if (!snap) return g;
  auto conn = db::open_read_connection(snap->db_path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto identities = db::load_doc_uids(*conn);
  if (!identities) return std::unexpected(std::move(identities.error()));
  auto rows = db::load_link_ends(*conn);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const auto& docs = *identities;

  std::unordered_map<int64_t, uint32_t> index_of;
  index_of.reserve(docs.size());
  for (uint32_t i = 0; i < docs.size(); ++i) index_of.emplace(docs[i].first, i);

  std::vector<uint64_t> links;
  links.reserve(rows->size());
  for (const auto& r : *rows) {
    if (r.ambiguous) {
      ++g.ambiguous_count;
      continue;
    }
    if (!r.resolved_target_uid) {
      ++g.unresolved_count;
      continue;
    }
    // Both ends must be current documents: a link whose source is gone no longer exists.
    auto source = index_of.find(r.source_note_uid);
    auto target = index_of.find(*r.resolved_target_uid);
    if (source == index_of.end() || target == index_of.end() || source->second == target->second) continue;
    links.push_back(pack(source->second, target->second));
  }
  sort_unique(links);

  // Both directions of every link, so each node's neighbours come out ascending and distinct.
  std::vector<uint64_t> adjacent;
  adjacent.reserve(links.size() * 2);
  for (uint64_t k : links) {
    adjacent.push_back(k);
    adjacent.push_back(pack(low(k), high(k)));
  }
  sort_unique(adjacent);

  std::vector<std::string> labels;
  labels.reserve(docs.size());
  for (const auto& d : docs) labels.push_back(wikilink::folder_label(d.second));
  std::vector<std::string> folders = labels;
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());

  g.nodes.reserve(docs.size());
  g.adjacency.reserve(docs.size());
  size_t a = 0;
  for (uint32_t i = 0; i < docs.size(); ++i) {
    std::vector<std::string> linked;
    for (; a < adjacent.size() && high(adjacent[a]) == i; ++a) linked.push_back(docs[low(adjacent[a])].second);
    GraphNodeDto n;
    n.id = docs[i].second;
    n.name = node_name(docs[i].second);
    n.file_path = docs[i].second;
    n.cluster_index =
        static_cast<uint64_t>(std::lower_bound(folders.begin(), folders.end(), labels[i]) - folders.begin());
    n.folder = std::move(labels[i]);
    n.link_count = linked.size();
    n.is_orphan = linked.empty();
    g.nodes.push_back(std::move(n));
    g.adjacency.emplace_back(docs[i].second, std::move(linked));
  }
  g.links.reserve(links.size());
  for (uint64_t k : links) g.links.push_back({docs[high(k)].second, docs[low(k)].second});
  return g;
}

}  // namespace tavo::search

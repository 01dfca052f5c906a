/*
 * Writes the index's records as JSON objects with fixed camelCase keys, and reads back the two
 * that arrive as JSON, the configuration and the advanced query. The writers start from an empty
 * object and add keys in a set order, which shows in the dumped text. The readers stop at the
 * first problem and return its reason, so a caller gets either a complete record or an error text.
 * The graph is built by graph_json, which empties the snapshot it is handed, and the copying
 * to_json is a wrapper around it. The objects a runtime shares with its writer are also created
 * here.
 */
#include "search/models.hpp"

#include <nlohmann/json.hpp>

#include "platform/args.hpp"
#include "vault/paths.hpp"
#include "vault/services.hpp"

namespace tavo::search {

// The two texts must stay the ones read_indexer_config accepts, or a configuration written by
// to_json could not be read back.
std::string_view to_string(IndexerStorageLocation location) {
  return location == IndexerStorageLocation::VaultLocal ? "vault-local" : "app-global";
}

void to_json(Json& j, const IndexerConfig& c) {
  j = Json::object();
  j["storageLocation"] = to_string(c.storage_location);
  j["incrementalUpdates"] = c.incremental_updates;
  j["reindexOnVaultOpen"] = c.reindex_on_vault_open;
  j["resolutionPolicy"] = c.resolution_policy;
}

namespace {

// Both readers check that obj is an object before calling this, so an absent key is reported as a
// missing field and a present one of the wrong type with the decoder's own error.
template <class T>
std::expected<T, std::string> required(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(platform::missing_field(key));
  return platform::Decode<T>::from(*it);
}

}  // namespace

// Keys are checked in a fixed order and the first failure is returned:
// {"incrementalUpdates":"yes"} reports the wrong type of that key, not the two keys missing after
// it.
std::expected<IndexerConfig, std::string> read_indexer_config(const Json& v) {
  if (!v.is_object()) return std::unexpected(platform::invalid_type(v, "struct IndexerConfig"));
  IndexerConfig c;
  // An absent key leaves the record's AppGlobal default. A key that is present must be one of the
  // two texts, so null is refused too.
  if (auto it = v.find("storageLocation"); it != v.end()) {
    if (!it->is_string()) return std::unexpected(platform::invalid_type(*it, "string or map"));
    const auto& s = it->get_ref<const std::string&>();
    if (s == "app-global") c.storage_location = IndexerStorageLocation::AppGlobal;
    else if (s == "vault-local") c.storage_location = IndexerStorageLocation::VaultLocal;
    else return std::unexpected(platform::unknown_variant(s, {"app-global", "vault-local"}));
  }
  auto incremental = required<bool>(v, "incrementalUpdates");
  if (!incremental) return std::unexpected(incremental.error());
  auto reindex = required<bool>(v, "reindexOnVaultOpen");
  if (!reindex) return std::unexpected(reindex.error());
  auto policy = required<std::string>(v, "resolutionPolicy");
  if (!policy) return std::unexpected(policy.error());
  c.incremental_updates = *incremental;
  c.reindex_on_vault_open = *reindex;
  c.resolution_policy = std::move(*policy);
  return c;
}

void to_json(Json& j, const IndexerStatus& s) {
  j = Json::object();
  j["state"] = s.state;
  j["totalDocs"] = s.total_docs;
  j["indexedDocs"] = s.indexed_docs;
  // The key is written even without a value, as null, whereas "error" below is dropped when unset.
  j["lastIndexedAt"] = s.last_indexed_at ? Json(*s.last_indexed_at) : Json(nullptr);
  j["resolvedLinks"] = s.resolved_links;
  j["unresolvedLinks"] = s.unresolved_links;
  j["ambiguousLinks"] = s.ambiguous_links;
  if (s.error) j["error"] = *s.error;
}

void to_json(Json& j, const IndexerDebugStatus& s) {
  j = Json::object();
  // Tests whether the optional holds a value, not the value itself, so a held false or 0 is still
  // written.
  auto opt = [&j](const char* key, const auto& value) {
    if (value) j[key] = *value;
  };
  j["runtimeActive"] = s.runtime_active;
  opt("dbPath", s.db_path);
  opt("lastJobKind", s.last_job_kind);
  opt("lastJobPath", s.last_job_path);
  opt("lastJobSource", s.last_job_source);
  opt("lastRebuildReason", s.last_rebuild_reason);
  opt("queuedRebuildReason", s.queued_rebuild_reason);
  j["coalescedRebuildCount"] = s.coalesced_rebuild_count;
  j["coalescedIndexCount"] = s.coalesced_index_count;
  j["rebuildQueued"] = s.rebuild_queued;
  j["rebuildRunning"] = s.rebuild_running;
  j["rebuildRerun"] = s.rebuild_rerun;
  opt("lastWatcherEventKind", s.last_watcher_event_kind);
  opt("lastWatcherEventPath", s.last_watcher_event_path);
  opt("lastWatcherEventSource", s.last_watcher_event_source);
  opt("lastWatcherEventSkipped", s.last_watcher_event_skipped);
  opt("lastWatcherEventAt", s.last_watcher_event_at);
}

// Each call makes five new objects, so two runtimes never share a lock or a pending set.
RuntimeShared RuntimeShared::create(const IndexerConfig& config) {
  RuntimeShared s{
      std::make_shared<Locked<std::unordered_set<std::string>>>(),
      std::make_shared<Locked<IndexerStatus>>(),
      std::make_shared<Locked<IndexerDebugStatus>>(),
      std::make_shared<Locked<RebuildFlags>>(),
      std::make_shared<Locked<IndexerConfig>>(),
  };
  // Set without taking the mutex, because no other thread can hold these pointers before the
  // function returns.
  s.config->value = config;
  return s;
}

// This helper and the next forward to the vault's versions, so the index and the vault treat a
// path by the same rule.
bool is_markdown_path(std::string_view path) { return vault::is_markdown_path(path); }

std::string to_relative_path(std::string_view root, std::string_view path) {
  return vault::to_relative_path(root, path);
}

void to_json(Json& j, const SimpleSearchHit& h) {
  j = Json::object();
  j["docId"] = h.doc_id;
  if (h.title) j["title"] = *h.title;
  j["sectionPath"] = h.section_path;
  j["sectionOrdinal"] = h.section_ordinal;
  j["snippet"] = h.snippet;
  j["kind"] = h.kind;
  j["score"] = h.score;
}

void to_json(Json& j, const SimpleSearchResult& r) {
  j = Json::object();
  j["query"] = r.query;
  // Counts the items in this result, so a list cut to a limit reports the cut length and not the
  // number of matches in the index.
  j["total"] = r.items.size();
  Json items = Json::array();
  for (const auto& h : r.items) items.push_back(h);
  j["items"] = std::move(items);
}

std::expected<AdvancedQueryRequest, std::string> read_advanced_query_request(const Json& v) {
  if (!v.is_object()) return std::unexpected(platform::invalid_type(v, "struct AdvancedQueryRequest"));
  AdvancedQueryRequest r;
  auto query = required<std::string>(v, "query");
  if (!query) return std::unexpected(query.error());
  auto cs = required<bool>(v, "caseSensitive");
  if (!cs) return std::unexpected(cs.error());
  r.query = std::move(*query);
  r.case_sensitive = *cs;
  // An explicit null decodes to an empty optional and so means the same as an absent key;
  // query_advanced then applies its default.
  if (auto it = v.find("maxResults"); it != v.end()) {
    auto max = platform::Decode<std::optional<uint64_t>>::from(*it);
    if (!max) return std::unexpected(max.error());
    r.max_results = *max;
  }
  return r;
}

void to_json(Json& j, const ResolveWikilinkResult& r) {
  j = Json::object();
  j["resolvedPath"] = r.resolved_path ? Json(*r.resolved_path) : Json(nullptr);
  j["resolutionKind"] = r.resolution_kind;
}

namespace {

// Appends a member the caller knows is new, without the key search of operator[] (linear in an
// insertion-ordered object, so quadratic over thousands of members).
void append_member(Json& object, std::string key, Json value) {
  // The ordered object is a vector of pairs underneath, and the cast reaches that vector's plain
  // emplace_back. A key already present would end up in the object twice.
  auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  members.emplace_back(std::move(key), std::move(value));
}

}  // namespace

// Consumes g: its texts are moved into the tree, so only the numbers and flags in it keep their
// meaning afterwards.
Json graph_json(GraphSnapshot&& g) {
  Json j = Json::object();
  // The reserve counts match the members appended below. The keys inside the pairs are const, so a
  // vector that had to grow would copy them instead of moving them.
  j.get_ref<Json::object_t&>().reserve(5);
  Json nodes = Json::array();
  nodes.get_ref<Json::array_t&>().reserve(g.nodes.size());
  for (auto& n : g.nodes) {
    Json o = Json::object();
    o.get_ref<Json::object_t&>().reserve(7);
    append_member(o, "id", std::move(n.id));
    append_member(o, "name", std::move(n.name));
    append_member(o, "filePath", std::move(n.file_path));
    append_member(o, "folder", std::move(n.folder));
    append_member(o, "clusterIndex", n.cluster_index);
    append_member(o, "linkCount", n.link_count);
    append_member(o, "isOrphan", n.is_orphan);
    nodes.push_back(std::move(o));
  }
  Json links = Json::array();
  links.get_ref<Json::array_t&>().reserve(g.links.size());
  for (auto& l : g.links) {
    Json o = Json::object();
    o.get_ref<Json::object_t&>().reserve(2);
    append_member(o, "source", std::move(l.source));
    append_member(o, "target", std::move(l.target));
    links.push_back(std::move(o));
  }
  Json adjacency = Json::object();
  adjacency.get_ref<Json::object_t&>().reserve(g.adjacency.size());
  // Here the ids themselves become keys. Since append_member does not look for duplicates,
  // g.adjacency must list each id once.
  for (auto& [id, linked] : g.adjacency) {
    Json values = Json::array();
    auto& array = values.get_ref<Json::array_t&>();
    array.reserve(linked.size());
    for (auto& v : linked) array.emplace_back(std::move(v));
    append_member(adjacency, std::move(id), std::move(values));
  }
  append_member(j, "nodes", std::move(nodes));
  append_member(j, "links", std::move(links));
  append_member(j, "adjacencyMap", std::move(adjacency));
  append_member(j, "unresolvedCount", g.unresolved_count);
  append_member(j, "ambiguousCount", g.ambiguous_count);
  return j;
}

// Copies the whole snapshot so that graph_json can empty the copy and leave g intact. A caller
// that owns its snapshot saves the copy by calling graph_json directly.
void to_json(Json& j, const GraphSnapshot& g) { j = graph_json(GraphSnapshot(g)); }

}  // namespace tavo::search

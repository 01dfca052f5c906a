// The link graph snapshot: documents as nodes, stored resolved links between them as edges.
// Documents are numbered in the order they are loaded (ascending doc id, byte order), so sorting
// links packed as (source << 32 | target) orders them by source, then target. The record and the
// command's JSON text are both written from those numbers.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/json_text.hpp"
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

// The snapshot by document number: every doc id back to back in one text, the links and both
// directions of each as packed pairs of numbers.
struct GraphRows {
  std::string ids;
  std::vector<uint32_t> id_ends;     // doc i's id is ids[id_ends[i-1] (0 for the first), id_ends[i])
  std::vector<std::string> folders;  // distinct folder labels, ascending
  std::vector<uint32_t> cluster;     // doc i's label is folders[cluster[i]]
  std::vector<uint64_t> links;       // ascending, distinct
  std::vector<uint64_t> adjacent;    // both directions of every link, ascending, distinct
  uint64_t unresolved = 0;
  uint64_t ambiguous = 0;

  size_t size() const { return id_ends.size(); }
  std::string_view id(uint32_t i) const {
    const uint32_t begin = i == 0 ? 0 : id_ends[i - 1];
    return std::string_view(ids).substr(begin, id_ends[i] - begin);
  }
};

std::expected<GraphRows, std::string> read_rows(const db::Connection& conn) {
  GraphRows g;
  std::vector<std::pair<int64_t, uint32_t>> by_uid;  // (note uid, doc number), sorted by uid
  auto docs = db::for_each_doc_uid(conn, [&](int64_t uid, std::string_view id) {
    by_uid.emplace_back(uid, static_cast<uint32_t>(g.id_ends.size()));
    g.ids += id;
    g.id_ends.push_back(static_cast<uint32_t>(g.ids.size()));
  });
  if (!docs) return std::unexpected(std::move(docs.error()));
  std::sort(by_uid.begin(), by_uid.end());
  // Uids are handed out in sequence, so a table indexed by uid is usually small; sparse or
  // negative uids are looked up in the sorted list instead.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> table;
  if (!by_uid.empty() && by_uid.front().first >= 0 && by_uid.back().first < 4 * static_cast<int64_t>(by_uid.size()) + 1024) {
    table.assign(static_cast<size_t>(by_uid.back().first) + 1, kNone);
    for (const auto& [uid, number] : by_uid) table[static_cast<size_t>(uid)] = number;
  }
  auto number_of = [&](int64_t uid) -> std::optional<uint32_t> {
    if (!table.empty()) {
      if (uid < 0 || static_cast<uint64_t>(uid) >= table.size() || table[static_cast<size_t>(uid)] == kNone)
        return std::nullopt;
      return table[static_cast<size_t>(uid)];
    }
    auto it = std::lower_bound(by_uid.begin(), by_uid.end(), std::pair<int64_t, uint32_t>(uid, 0));
    if (it == by_uid.end() || it->first != uid) return std::nullopt;
    return it->second;
  };

  auto refs = db::for_each_link_end(conn, [&](const db::LinkEnds& r) {
    if (r.ambiguous) {
      ++g.ambiguous;
      return;
    }
    if (!r.resolved_target_uid) {
      ++g.unresolved;
      return;
    }
    // Both ends must be current documents: a link whose source is gone no longer exists.
    const auto source = number_of(r.source_note_uid);
    const auto target = number_of(*r.resolved_target_uid);
    if (!source || !target || *source == *target) return;
    g.links.push_back(pack(*source, *target));
  });
  if (!refs) return std::unexpected(std::move(refs.error()));
  sort_unique(g.links);

  // Both directions of every link, so each node's neighbours come out ascending and distinct.
  g.adjacent.reserve(g.links.size() * 2);
  for (uint64_t k : g.links) {
    g.adjacent.push_back(k);
    g.adjacent.push_back(pack(low(k), high(k)));
  }
  sort_unique(g.adjacent);

  std::vector<std::string> labels;
  labels.reserve(g.size());
  for (uint32_t i = 0; i < g.size(); ++i) labels.push_back(wikilink::folder_label(g.id(i)));
  g.folders = labels;
  std::sort(g.folders.begin(), g.folders.end());
  g.folders.erase(std::unique(g.folders.begin(), g.folders.end()), g.folders.end());
  g.cluster.reserve(g.size());
  for (const auto& label : labels)
    g.cluster.push_back(
        static_cast<uint32_t>(std::lower_bound(g.folders.begin(), g.folders.end(), label) - g.folders.begin()));
  return g;
}

// One read transaction around both loads, so that the documents and the links come from the
// same committed state. Without it (BEGIN refused) each load reads on its own, as the skipping
// of links to unknown uids allows.
class ReadTransaction {
 public:
  explicit ReadTransaction(const db::Connection& c) : c_(c), open_(static_cast<bool>(c.exec("BEGIN", "begin"))) {}
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction() {
    if (open_ && sqlite3_get_autocommit(c_.get()) == 0) (void)c_.exec("ROLLBACK", "rollback");
  }
  bool open() const { return open_; }

 private:
  const db::Connection& c_;
  bool open_;
};

// The connection's count of commits made by other connections, read inside a transaction (which
// fixes the state the loads see); none when it cannot be read.
std::optional<int64_t> data_version(const db::Connection& c) {
  auto s = db::Statement::prepare(c, "PRAGMA data_version", "data version");
  if (!s) return std::nullopt;
  auto row = s->step("data version");
  if (!row || !*row) return std::nullopt;
  auto v = s->int_at(0, "data version");
  if (!v) return std::nullopt;
  return *v;
}

// Reads on a connection of the runtime's reader pool, kept open (with its mapping of the file)
// from one call to the next.
std::expected<GraphRows, std::string> load_rows(const RuntimeSnapshot& snap) {
  auto lease = snap.readers->take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  ReadTransaction tx(**lease);
  return read_rows(**lease);
}

// Each node's neighbours: adjacent[begin[i], begin[i + 1]).
std::vector<size_t> neighbour_starts(const GraphRows& g) {
  std::vector<size_t> begin(g.size() + 1, g.adjacent.size());
  size_t a = 0;
  for (uint32_t i = 0; i < g.size(); ++i) {
    begin[i] = a;
    while (a < g.adjacent.size() && high(g.adjacent[a]) == i) ++a;
  }
  return begin;
}

GraphSnapshot to_snapshot(const GraphRows& g) {
  GraphSnapshot out;
  const auto begin = neighbour_starts(g);
  out.nodes.reserve(g.size());
  out.adjacency.reserve(g.size());
  for (uint32_t i = 0; i < g.size(); ++i) {
    std::vector<std::string> linked;
    linked.reserve(begin[i + 1] - begin[i]);
    for (size_t a = begin[i]; a < begin[i + 1]; ++a) linked.emplace_back(g.id(low(g.adjacent[a])));
    GraphNodeDto n;
    n.id = std::string(g.id(i));
    n.name = node_name(n.id);
    n.file_path = n.id;
    n.folder = g.folders[g.cluster[i]];
    n.cluster_index = g.cluster[i];
    n.link_count = linked.size();
    n.is_orphan = linked.empty();
    out.nodes.push_back(std::move(n));
    out.adjacency.emplace_back(std::string(g.id(i)), std::move(linked));
  }
  out.links.reserve(g.links.size());
  for (uint64_t k : g.links) out.links.push_back({std::string(g.id(high(k))), std::string(g.id(low(k)))});
  out.unresolved_count = g.unresolved;
  out.ambiguous_count = g.ambiguous;
  return out;
}

// Strings already written as JSON strings, back to back: piece i is text[end[i-1], end[i]).
struct QuotedPieces {
  std::vector<uint8_t> text;
  std::vector<size_t> end;

  void add(std::string_view s) {
    append_json_string(text, s);
    end.push_back(text.size());
  }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : end[i - 1];
    return std::string_view(reinterpret_cast<const char*>(text.data()) + begin, end[i] - begin);
  }
};

// Adds up what the writer below writes, without writing it.
struct SizeSink {
  size_t n = 0;
  void raw(std::string_view s) { n += s.size(); }
  void number(uint64_t v) {
    char buf[24];
    n += static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
  }
};

// Writes into room sized by SizeSink over the same calls.
struct WriteSink {
  uint8_t* at;
  void raw(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
  void number(uint64_t v) {
    char* p = reinterpret_cast<char*>(at);
    at = reinterpret_cast<uint8_t*>(std::to_chars(p, p + 24, v).ptr);
  }
};

// Every string the text holds, each written as a JSON string once: doc ids, node names, folders.
struct QuotedRows {
  QuotedPieces ids, names, folders;
  explicit QuotedRows(const GraphRows& g) {
    for (uint32_t i = 0; i < g.size(); ++i) {
      ids.add(g.id(i));
      names.add(node_name(g.id(i)));
    }
    for (const auto& f : g.folders) folders.add(f);
  }
};

template <class Sink>
void write_text(Sink& out, const GraphRows& g, const QuotedRows& q, const std::vector<size_t>& begin) {
  out.raw(R"({"nodes":[)");
  for (uint32_t i = 0; i < g.size(); ++i) {
    out.raw(i == 0 ? R"({"id":)" : R"(,{"id":)");
    out.raw(q.ids[i]);
    out.raw(R"(,"name":)");
    out.raw(q.names[i]);
    out.raw(R"(,"filePath":)");
    out.raw(q.ids[i]);
    out.raw(R"(,"folder":)");
    out.raw(q.folders[g.cluster[i]]);
    out.raw(R"(,"clusterIndex":)");
    out.number(g.cluster[i]);
    out.raw(R"(,"linkCount":)");
    out.number(begin[i + 1] - begin[i]);
    out.raw(begin[i + 1] == begin[i] ? R"(,"isOrphan":true})" : R"(,"isOrphan":false})");
  }
  out.raw(R"(],"links":[)");
  for (size_t n = 0; n < g.links.size(); ++n) {
    out.raw(n == 0 ? R"({"source":)" : R"(,{"source":)");
    out.raw(q.ids[high(g.links[n])]);
    out.raw(R"(,"target":)");
    out.raw(q.ids[low(g.links[n])]);
    out.raw("}");
  }
  out.raw(R"(],"adjacencyMap":{)");
  for (uint32_t i = 0; i < g.size(); ++i) {
    if (i) out.raw(",");
    out.raw(q.ids[i]);
    out.raw(":[");
    for (size_t a = begin[i]; a < begin[i + 1]; ++a) {
      if (a != begin[i]) out.raw(",");
      out.raw(q.ids[low(g.adjacent[a])]);
    }
    out.raw("]");
  }
  out.raw(R"(},"unresolvedCount":)");
  out.number(g.unresolved);
  out.raw(R"(,"ambiguousCount":)");
  out.number(g.ambiguous);
  out.raw("}");
}

// The snapshot's JSON text: the same bytes as graph_json written compactly. Each string is
// escaped once; the text is sized exactly first and then written in one buffer.
std::vector<uint8_t> to_text(const GraphRows& g) {
  const auto begin = neighbour_starts(g);
  const QuotedRows quoted(g);
  SizeSink size;
  write_text(size, g, quoted, begin);
  std::vector<uint8_t> out(size.n);
  WriteSink at{out.data()};
  write_text(at, g, quoted, begin);
  out.resize(static_cast<size_t>(at.at - out.data()));  // the same size: both passes make the same calls
  return out;
}

}  // namespace

// The last text with the data version of `conn` it was read at. The connection is the cache's
// own: a data version is only comparable with another from the same connection, and it changes
// with every commit to the file by any other connection, in this process or another.
struct GraphTextCache {
  explicit GraphTextCache(std::filesystem::path p) : path(std::move(p)) {}
  const std::filesystem::path path;
  std::mutex mu;
  db::Connection conn;
  std::optional<int64_t> version;  // none: `text` holds nothing to serve
  // Shared with the replies that carry it: a reply still being written keeps its text when a
  // later call replaces this one.
  std::shared_ptr<const std::vector<uint8_t>> text;
};

std::shared_ptr<GraphTextCache> make_graph_text_cache(std::filesystem::path db_path) {
  return std::make_shared<GraphTextCache>(std::move(db_path));
}

size_t graph_text_cache_bytes(GraphTextCache& cache) {
  std::lock_guard lk(cache.mu);
  return cache.text ? cache.text->capacity() : 0;
}

std::expected<GraphSnapshot, std::string> SearchState::get_graph_snapshot() const {
  auto snap = runtime_snapshot();
  if (!snap) return GraphSnapshot{};
  auto rows = load_rows(*snap);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return to_snapshot(*rows);
}

std::expected<std::shared_ptr<const std::vector<uint8_t>>, std::string> SearchState::get_graph_snapshot_text() const {
  auto snap = runtime_snapshot();
  if (!snap) return std::make_shared<const std::vector<uint8_t>>(to_text(GraphRows{}));
  GraphTextCache& cache = *snap->graph_text;
  // Calls wait for each other here: a call behind one that is writing the text gets that text.
  std::lock_guard lk(cache.mu);
  if (!cache.conn) {
    auto c = db::open_read_connection(cache.path);
    if (!c) return std::unexpected(std::move(c.error()));
    (void)c->exec("PRAGMA mmap_size = 1073741824", "Failed to configure search DB");
    cache.conn = std::move(*c);
  }
  ReadTransaction tx(cache.conn);
  const std::optional<int64_t> version = tx.open() ? data_version(cache.conn) : std::nullopt;
  if (version && cache.version == version) return cache.text;
  // Replaced, never added to: one text at most is kept.
  cache.text.reset();
  cache.version.reset();
  auto rows = read_rows(cache.conn);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto text = std::make_shared<const std::vector<uint8_t>>(to_text(*rows));  // exactly the text's size
  if (!version) return text;
  cache.text = text;
  cache.version = version;
  return text;
}

}  // namespace tavo::search

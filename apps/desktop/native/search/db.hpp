#pragma once
// The search database: opening (settings, schema, index version and reset), the rows the writer
// stores and every row operation. Each failure is one message: a fixed phrase, ": " and the
// library's text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "search/wikilink.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavo::search::db {

inline constexpr std::string_view kIndexVersion = "1";

using Status = std::expected<void, std::string>;
template <class T>
using Result = std::expected<T, std::string>;

class Statement;
class StatementLease;

// One connection, used by one thread at a time. Closed on destruction.
class Connection {
 public:
  Connection();
  explicit Connection(sqlite3* db);
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();
  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  // The library's text for the last failure on this connection.
  std::string error_text() const;
  // Runs a batch of statements without parameters.
  Status exec(const char* sql, std::string_view phrase) const;
  // A statement prepared once for the life of the connection, ready to bind; it is reset when
  // the lease ends.
  Result<StatementLease> cached(std::string_view sql, std::string_view phrase) const;

 private:
  void close();
  sqlite3* db_ = nullptr;
  mutable std::map<std::string, std::unique_ptr<Statement>, std::less<>> cache_;
};

// A prepared statement with typed binding and checked column reads.
class Statement {
 public:
  static Result<Statement> prepare(const Connection& conn, std::string_view sql, std::string_view phrase);
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  void bind(int index, std::string_view text);
  void bind(int index, int64_t value);
  void bind(int index, const std::optional<std::string>& text);
  void bind(int index, std::optional<int64_t> value);
  void bind_null(int index);
  // Binds a pointer that only the module registered under `type` reads (valid until reset).
  void bind_pointer(int index, void* pointer, const char* type);

  // True with a row, false when done; the error carries `phrase`.
  Result<bool> step(std::string_view phrase);
  // Runs to completion (no rows expected).
  Status run(std::string_view phrase);
  void reset();

  // Column reads that check the storage type; errors carry `phrase`.
  // The column's text in place, valid until the next step; none when it is not text.
  std::optional<std::string_view> text_view_at(int col) const;
  Result<int64_t> int_at(int col, std::string_view phrase) const;
  Result<std::optional<int64_t>> opt_int_at(int col, std::string_view phrase) const;
  Result<std::string> text_at(int col, std::string_view phrase) const;
  Result<std::optional<std::string>> opt_text_at(int col, std::string_view phrase) const;
  Result<double> real_at(int col, std::string_view phrase) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::string type_error(int col, std::string_view expected) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class StatementLease {
 public:
  explicit StatementLease(Statement* s) : s_(s) {}
  StatementLease(StatementLease&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  StatementLease& operator=(StatementLease&&) = delete;
  ~StatementLease() {
    if (s_) s_->reset();
  }
  Statement* operator->() const { return s_; }
  Statement& operator*() const { return *s_; }

 private:
  Statement* s_;
};

struct OpenOutcome {
  Connection connection;
  bool reset = false;  // the reset script ran during this open
};

struct IndexedChunkRow {
  std::string section_path;
  std::string kind;
  std::string text;
  std::string raw_text;
  int64_t global_start = 0;
  int64_t global_end = 0;
  bool operator==(const IndexedChunkRow&) const = default;
};

struct IndexedWikilinkRow {
  std::string raw_target;
  std::string normalized_target;
  std::string target_basename;
  std::optional<std::string> alias;
  int64_t ordinal = 0;
  bool operator==(const IndexedWikilinkRow&) const = default;
};

struct IndexedDocument {
  std::optional<int64_t> note_uid;
  std::string doc_id;
  std::optional<std::string> title;
  int64_t mtime_ms = 0;
  std::string content_checksum;
  std::string meta_json;
  std::vector<IndexedChunkRow> chunks;
  std::vector<IndexedWikilinkRow> wikilinks;
};

struct StoredWikilinkRefRow {
  int64_t rowid = 0;
  int64_t source_note_uid = 0;
  std::string source_doc_id;
  std::string raw_target;
  std::optional<std::string> alias;
  std::string normalized_target;
  std::string target_basename;
  std::optional<int64_t> resolved_target_uid;
  std::string resolution_kind;
  std::optional<int64_t> folder_distance;
  int64_t ordinal = 0;
};

struct DocumentFreshness {
  int64_t mtime_ms = 0;
  std::optional<std::string> content_checksum;
};

// The fixed conditions of the link counts.
enum class ResolutionCount { Resolved, Unresolved, Ambiguous };

// A case-insensitive match of a doc id.
struct NocaseMatch {
  int64_t note_uid = 0;
  std::string doc_id;
};

// Link counts by the three fixed conditions, or their change.
struct LinkCounts {
  int64_t resolved = 0;
  int64_t unresolved = 0;
  int64_t ambiguous = 0;
  // Adds (sign 1) or takes away (sign -1) one link of that kind.
  void count(std::string_view kind, bool has_target, int64_t sign);
  LinkCounts& operator+=(const LinkCounts& o);
  bool operator==(const LinkCounts&) const = default;
};

// Opens read-write, creating the file, the schema and the version: for the state's switch and
// the writer only.
Result<OpenOutcome> open_connection_with_outcome(const std::filesystem::path& path);
Result<Connection> open_connection(const std::filesystem::path& path);
// Opens an existing index read-only for the readers: nothing is created or written, and reading
// the last committed state never waits for the writer.
Result<Connection> open_read_connection(const std::filesystem::path& path);
// Read-only connections kept open for the scans that read the whole index: their pages stay
// mapped between calls. A lease gives its connection back when it ends.
class ReaderPool {
 public:
  explicit ReaderPool(std::filesystem::path path) : path_(std::move(path)) {}
  class Lease {
   public:
    Lease(ReaderPool* pool, Connection c) : pool_(pool), conn_(std::move(c)) {}
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), conn_(std::move(o.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_) pool_->give(std::move(conn_));
    }
    const Connection& operator*() const { return conn_; }

   private:
    ReaderPool* pool_;
    Connection conn_;
  };
  Result<Lease> take();

 private:
  void give(Connection c);
  std::filesystem::path path_;
  std::mutex mu_;
  std::vector<Connection> idle_;
};

// The writer's own settings: a larger page cache and memory for temporary tables, and the
// full-text index's usual merge policy (a rebuild that stopped half-way may have left its own).
Status configure_writer(const Connection& c);

// Full-text merge policy: the automatic merge joins the segments of one level once this many
// exist. Incremental writes keep the library's default; a rebuild lets more pile up while it
// writes. Its segments must not stay spread over several levels after it: a save that fills a
// level to the library's crisis count (16) merges that whole level at once, which for a level of
// rebuild segments is most of the index (2.7 s on a 10,000-note index). So a rebuild ends with
// either of the two merges below.
inline constexpr int kDefaultAutomerge = 4;
inline constexpr int kRebuildAutomerge = 16;
Status set_fts_automerge(const Connection& c, int segments);
// Merges every segment of the full-text index into one, dropping the entries of deleted rows.
// `cancelled` is polled while it runs; when it turns true the merge stops and is rolled back,
// leaving the index as it was.
Status optimize_fts(const Connection& c, const std::function<bool()>& cancelled);
// Puts every segment of the full-text index on one level and starts merging them into one,
// writing at most `pages` pages now. The automatic merge of later writes carries a merge under way
// on before it starts another, in steps bounded by what each write adds; queries read the
// segments as they stand meanwhile. Nothing happens with fewer than two segments.
inline constexpr int kRebuildMergePages = 64;
Status start_fts_merge(const Connection& c, int pages);

Result<bool> table_exists(const Connection& c, std::string_view table);
// Whether `documents` has the column (exact name).
Result<bool> table_has_column(const Connection& c, std::string_view column);

// Inside the caller's transaction; returns the document's note uid. The links of every row
// the write replaces go with it; `links`, when given, receives the change of the link counts.
Result<int64_t> replace_document(const Connection& c, const IndexedDocument& doc, LinkCounts* links = nullptr);
// The same for several documents in order, with the chunks of all of them deleted and inserted
// by one statement each (the full-text index then writes one segment for the lot).
Result<std::vector<int64_t>> replace_documents(const Connection& c, std::span<const IndexedDocument> docs,
                                               LinkCounts* links = nullptr);
// The steps of replace_documents for writes that span several calls: begin (clears what a failed
// write left staged), stage any number of documents, then flush before the commit the chunks of
// every document staged since the begin, all of them in staging order. `absent`: the caller knows
// that no row of the database holds the id of any of these documents, so nothing is deleted for
// those without a note uid.
Status begin_staging(const Connection& c);
Result<std::vector<int64_t>> stage_documents(const Connection& c, std::span<const IndexedDocument> docs,
                                             LinkCounts* links = nullptr, bool absent = false);
Status flush_staged_chunks(const Connection& c, std::span<const IndexedDocument> docs);
// Whether the index holds no document and no chunk row.
Result<bool> index_is_empty(const Connection& c);
// The library's data version of the connection: it changes when another connection commits.
Result<int64_t> read_data_version(const Connection& c);
// Inside the caller's transaction; the removed row's note uid, or none.
Result<std::optional<int64_t>> remove_document(const Connection& c, std::string_view doc_id,
                                               LinkCounts* links = nullptr);
// Deletes link rows whose source note has no document row; returns how many went.
Result<int64_t> purge_orphan_wikilinks(const Connection& c);

Result<std::vector<StoredWikilinkRefRow>> load_wikilink_rows(const Connection& c);
// The rows selected by any of the four filters (empty filters select nothing): source note in
// `source_uids`, normalised target in `targets`, basename in `basenames`, or resolved target in
// `resolved_uids`. Served by the four link indexes.
Result<std::vector<StoredWikilinkRefRow>> load_wikilink_rows_matching(const Connection& c,
                                                                      const std::vector<int64_t>& source_uids,
                                                                      const std::vector<std::string>& targets,
                                                                      const std::vector<std::string>& basenames,
                                                                      const std::vector<int64_t>& resolved_uids);
// What the link graph needs of each stored link, handed to `row` one at a time in row order.
struct LinkEnds {
  int64_t source_note_uid = 0;
  std::optional<int64_t> resolved_target_uid;
  bool ambiguous = false;
};
Status for_each_link_end(const Connection& c, const std::function<void(const LinkEnds&)>& row);
Result<uint64_t> count_by_resolution(const Connection& c, ResolutionCount which);
Result<LinkCounts> count_links(const Connection& c);
Result<std::vector<wikilink::DocIdentity>> load_doc_identities(const Connection& c);
// The same rows without the resolver's derived forms: note uid and doc id by ascending doc id,
// handed to `row` one at a time (the text is valid during the call).
Status for_each_doc_uid(const Connection& c, const std::function<void(int64_t, std::string_view)>& row);
Result<std::vector<std::string>> list_indexed_doc_ids(const Connection& c);
Result<uint64_t> count_documents(const Connection& c);
Result<std::optional<int64_t>> find_note_uid_by_doc_id(const Connection& c, std::string_view doc_id);
// The unique row whose doc id equals `doc_id` with ASCII letters folded; none when zero or
// several rows match. Served by the folded index.
Result<std::optional<NocaseMatch>> find_note_by_doc_id_nocase(const Connection& c, std::string_view doc_id);
Result<std::optional<int64_t>> find_note_uid_by_doc_id_nocase(const Connection& c, std::string_view doc_id);
Result<std::optional<DocumentFreshness>> load_document_freshness(const Connection& c, std::string_view doc_id);
// What a rebuild compares a file with: the row's note uid, modification time and checksum.
struct StoredFreshness {
  int64_t note_uid = 0;
  int64_t mtime_ms = 0;
  std::optional<std::string> content_checksum;
};
// Every document's freshness by doc id.
Result<std::unordered_map<std::string, StoredFreshness>> load_all_document_freshness(const Connection& c);
Status update_document_freshness(const Connection& c, std::string_view doc_id, int64_t mtime_ms,
                                 std::string_view checksum);
Status update_wikilink_resolution(const Connection& c, int64_t rowid, const wikilink::LinkResolution& r);

// Writes many resolutions with one prepared statement.
class ResolutionWriter {
 public:
  static Result<ResolutionWriter> prepare(const Connection& c);
  Status write(int64_t rowid, const wikilink::LinkResolution& r);

 private:
  explicit ResolutionWriter(Statement s) : stmt_(std::move(s)) {}
  Statement stmt_;
};

// One chunk row of the advanced query's body pass.
struct BodyRow {
  std::string doc_id;
  std::optional<std::string> title;
  std::string section_path;
  std::string kind;
  std::string raw_text;
};

// Streams every chunk row (with its document's title) ordered by doc id, section path text and
// start; stops when the visitor returns false.
Status visit_advanced_body_rows(const Connection& c, const std::function<bool(BodyRow&&)>& visit);

}  // namespace tavo::search::db

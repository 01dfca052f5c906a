/*
 * Keeps the search index in an SQLite file: documents, their text chunks with a full-text index
 * over them, and the wikilinks between notes. Opening for writing configures the connection, drops
 * an index of another layout or version, creates the schema and stores the version last. A write
 * stages chunk deletes, replaces document and link rows, then flushes the chunks of the whole
 * batch; links go in unresolved and get their targets through later updates. No function here
 * begins or commits a transaction, so a caller that needs several steps to stand or fall together
 * must wrap them. Failures come back as text, a fixed phrase followed by the detail.
 */
#include "search/db.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <new>

namespace tavo::search::db {

namespace {

// Gives messages such as "Failed to open search DB: path contains a NUL byte".
std::string failure(std::string_view phrase, std::string_view detail) { return fmt::format("{}: {}", phrase, detail); }

// The write-ahead log lets readers go on while one connection writes, and the mode is stored in
// the file, so later connections find it set. With NORMAL the log is not synced at each commit: a
// power cut may lose the latest commits but does not corrupt the database.
constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA busy_timeout = 5000;";

// Every statement idempotent; the folded doc id index serves the case-insensitive lookup.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS documents (
  note_uid INTEGER PRIMARY KEY AUTOINCREMENT,
  doc_id TEXT NOT NULL UNIQUE,
  title TEXT,
  mtime_ms INTEGER NOT NULL,
  content_checksum TEXT,
  meta_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chunk_rows (
  rowid INTEGER PRIMARY KEY,
  doc_id TEXT NOT NULL,
  section_path TEXT NOT NULL,
  kind TEXT NOT NULL,
  text TEXT NOT NULL,
  raw_text TEXT NOT NULL,
  global_start INTEGER NOT NULL,
  global_end INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chunk_doc ON chunk_rows(doc_id);
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(
  doc_id UNINDEXED,
  section_path,
  kind UNINDEXED,
  text,
  content = 'chunk_rows',
  content_rowid = 'rowid',
  tokenize = 'unicode61',
  prefix = '2 3 4'
);
CREATE TRIGGER IF NOT EXISTS chunk_rows_ai AFTER INSERT ON chunk_rows BEGIN
  INSERT INTO chunks_fts(rowid, doc_id, section_path, kind, text)
  VALUES (new.rowid, new.doc_id, new.section_path, new.kind, new.text);
END;
CREATE TRIGGER IF NOT EXISTS chunk_rows_ad AFTER DELETE ON chunk_rows BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, doc_id, section_path, kind, text)
  VALUES ('delete', old.rowid, old.doc_id, old.section_path, old.kind, old.text);
END;
CREATE TRIGGER IF NOT EXISTS chunk_rows_au AFTER UPDATE ON chunk_rows BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, doc_id, section_path, kind, text)
  VALUES ('delete', old.rowid, old.doc_id, old.section_path, old.kind, old.text);
  INSERT INTO chunks_fts(rowid, doc_id, section_path, kind, text)
  VALUES (new.rowid, new.doc_id, new.section_path, new.kind, new.text);
END;
CREATE TABLE IF NOT EXISTS wikilink_refs (
  rowid INTEGER PRIMARY KEY,
  source_note_uid INTEGER NOT NULL,
  source_doc_id TEXT NOT NULL,
  raw_target TEXT NOT NULL,
  alias TEXT,
  normalized_target TEXT NOT NULL,
  target_basename TEXT NOT NULL,
  resolved_target_uid INTEGER,
  resolution_kind TEXT NOT NULL,
  folder_distance INTEGER,
  ordinal INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_wikilink_source_uid ON wikilink_refs(source_note_uid);
CREATE INDEX IF NOT EXISTS idx_wikilink_normalized_target ON wikilink_refs(normalized_target);
CREATE INDEX IF NOT EXISTS idx_wikilink_target_basename ON wikilink_refs(target_basename);
CREATE INDEX IF NOT EXISTS idx_wikilink_resolved_target_uid ON wikilink_refs(resolved_target_uid);
CREATE TABLE IF NOT EXISTS search_metadata (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_documents_doc_id_nocase ON documents(doc_id COLLATE NOCASE);
)sql";

// Drops the tables with whatever they hold; the schema batch then creates them empty. IF EXISTS
// lets it run on an index that has just some of them. SQLite forgets the AUTOINCREMENT counter
// along with `documents`, so note uids start again at 1 and must not be carried across a reset.
constexpr const char* kReset = R"sql(
DROP TRIGGER IF EXISTS chunk_rows_ai;
DROP TRIGGER IF EXISTS chunk_rows_ad;
DROP TRIGGER IF EXISTS chunk_rows_au;
DROP TABLE IF EXISTS wikilink_refs;
DROP TABLE IF EXISTS chunk_rows;
DROP TABLE IF EXISTS documents;
DROP TABLE IF EXISTS chunks_fts;
DROP TABLE IF EXISTS search_metadata;
)sql";

// Names a column's storage class for error messages; the default branch covers SQLITE_NULL.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

// Signed 64-bit decimal: one optional sign, then digits only.
std::expected<int64_t, std::string> parse_i64(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::unexpected(std::string("invalid digit found in string"));
  // The largest magnitude allowed. The negative side reaches one further: 9223372036854775808
  // against 9223372036854775807.
  uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                            : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::unexpected(std::string("invalid digit found in string"));
    const uint64_t d = uint64_t(s[i] - '0');
    // Tests v * 10 + d <= limit without computing it, as the product could overflow. For a
    // positive number with v = 922337203685477580, the digit 7 gives a bound of 922337203685477580
    // and passes, while 8 gives 922337203685477579 and is refused.
    if (v > (limit - d) / 10)
      return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                  : "number too large to fit in target type"));
    v = v * 10 + d;
  }
  // The negation is done on the unsigned value, because the magnitude of the smallest int64_t has
  // no positive int64_t to negate.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

// ---- Connection ----

Connection::Connection() = default;
Connection::Connection(sqlite3* db) : db_(db) {}
// The cached statements stay valid through the move: they refer to the sqlite3 handle, whose
// address does not change. The source is left with a null handle, which its destructor skips.
Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

// Can run more than once, since the handle is cleared at the end. If a statement outside the cache
// is still open, sqlite3_close_v2 puts off the real close until that statement is finalized.
void Connection::close() {
  cache_.clear();  // statements first
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  // Without this test a self-assignment would close the very handle it is meant to keep.
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// SQLite keeps just the latest error of a connection, so this has to be read before another call
// on the same handle. A null handle arises when sqlite3_open_v2 could not allocate one, hence the
// fixed text.
std::string Connection::error_text() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

// Runs the statements of `sql` one after another and stops at the first failure. Outside a
// transaction the earlier ones keep their effect.
Status Connection::exec(const char* sql, std::string_view phrase) const {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before it is freed, and freeing a null pointer does nothing.
    std::string text = err ? err : error_text();
    sqlite3_free(err);
    return std::unexpected(failure(phrase, text));
  }
  return {};
}

Result<StatementLease> Connection::cached(std::string_view sql, std::string_view phrase) const {
  // Statements are compiled once per SQL text and then reused; a difference in spacing alone makes
  // a second entry. Two leases of one text point at the same statement, so the first must be
  // finished before the second is taken. The cache is changed without a lock even though the
  // method is const, so a connection belongs to one thread at a time.
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    // The persistent flag tells SQLite that the statement will be kept for long, so it avoids
    // using its small pool of quick memory for it.
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(failure(phrase, error_text()));
    }
    // The key is a copy because callers pass views of temporary strings. The statement sits behind
    // a pointer, so its address holds when the map grows.
    it = cache_.emplace(std::string(sql), std::unique_ptr<Statement>(new Statement(db_, stmt))).first;
  }
  return StatementLease(it->second.get());
}

// ---- Statement ----

Result<Statement> Statement::prepare(const Connection& conn, std::string_view sql, std::string_view phrase) {
  // Compiles a statement that the caller owns, for queries that run once or whose text varies. The
  // length is passed along, so `sql` need not end in a NUL; just the first statement in it is
  // compiled.
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(failure(phrase, conn.error_text()));
  }
  return Statement(conn.get(), stmt);
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the view has to last no longer than this call.
// Parameter numbers start at 1, whereas column numbers start at 0.
void Statement::bind(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Statement::bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
// An empty optional is stored as NULL, which opt_text_at turns back into an empty optional.
void Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) bind(index, std::string_view(*text));
  else bind_null(index);
}
void Statement::bind(int index, std::optional<int64_t> value) {
  if (value) bind(index, *value);
  else bind_null(index);
}
void Statement::bind_null(int index) { sqlite3_bind_null(stmt_, index); }
// Hands a raw pointer to SQL under a type name; sqlite3_value_pointer gives it back only to a
// reader that asks for the same name. No destructor is passed, so the caller keeps ownership and
// must keep the target alive while it is bound.
void Statement::bind_pointer(int index, void* pointer, const char* type) {
  sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr);
}

// True means a row is ready and false that the statement is finished. Column values belong to the
// current row and are gone after the next step or reset.
Result<bool> Statement::step(std::string_view phrase) {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure(phrase, sqlite3_errmsg(db_)));
}

// Steps to the end and drops any rows, so a statement that also returns rows still runs
// completely.
Status Statement::run(std::string_view phrase) {
  for (;;) {
    auto r = step(phrase);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
  }
}

// sqlite3_reset alone keeps the old parameter values; clearing them means that a parameter left
// out next time reads as NULL. The return code of the reset repeats the error of the last step,
// which step has already reported.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Gives details such as "column 1 (doc_id) holds null, expected text".
std::string Statement::type_error(int col, std::string_view expected) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return fmt::format("column {} ({}) holds {}, expected {}", col, name ? name : "?",
                     type_name(sqlite3_column_type(stmt_, col)), expected);
}

// The type is checked first because sqlite3_column_int64 converts without complaint: NULL or text
// without digits would come back as 0.
Result<int64_t> Statement::int_at(int col, std::string_view phrase) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER)
    return std::unexpected(failure(phrase, type_error(col, "integer")));
  return sqlite3_column_int64(stmt_, col);
}

// NULL gives an empty optional, while another wrong type is still an error.
Result<std::optional<int64_t>> Statement::opt_int_at(int col, std::string_view phrase) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<int64_t>{};
  auto v = int_at(col, phrase);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<int64_t>(*v);
}

// The type is checked before the text is fetched, as fetching may convert the value. The length
// comes from SQLite, so text with a NUL inside is kept whole.
Result<std::string> Statement::text_at(int col, std::string_view phrase) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT)
    return std::unexpected(failure(phrase, type_error(col, "text")));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

// Gives the text without a copy. The view points into the statement and ends with the next step,
// reset or finalize. NULL and a wrong type both give nullopt; a caller that needs the reason can
// ask text_at, as for_each_doc_uid does.
std::optional<std::string_view> Statement::text_view_at(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::optional<std::string>> Statement::opt_text_at(int col, std::string_view phrase) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>{};
  auto v = text_at(col, phrase);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

// Integers are accepted too, since an SQL expression may give a whole number with integer type.
Result<double> Statement::real_at(int col, std::string_view phrase) const {
  const int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return std::unexpected(failure(phrase, type_error(col, "real")));
  return sqlite3_column_double(stmt_, col);
}

// ---- the chunk source ----
//
// "tavo_chunk_source" is a table-valued module on every read-write connection: it yields the
// chunk rows of the documents whose span is bound to its hidden `source` column, in document and
// chunk order, straight from memory. The flush inserts them with one INSERT ... SELECT, so the
// full-text index sees one statement however many documents are written.

namespace {

// Serves both as the module's name in SQL and as the type name of the bound pointer, so
// bind_pointer and chunk_filter must use this same constant.
constexpr const char* kChunkSourceType = "tavo_chunk_source";

// Borrows the documents. They must stay in place and unchanged until the statement that reads them
// has been reset.
struct ChunkSource {
  std::span<const IndexedDocument> docs;
};

// The order must match the column list declared in chunk_connect, because SQLite asks for columns
// by position.
enum ChunkColumn { kColDoc, kColSection, kColKind, kColText, kColRaw, kColStart, kColEnd, kColSource };

// One scan over the chunks. `base` has to stay the first member: SQLite hands back its address,
// which the callbacks cast to the whole cursor. After settle, either at_end holds or doc and chunk
// name an existing row.
struct ChunkCursor {
  sqlite3_vtab_cursor base{};
  const ChunkSource* source = nullptr;
  size_t doc = 0;
  size_t chunk = 0;
  int64_t rowid = 0;

  // A missing source counts as the end, so a scan without the right pointer yields no rows.
  bool at_end() const { return !source || doc >= source->docs.size(); }
  // Moves past documents without chunks.
  void settle() {
    // With documents of 2, 0 and 1 chunks, leaving the second chunk of the first document makes
    // chunk 2: the loop goes to the second document, finds it empty, and stops at the first chunk
    // of the third.
    while (!at_end() && chunk >= source->docs[doc].chunks.size()) {
      ++doc;
      chunk = 0;
    }
  }
};

int chunk_connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  // HIDDEN keeps `source` out of SELECT * while a WHERE clause can still name it, which is how the
  // documents get in.
  const int rc = sqlite3_declare_vtab(db,
                                      "CREATE TABLE x(doc_id, section_path, kind, text, raw_text, global_start, "
                                      "global_end, source HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  // Allocated with SQLite's allocator because chunk_disconnect releases it with sqlite3_free.
  auto* vtab = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (!vtab) return SQLITE_NOMEM;
  *vtab = sqlite3_vtab{};
  *out = vtab;
  return SQLITE_OK;
}

int chunk_disconnect(sqlite3_vtab* vtab) {
  sqlite3_free(vtab);
  return SQLITE_OK;
}

// Only a plan with `source = ?` is offered: without it there is nothing to read.
int chunk_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn != kColSource || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    // The constraint exists but its value is not available in this plan. SQLITE_CONSTRAINT makes
    // the planner discard the plan and try another.
    if (!c.usable) return SQLITE_CONSTRAINT;
    // Position 1 here means that the bound value arrives as argv[0] in chunk_filter.
    info->aConstraintUsage[i].argvIndex = 1;
    // SQLite must not check the equality again: chunk_column reports `source` as NULL, and a
    // comparison with NULL would drop the rows.
    info->aConstraintUsage[i].omit = 1;
    // Fixed guesses for the planner; they affect its choice of plan and not the rows returned.
    info->estimatedCost = 1;
    info->estimatedRows = 1000;
    // Rows come in rowid order.
    if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn < 0 && !info->aOrderBy[0].desc) info->orderByConsumed = 1;
    return SQLITE_OK;
  }
  return SQLITE_CONSTRAINT;
}

int chunk_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  // An exception must not travel through SQLite's C code, so a failed allocation is turned into an
  // error code.
  auto* cur = new (std::nothrow) ChunkCursor();
  if (!cur) return SQLITE_NOMEM;
  *out = &cur->base;
  return SQLITE_OK;
}

int chunk_close(sqlite3_vtab_cursor* base) {
  // Cast back to the full type that chunk_open allocated before deleting it.
  delete reinterpret_cast<ChunkCursor*>(base);
  return SQLITE_OK;
}

// Starts a scan. sqlite3_value_pointer gives null for a value that was not bound under the
// expected type name, which makes the scan empty. The first documents may have no chunks, so
// settle finds the first real row.
int chunk_filter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
  auto* cur = reinterpret_cast<ChunkCursor*>(base);
  cur->source = argc > 0 ? static_cast<const ChunkSource*>(sqlite3_value_pointer(argv[0], kChunkSourceType)) : nullptr;
  cur->doc = cur->chunk = 0;
  cur->rowid = 1;
  cur->settle();
  return SQLITE_OK;
}

// The rowid counts rows across documents and does not restart: documents with 2 and 3 chunks give
// rowids 1 to 5. That is why rowid order is also document and chunk order.
int chunk_next(sqlite3_vtab_cursor* base) {
  auto* cur = reinterpret_cast<ChunkCursor*>(base);
  ++cur->chunk;
  ++cur->rowid;
  cur->settle();
  return SQLITE_OK;
}

int chunk_eof(sqlite3_vtab_cursor* base) { return reinterpret_cast<ChunkCursor*>(base)->at_end() ? 1 : 0; }

int chunk_column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int col) {
  // SQLite asks for columns while chunk_eof is false, so both indexes are in range here.
  const auto* cur = reinterpret_cast<ChunkCursor*>(base);
  const IndexedDocument& doc = cur->source->docs[cur->doc];
  const IndexedChunkRow& row = doc.chunks[cur->chunk];
  // The rows outlive the statement that reads them.
  auto text = [&](const std::string& v) { sqlite3_result_text64(ctx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8); };
  switch (col) {
    case kColDoc: text(doc.doc_id); break;
    case kColSection: text(row.section_path); break;
    case kColKind: text(row.kind); break;
    case kColText: text(row.text); break;
    case kColRaw: text(row.raw_text); break;
    case kColStart: sqlite3_result_int64(ctx, row.global_start); break;
    case kColEnd: sqlite3_result_int64(ctx, row.global_end); break;
    // The hidden `source` column ends up here.
    default: sqlite3_result_null(ctx); break;
  }
  return SQLITE_OK;
}

int chunk_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* out) {
  *out = reinterpret_cast<ChunkCursor*>(base)->rowid;
  return SQLITE_OK;
}

// SQLite keeps a pointer to this table, so it has to live as long as the connections. The
// callbacks left null include the one for updates, which makes the table read-only.
const sqlite3_module kChunkSourceModule = [] {
  sqlite3_module m{};
  m.iVersion = 1;
  m.xCreate = nullptr;  // eponymous only: no CREATE VIRTUAL TABLE
  m.xConnect = chunk_connect;
  m.xBestIndex = chunk_best_index;
  m.xDisconnect = chunk_disconnect;
  m.xDestroy = chunk_disconnect;
  m.xOpen = chunk_open;
  m.xClose = chunk_close;
  m.xFilter = chunk_filter;
  m.xNext = chunk_next;
  m.xEof = chunk_eof;
  m.xColumn = chunk_column;
  m.xRowid = chunk_rowid;
  return m;
}();

// Modules belong to one connection, so this must run on a connection before flush_staged_chunks
// prepares its insert there.
Status register_chunk_source(const Connection& c) {
  if (sqlite3_create_module_v2(c.get(), kChunkSourceType, &kChunkSourceModule, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(failure("Failed to configure search DB", c.error_text()));
  return {};
}

}  // namespace

// ---- opening ----

namespace {

Status reset_schema(const Connection& c) { return c.exec(kReset, "Failed to reset legacy search schema"); }

// Steps 5 and 6: whether an existing index must be dropped before the schema is created.
Result<bool> needs_reset(const Connection& c) {
  // Finding one of these tables is enough to say that an index exists. A file with none of them is
  // new and has nothing to drop.
  bool any = false;
  for (const char* t : {"documents", "chunk_rows", "wikilink_refs", "chunks_fts"}) {
    auto e = table_exists(c, t);
    if (!e) return std::unexpected(std::move(e.error()));
    if (*e) {
      any = true;
      break;
    }
  }
  if (!any) return false;
  auto meta = table_exists(c, "search_metadata");
  if (!meta) return std::unexpected(std::move(meta.error()));
  // Index tables without a metadata table, or without a version row below, have an unknown layout
  // and are dropped.
  if (!*meta) return true;
  constexpr std::string_view phrase = "Failed to query index version";
  auto s = Statement::prepare(c, "SELECT value FROM search_metadata WHERE key = ?1", phrase);
  if (!s) return std::unexpected(std::move(s.error()));
  s->bind(1, std::string_view("index_version"));
  auto row = s->step(phrase);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return true;
  auto text = s->text_at(0, phrase);
  if (!text) return std::unexpected(std::move(text.error()));
  auto version = parse_i64(*text);
  // A version that is not a number is reported as an error and does not lead to a reset.
  if (!version) return std::unexpected(failure("Failed to parse stored index version", version.error()));
  // Compares numbers, so a stored "+1" or "01" also passes. The later comparison with
  // kIndexVersion is on the text itself.
  return *version != 1;
}

// The stored version text as it is, or none (also when it is not text).
Result<std::optional<std::string>> stored_index_version(const Connection& c) {
  constexpr std::string_view phrase = "Failed to query index version";
  auto s = Statement::prepare(c, "SELECT value FROM search_metadata WHERE key = ?1", phrase);
  if (!s) return std::unexpected(std::move(s.error()));
  s->bind(1, std::string_view("index_version"));
  auto row = s->step(phrase);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>{};
  auto text = s->text_view_at(0);
  if (!text) return std::optional<std::string>{};
  // Copied, because the view ends with the statement when the function returns.
  return std::optional<std::string>(std::string(*text));
}

}  // namespace

// Opens the index for writing and brings it to the current layout. The outcome's `reset` flag
// tells the caller that an earlier index was dropped and the tables are now empty. The order
// matters: the two reset checks look at what the file held before the schema batch fills in
// missing tables.
Result<OpenOutcome> open_connection_with_outcome(const std::filesystem::path& path) {
  const std::string& p = path.native();
  // SQLite takes a C string, which would end at the NUL and so name a different file.
  if (p.find('\0') != std::string::npos)
    return std::unexpected(failure("Failed to open search DB", "path contains a NUL byte"));
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
  // the same time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(p.c_str(), &raw, flags, nullptr);
  // Takes over the handle before the result is checked: SQLite normally gives one even when
  // opening fails, and it both holds the message and has to be closed.
  Connection conn(raw);
  if (rc != SQLITE_OK) return std::unexpected(failure("Failed to open search DB", conn.error_text()));
  // Waiting for locks starts before the settings batch: switching journal mode needs a lock too,
  // and another connection may be writing.
  sqlite3_busy_timeout(raw, 5000);

  if (auto r = conn.exec(kPragmas, "Failed to configure search DB"); !r) return std::unexpected(std::move(r.error()));
  if (auto r = register_chunk_source(conn); !r) return std::unexpected(std::move(r.error()));

  OpenOutcome out;
  auto docs = table_exists(conn, "documents");
  if (!docs) return std::unexpected(std::move(docs.error()));
  // A `documents` table without note_uid has an older layout in which notes had no lasting number.
  // It is dropped whatever version it claims.
  if (*docs) {
    auto has_uid = table_has_column(conn, "note_uid");
    if (!has_uid) return std::unexpected(std::move(has_uid.error()));
    if (!*has_uid) {
      if (auto r = reset_schema(conn); !r) return std::unexpected(std::move(r.error()));
      out.reset = true;
    }
  }
  // After the reset above the tables are gone, so this answers false and no second reset follows.
  auto reset = needs_reset(conn);
  if (!reset) return std::unexpected(std::move(reset.error()));
  if (*reset) {
    if (auto r = reset_schema(conn); !r) return std::unexpected(std::move(r.error()));
    out.reset = true;
  }
  if (auto r = conn.exec(kSchema, "Failed to initialize search schema"); !r) return std::unexpected(std::move(r.error()));

  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a table made without
  // content_checksum still lacks it here. Rows from before the ALTER hold NULL, which
  // load_document_freshness returns as no checksum.
  auto docs_now = table_exists(conn, "documents");
  if (!docs_now) return std::unexpected(std::move(docs_now.error()));
  if (*docs_now) {
    auto has_sum = table_has_column(conn, "content_checksum");
    if (!has_sum) return std::unexpected(std::move(has_sum.error()));
    if (!*has_sum) {
      if (auto r = conn.exec("ALTER TABLE documents ADD COLUMN content_checksum TEXT",
                             "Failed to add content_checksum column");
          !r)
        return std::unexpected(std::move(r.error()));
    }
  }

  // An index that already holds the current version is left unwritten: a write would wait for
  // the lock of a writer that is busy with a rebuild.
  auto stored = stored_index_version(conn);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored == kIndexVersion) {
    out.connection = std::move(conn);
    return out;
  }
  constexpr std::string_view phrase = "Failed to persist index version";
  // The version is written after the schema is complete. If opening stops before this point, the
  // next one finds tables without a version row and needs_reset has them rebuilt.
  auto s = Statement::prepare(conn,
                              "INSERT INTO search_metadata(key, value) VALUES (?1, ?2) "
                              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                              phrase);
  if (!s) return std::unexpected(std::move(s.error()));
  s->bind(1, std::string_view("index_version"));
  s->bind(2, kIndexVersion);
  if (auto r = s->run(phrase); !r) return std::unexpected(std::move(r.error()));
  out.connection = std::move(conn);
  return out;
}

// Opens an existing file for reading. Without the create flag a missing file is an error, and
// neither the schema nor the version is checked, so a writer must have prepared the index first.
Result<Connection> open_read_connection(const std::filesystem::path& path) {
  const std::string& p = path.native();
  if (p.find('\0') != std::string::npos)
    return std::unexpected(failure("Failed to open search DB", "path contains a NUL byte"));
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(p.c_str(), &raw, flags, nullptr);
  Connection conn(raw);
  if (rc != SQLITE_OK) return std::unexpected(failure("Failed to open search DB", conn.error_text()));
  // Readers of a write-ahead log do not wait for the writer; the timeout covers the short
  // moments in which the log itself is being set up.
  sqlite3_busy_timeout(raw, 5000);
  return conn;
}

// Hands out the connection returned last, or opens a new one if none is idle. There is no upper
// limit on connections in use; the limit applies to those kept.
Result<ReaderPool::Lease> ReaderPool::take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      Connection c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
  }
  // Opened after the lock is released, so a slow open does not hold up threads that can take an
  // idle connection. The memory mapping of up to 1 GiB set below just speeds up reads, so its
  // failure is ignored.
  auto c = open_read_connection(path_);
  if (!c) return std::unexpected(std::move(c.error()));
  (void)c->exec("PRAGMA mmap_size = 1073741824", "Failed to configure search DB");
  return Lease(this, std::move(*c));
}

// A connection that is not kept is closed when the parameter is destroyed, which happens after the
// lock is released.
void ReaderPool::give(Connection c) {
  constexpr size_t kKept = 16;  // a whole-index scan holds one per thread and one more
  // Closing also rolls back a transaction left open; a pooled connection still inside one would
  // keep showing its next user an old state.
  if (!c || sqlite3_get_autocommit(c.get()) == 0) return;  // closed, or left inside a transaction
  std::lock_guard lk(mu_);
  if (idle_.size() < kKept) idle_.push_back(std::move(c));
}

Status configure_writer(const Connection& c) {
  constexpr std::string_view phrase = "Failed to configure search DB";
  // A negative cache size is counted in KiB, so -65536 allows 64 MiB of pages.
  if (auto r = c.exec("PRAGMA cache_size = -65536; PRAGMA temp_store = MEMORY;", phrase); !r) return r;
  // Reads the table in which FTS5 keeps its settings. The setting is written only if it differs,
  // so a normal start needs no write lock for it.
  auto s = Statement::prepare(c, "SELECT v FROM chunks_fts_config WHERE k = 'automerge'", phrase);
  if (!s) return std::unexpected(std::move(s.error()));
  auto row = s->step(phrase);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return {};  // never set: the default holds
  // A value that is NULL or not an integer fails this test and is overwritten with the default.
  auto v = s->opt_int_at(0, phrase);
  if (v && *v && **v == kDefaultAutomerge) return {};
  // Ends the open read of the settings table before the same connection writes to it.
  s->reset();
  return set_fts_automerge(c, kDefaultAutomerge);
}

// FTS5 takes commands as inserts: the command goes in the column named after the table and its
// argument in `rank`. The value is stored in the database, so it also holds for later connections
// until it is set again.
Status set_fts_automerge(const Connection& c, int segments) {
  constexpr std::string_view phrase = "Failed to set full-text merge policy";
  auto s = Statement::prepare(c, "INSERT INTO chunks_fts(chunks_fts, rank) VALUES ('automerge', ?1)", phrase);
  if (!s) return std::unexpected(std::move(s.error()));
  s->bind(1, static_cast<int64_t>(segments));
  return s->run(phrase);
}

// Merges the segments of the full-text index into one, which can take long on a large index.
// SQLite calls `poll` about every 100 steps of its virtual machine; a true answer interrupts the
// statement, and the interruption comes back as an error like other failures.
Status optimize_fts(const Connection& c, const std::function<bool()>& cancelled) {
  // The progress handler also runs inside the statements the full-text module issues itself.
  const auto poll = [](void* arg) -> int { return (*static_cast<const std::function<bool()>*>(arg))() ? 1 : 0; };
  // A connection has a single progress handler, so this replaces one set before.
  sqlite3_progress_handler(c.get(), 100, poll, const_cast<std::function<bool()>*>(&cancelled));
  auto r = c.exec("INSERT INTO chunks_fts(chunks_fts) VALUES ('optimize')", "Failed to merge full-text index");
  // The handler holds the address of `cancelled`, which may not outlive this call, so it is
  // removed on success and on failure.
  sqlite3_progress_handler(c.get(), 0, nullptr, nullptr);
  return r;
}

Status start_fts_merge(const Connection& c, int pages) {
  constexpr std::string_view phrase = "Failed to merge full-text index";
  // A negative page count: every segment on one level first, and as few as two merged.
  auto s = Statement::prepare(c, "INSERT INTO chunks_fts(chunks_fts, rank) VALUES ('merge', ?1)", phrase);
  if (!s) return std::unexpected(std::move(s.error()));
  // At least one page is asked for: 500 binds -500, and 0 binds -1.
  s->bind(1, -static_cast<int64_t>(std::max(pages, 1)));
  return s->run(phrase);
}

// For callers that do not need to know whether an old index was dropped.
Result<Connection> open_connection(const std::filesystem::path& path) {
  auto r = open_connection_with_outcome(path);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->connection);
}

// Virtual tables are listed in sqlite_master as tables, so this also finds chunks_fts. The name is
// compared with its case.
Result<bool> table_exists(const Connection& c, std::string_view table) {
  constexpr std::string_view phrase = "Failed to inspect sqlite schema";
  auto s = Statement::prepare(
      c, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?1)", phrase);
  if (!s) return std::unexpected(std::move(s.error()));
  s->bind(1, table);
  auto row = s->step(phrase);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  auto v = s->int_at(0, phrase);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v != 0;
}

Result<bool> table_has_column(const Connection& c, std::string_view column) {
  auto s = Statement::prepare(c, "PRAGMA table_info(documents)", "Failed to inspect table columns");
  if (!s) return std::unexpected(std::move(s.error()));
  for (;;) {
    auto row = s->step("Failed to query table columns");
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return false;
    auto name = s->text_at(1, "Failed to read table column");
    if (!name) return std::unexpected(std::move(name.error()));
    if (*name == column) return true;
  }
}

// ---- writing and removing ----

void LinkCounts::count(std::string_view kind, bool has_target, int64_t sign) {
  // Resolved depends on the target and the other two on the kind, so the counters can overlap: an
  // ambiguous link that has a target counts in both. The sign is 1 for an added row and -1 for a
  // removed one, so a set of changes can have negative counters.
  if (has_target) resolved += sign;
  if (kind == "unresolved") unresolved += sign;
  else if (kind == "ambiguous") ambiguous += sign;
}

LinkCounts& LinkCounts::operator+=(const LinkCounts& o) {
  resolved += o.resolved;
  unresolved += o.unresolved;
  ambiguous += o.ambiguous;
  return *this;
}

namespace {

Status run_with(const Connection& c, std::string_view sql, std::string_view phrase,
                const std::function<void(Statement&)>& bind) {
  // Takes the cached statement, lets the caller bind it and runs it to the end, dropping any rows.
  auto s = c.cached(sql, phrase);
  if (!s) return std::unexpected(std::move(s.error()));
  bind(**s);
  return (*s)->run(phrase);
}

// A link delete whose statement returns (resolution_kind, resolved_target_uid IS NOT NULL) of
// each deleted row; the rows are taken off `links`.
Status delete_links(const Connection& c, std::string_view sql, std::string_view phrase, LinkCounts* links,
                    const std::function<void(Statement&)>& bind) {
  auto s = c.cached(sql, phrase);
  if (!s) return std::unexpected(std::move(s.error()));
  bind(**s);
  for (;;) {
    auto row = (*s)->step(phrase);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    // Without a counter the rows are still stepped through, so that the statement runs to its end.
    if (!links) continue;
    auto kind = (*s)->text_view_at(0);
    auto target = (*s)->int_at(1, phrase);
    if (!kind || !target) return std::unexpected(failure(phrase, "unexpected link row"));
    links->count(*kind, *target != 0, -1);
  }
}

// Appended to the link deletes. delete_links reads these columns by position: the kind as text,
// then 0 or 1 for the target.
constexpr std::string_view kReturningKind = " RETURNING resolution_kind, resolved_target_uid IS NOT NULL";

// The chunk deletes of a write are staged in a temporary table and applied by one statement,
// so that the full-text index sees one delete statement per flush.
Status ensure_staging(const Connection& c) {
  // A temporary table belongs to one connection and stays until that is closed, so later batches
  // find it already there.
  return c.exec("CREATE TEMP TABLE IF NOT EXISTS stage_chunk_delete (doc_id TEXT NOT NULL);",
                "Failed to insert chunk");
}

// An id may be staged twice; the flush uses the list with IN, where repeats make no difference.
Status stage_delete(const Connection& c, std::string_view doc_id) {
  return run_with(c, "INSERT INTO temp.stage_chunk_delete (doc_id) VALUES (?1)", "Failed to delete existing chunks",
                  [&](Statement& s) { s.bind(1, doc_id); });
}

// One document's rows in `documents` and `wikilink_refs`; its chunk deletes are staged, its chunks
// are inserted by the flush. `absent`: no row of the database holds the document's id.
Result<int64_t> write_document_rows(const Connection& c, const IndexedDocument& doc, LinkCounts* links,
                                    bool absent) {
  int64_t uid = 0;
  const std::string_view id(doc.doc_id);
  // With a known uid the note keeps its number, so links of other notes that point at it stay
  // correct even if it moved. If note 7 goes from a.md to b.md, the chunks of both paths are
  // staged for deletion, another note stored under b.md is removed with its links, and row 7 then
  // becomes b.md.
  if (doc.note_uid) {
    uid = *doc.note_uid;
    if (auto r = stage_delete(c, id); !r) return std::unexpected(std::move(r.error()));
    {
      // The note's current doc id (a note that moved to a new path).
      constexpr std::string_view phrase = "Failed to delete existing chunks";
      // Must be read before the upsert below overwrites the old path; otherwise the chunks stored
      // under it would remain.
      auto s = c.cached("SELECT doc_id FROM documents WHERE note_uid = ?1", phrase);
      if (!s) return std::unexpected(std::move(s.error()));
      (*s)->bind(1, uid);
      auto row = (*s)->step(phrase);
      if (!row) return std::unexpected(std::move(row.error()));
      if (*row) {
        auto old = (*s)->text_at(0, phrase);
        if (!old) return std::unexpected(std::move(old.error()));
        if (*old != id)
          if (auto r = stage_delete(c, *old); !r) return std::unexpected(std::move(r.error()));
      }
    }
    // The upsert handles a clash on note_uid but not on the unique doc_id, so another note's row
    // with this id has to go first. Its links go before it, because they are found through that
    // row.
    auto by_id_uid = [&](Statement& s) {
      s.bind(1, id);
      s.bind(2, uid);
    };
    // The links of another note's row that held this doc id go with that row.
    if (auto r = delete_links(c,
                              std::string("DELETE FROM wikilink_refs WHERE source_note_uid IN "
                                          "(SELECT note_uid FROM documents WHERE doc_id = ?1 AND note_uid <> ?2)") +
                                  std::string(kReturningKind),
                              "Failed to delete conflicting document row", links, by_id_uid);
        !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = run_with(c, "DELETE FROM documents WHERE doc_id = ?1 AND note_uid <> ?2",
                          "Failed to delete conflicting document row", by_id_uid);
        !r)
      return std::unexpected(std::move(r.error()));
    // The note's own links are deleted and written anew below, not compared with the new ones.
    if (auto r = delete_links(c, std::string("DELETE FROM wikilink_refs WHERE source_note_uid = ?1") + std::string(kReturningKind),
                              "Failed to delete existing wikilinks", links, [&](Statement& s) { s.bind(1, uid); });
        !r)
      return std::unexpected(std::move(r.error()));
    // Inserts the row under the given uid if it is missing and otherwise updates it in place.
    if (auto r = run_with(c,
                          "INSERT INTO documents (note_uid, doc_id, title, mtime_ms, content_checksum, meta_json) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                          "ON CONFLICT(note_uid) DO UPDATE SET doc_id = excluded.doc_id, title = excluded.title, "
                          "mtime_ms = excluded.mtime_ms, content_checksum = excluded.content_checksum, "
                          "meta_json = excluded.meta_json",
                          "Failed to upsert document",
                          [&](Statement& s) {
                            s.bind(1, uid);
                            s.bind(2, id);
                            s.bind(3, doc.title);
                            s.bind(4, doc.mtime_ms);
                            s.bind(5, std::string_view(doc.content_checksum));
                            s.bind(6, std::string_view(doc.meta_json));
                          });
        !r)
      return std::unexpected(std::move(r.error()));
  } else if (!absent) {
    // Without a uid the old row is deleted and the note gets a new number; links of other notes
    // that held the old one are not changed here. `absent` saves these lookups, but if it is
    // wrongly true the insert below fails on the unique doc_id.
    auto by_id = [&](Statement& s) { s.bind(1, id); };
    if (auto r = stage_delete(c, id); !r) return std::unexpected(std::move(r.error()));
    // The replaced row's links go with it.
    if (auto r = delete_links(c,
                              std::string("DELETE FROM wikilink_refs WHERE source_note_uid IN "
                                          "(SELECT note_uid FROM documents WHERE doc_id = ?1)") +
                                  std::string(kReturningKind),
                              "Failed to delete existing document", links, by_id);
        !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = run_with(c, "DELETE FROM documents WHERE doc_id = ?1", "Failed to delete existing document", by_id); !r)
      return std::unexpected(std::move(r.error()));
  }
  if (!doc.note_uid) {
    if (auto r = run_with(c,
                          "INSERT INTO documents (doc_id, title, mtime_ms, content_checksum, meta_json) "
                          "VALUES (?1, ?2, ?3, ?4, ?5)",
                          "Failed to insert document",
                          [&](Statement& s) {
                            s.bind(1, id);
                            s.bind(2, doc.title);
                            s.bind(3, doc.mtime_ms);
                            s.bind(4, std::string_view(doc.content_checksum));
                            s.bind(5, std::string_view(doc.meta_json));
                          });
        !r)
      return std::unexpected(std::move(r.error()));
    // note_uid is the table's rowid, so the last inserted rowid is the new uid. It has to be read
    // before the link inserts below, which change that value.
    uid = sqlite3_last_insert_rowid(c.get());
  }

  // Links are stored without a target; update_wikilink_resolution or ResolutionWriter fills it in
  // later.
  if (!doc.wikilinks.empty()) {
    constexpr std::string_view phrase = "Failed to insert wikilink ref";
    auto s = c.cached("INSERT INTO wikilink_refs (source_note_uid, source_doc_id, raw_target, alias, "
                      "normalized_target, target_basename, resolved_target_uid, resolution_kind, "
                      "folder_distance, ordinal) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, 'unresolved', NULL, ?7)",
                      phrase);
    if (!s) return std::unexpected(std::move(s.error()));
    Statement& st = **s;
    for (const auto& w : doc.wikilinks) {
      // A statement that has run must be reset before it can be bound again for the next link.
      st.reset();
      st.bind(1, uid);
      st.bind(2, id);
      st.bind(3, std::string_view(w.raw_target));
      st.bind(4, w.alias);
      st.bind(5, std::string_view(w.normalized_target));
      st.bind(6, std::string_view(w.target_basename));
      st.bind(7, w.ordinal);
      if (auto r = st.run(phrase); !r) return std::unexpected(std::move(r.error()));
    }
    // Together with the rows taken off above this gives the net change: three unresolved links
    // replaced by two leave -1.
    if (links) links->unresolved += static_cast<int64_t>(doc.wikilinks.size());
  }
  return uid;
}

}  // namespace

// Applies the staged deletes and then inserts the chunks of `docs`, which must be the documents
// staged before. The deletes come first because a rewritten document keeps its id, and the other
// order would remove the new rows. Triggers on chunk_rows carry both changes into the full-text
// index. A doc id should occur once in `docs`, since the chunks of both entries would be inserted.
Status flush_staged_chunks(const Connection& c, std::span<const IndexedDocument> docs) {
  if (auto r = run_with(c,
                        "DELETE FROM chunk_rows WHERE doc_id IN (SELECT doc_id FROM temp.stage_chunk_delete)",
                        "Failed to delete existing chunks", [](Statement&) {});
      !r)
    return r;
  const ChunkSource source{docs};
  constexpr std::string_view phrase = "Failed to insert chunk";
  // chunk_best_index reports that its rows already come in rowid order, so the ORDER BY costs no
  // sort.
  auto s = c.cached(
      "INSERT INTO chunk_rows (doc_id, section_path, kind, text, raw_text, global_start, global_end) "
      "SELECT doc_id, section_path, kind, text, raw_text, global_start, global_end "
      "FROM tavo_chunk_source WHERE source = ?1 ORDER BY rowid",
      phrase);
  if (!s) return std::unexpected(std::move(s.error()));
  (*s)->bind_pointer(1, const_cast<ChunkSource*>(&source), kChunkSourceType);
  if (auto r = (*s)->run(phrase); !r) return r;
  (*s)->reset();  // drops the pointer to `source`
  // Empties the list at once; otherwise the next flush would delete the rows just inserted.
  return c.exec("DELETE FROM temp.stage_chunk_delete;", "Failed to insert chunk");
}

// Has to run on the connection before stage_documents, whose inserts need the temporary table.
Status begin_staging(const Connection& c) {
  if (auto r = ensure_staging(c); !r) return r;
  // Leftovers of a failed write (its transaction rolled back, the temporary rows stay).
  return c.exec("DELETE FROM temp.stage_chunk_delete;", "Failed to insert chunk");
}

// Writes document and link rows and returns the uids in the order of `docs`. The chunks follow
// with flush_staged_chunks. After an error the documents already written stay until the caller
// rolls back.
Result<std::vector<int64_t>> stage_documents(const Connection& c, std::span<const IndexedDocument> docs,
                                             LinkCounts* links, bool absent) {
  std::vector<int64_t> uids;
  uids.reserve(docs.size());
  for (const auto& doc : docs) {
    auto uid = write_document_rows(c, doc, links, absent);
    if (!uid) return std::unexpected(std::move(uid.error()));
    uids.push_back(*uid);
  }
  return uids;
}

// Both tables are looked at, because chunk rows left without a document would still have to be
// deleted before their id is written again.
Result<bool> index_is_empty(const Connection& c) {
  constexpr std::string_view phrase = "Failed to query docs";
  auto s = c.cached("SELECT NOT EXISTS(SELECT 1 FROM documents) AND NOT EXISTS(SELECT 1 FROM chunk_rows)", phrase);
  if (!s) return std::unexpected(std::move(s.error()));
  auto row = (*s)->step(phrase);
  if (!row) return std::unexpected(std::move(row.error()));
  auto v = (*s)->int_at(0, phrase);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v != 0;
}

// The number changes when another connection commits to the file, but not for commits of this one.
// Values can be compared only if they come from the same connection.
Result<int64_t> read_data_version(const Connection& c) {
  constexpr std::string_view phrase = "Failed to query data version";
  auto s = c.cached("PRAGMA data_version", phrase);
  if (!s) return std::unexpected(std::move(s.error()));
  auto row = (*s)->step(phrase);
  if (!row) return std::unexpected(std::move(row.error()));
  return (*s)->int_at(0, phrase);
}

// Does the three write steps in their required order. An empty batch returns before the temporary
// table is touched.
Result<std::vector<int64_t>> replace_documents(const Connection& c, std::span<const IndexedDocument> docs,
                                               LinkCounts* links) {
  if (docs.empty()) return std::vector<int64_t>{};
  if (auto r = begin_staging(c); !r) return std::unexpected(std::move(r.error()));
  auto uids = stage_documents(c, docs, links);
  if (!uids) return uids;
  if (auto r = flush_staged_chunks(c, docs); !r) return std::unexpected(std::move(r.error()));
  return uids;
}

Result<int64_t> replace_document(const Connection& c, const IndexedDocument& doc, LinkCounts* links) {
  auto uids = replace_documents(c, std::span<const IndexedDocument>(&doc, 1), links);
  if (!uids) return std::unexpected(std::move(uids.error()));
  // One document in gives one uid out, so front is valid.
  return uids->front();
}

// Returns the uid of the removed note, or none if the id was not indexed. Links of other notes
// that point at the uid are left as they are, so the caller can use the returned value to find
// them.
Result<std::optional<int64_t>> remove_document(const Connection& c, std::string_view doc_id, LinkCounts* links) {
  std::optional<int64_t> uid;
  {
    constexpr std::string_view phrase = "Failed to load note uid";
    auto s = c.cached("SELECT note_uid FROM documents WHERE doc_id = ?1", phrase);
    if (!s) return std::unexpected(std::move(s.error()));
    (*s)->bind(1, doc_id);
    auto row = (*s)->step(phrase);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) {
      auto v = (*s)->int_at(0, phrase);
      if (!v) return std::unexpected(std::move(v.error()));
      uid = *v;
    }
  }
  // Links are found by uid, so without a document row there is nothing to look up.
  if (uid) {
    if (auto r = delete_links(c, std::string("DELETE FROM wikilink_refs WHERE source_note_uid = ?1") + std::string(kReturningKind),
                              "Failed to delete wikilink refs", links, [&](Statement& s) { s.bind(1, *uid); });
        !r)
      return std::unexpected(std::move(r.error()));
  }
  // These deletes run even if no document was found, so chunk rows left under the id are cleared
  // too.
  auto by_id = [&](Statement& s) { s.bind(1, doc_id); };
  if (auto r = run_with(c, "DELETE FROM chunk_rows WHERE doc_id = ?1", "Failed to delete chunks", by_id); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = run_with(c, "DELETE FROM documents WHERE doc_id = ?1", "Failed to delete document", by_id); !r)
    return std::unexpected(std::move(r.error()));
  return uid;
}

// Deletes links whose source note is no longer in `documents` and returns how many. The rows are
// not taken off a LinkCounts, so counts kept elsewhere need to be read again.
Result<int64_t> purge_orphan_wikilinks(const Connection& c) {
  if (auto r = c.exec("DELETE FROM wikilink_refs WHERE source_note_uid NOT IN (SELECT note_uid FROM documents)",
                      "Failed to purge orphan wikilink refs");
      !r)
    return std::unexpected(std::move(r.error()));
  // Reports the latest delete on this connection, so no other write may come between.
  return sqlite3_changes64(c.get());
}

// ---- reads ----

namespace {

// read_wikilink_rows reads these columns by number, 0 to 10, so a change of order must be made in
// both places.
constexpr std::string_view kWikilinkColumns =
    "SELECT rowid, source_note_uid, source_doc_id, raw_target, alias, normalized_target, "
    "target_basename, resolved_target_uid, resolution_kind, folder_distance, ordinal FROM wikilink_refs";

Result<std::vector<StoredWikilinkRefRow>> read_wikilink_rows(Statement& s) {
  std::vector<StoredWikilinkRefRow> out;
  constexpr std::string_view bad = "Failed to read wikilink row";
  for (;;) {
    auto row = s.step("Failed to execute wikilink row query");
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto rowid = s.int_at(0, bad);
    auto src_uid = s.int_at(1, bad);
    auto src_doc = s.text_at(2, bad);
    auto raw = s.text_at(3, bad);
    auto alias = s.opt_text_at(4, bad);
    auto norm = s.text_at(5, bad);
    auto base = s.text_at(6, bad);
    auto resolved = s.opt_int_at(7, bad);
    auto kind = s.text_at(8, bad);
    auto dist = s.opt_int_at(9, bad);
    auto ordinal = s.int_at(10, bad);
    // The columns were all read above, and the first failure in column order is the one reported.
    // The values are taken out after this check.
    for (const std::string* e : {rowid ? nullptr : &rowid.error(), src_uid ? nullptr : &src_uid.error(),
                                 src_doc ? nullptr : &src_doc.error(), raw ? nullptr : &raw.error(),
                                 alias ? nullptr : &alias.error(), norm ? nullptr : &norm.error(),
                                 base ? nullptr : &base.error(), resolved ? nullptr : &resolved.error(),
                                 kind ? nullptr : &kind.error(), dist ? nullptr : &dist.error(),
                                 ordinal ? nullptr : &ordinal.error()})
      if (e) return std::unexpected(*e);
    StoredWikilinkRefRow r;
    r.rowid = *rowid;
    r.source_note_uid = *src_uid;
    r.source_doc_id = std::move(*src_doc);
    r.raw_target = std::move(*raw);
    r.alias = std::move(*alias);
    r.normalized_target = std::move(*norm);
    r.target_basename = std::move(*base);
    r.resolved_target_uid = *resolved;
    r.resolution_kind = std::move(*kind);
    r.folder_distance = *dist;
    r.ordinal = *ordinal;
    out.push_back(std::move(r));
  }
}

// placeholders(3, 2) gives "?3, ?4".
std::string placeholders(size_t first, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += fmt::format("{}?{}", i ? ", " : "", first + i);
  return out;
}

}  // namespace

// The rowid as last sort key makes the order the same on each call, even for equal ordinals.
Result<std::vector<StoredWikilinkRefRow>> load_wikilink_rows(const Connection& c) {
  auto s = Statement::prepare(c, std::string(kWikilinkColumns) + " ORDER BY source_doc_id ASC, ordinal ASC, rowid ASC",
                              "Failed to prepare wikilink row query");
  if (!s) return std::unexpected(std::move(s.error()));
  return read_wikilink_rows(*s);
}

Result<std::vector<StoredWikilinkRefRow>> load_wikilink_rows_matching(const Connection& c,
                                                                      const std::vector<int64_t>& source_uids,
                                                                      const std::vector<std::string>& targets,
                                                                      const std::vector<std::string>& basenames,
                                                                      const std::vector<int64_t>& resolved_uids) {
  // Finds links that match at least one of the four lists; a link that matches several comes back
  // once. Two source uids and one basename give "source_note_uid IN (?1, ?2) OR target_basename IN
  // (?3)". SQLite limits the number of parameters, and lists beyond that limit make the prepare
  // fail.
  std::vector<std::string> terms;
  size_t next = 1;
  auto term = [&](const char* column, size_t count) {
    if (count == 0) return;
    terms.push_back(fmt::format("{} IN ({})", column, placeholders(next, count)));
    next += count;
  };
  term("source_note_uid", source_uids.size());
  term("normalized_target", targets.size());
  term("target_basename", basenames.size());
  term("resolved_target_uid", resolved_uids.size());
  // With four empty lists nothing can match; going on would leave a WHERE without a condition.
  if (terms.empty()) return std::vector<StoredWikilinkRefRow>{};
  std::string sql(kWikilinkColumns);
  sql += " WHERE ";
  for (size_t i = 0; i < terms.size(); ++i) sql += (i ? " OR " : "") + terms[i];
  sql += " ORDER BY source_doc_id ASC, ordinal ASC, rowid ASC";
  auto s = Statement::prepare(c, sql, "Failed to prepare wikilink row query");
  if (!s) return std::unexpected(std::move(s.error()));
  // Values are bound in the order in which the terms were added above, as the numbers run on from
  // list to list.
  int i = 1;
  for (int64_t v : source_uids) s->bind(i++, v);
  for (const auto& v : targets) s->bind(i++, std::string_view(v));
  for (const auto& v : basenames) s->bind(i++, std::string_view(v));
  for (int64_t v : resolved_uids) s->bind(i++, v);
  return read_wikilink_rows(*s);
}

// Passes the link ends on row by row and builds no list. The callback runs while the query is
// open, so it should not change wikilink_refs on this connection.
Status for_each_link_end(const Connection& c, const std::function<void(const LinkEnds&)>& row) {
  auto s = Statement::prepare(
      c, "SELECT source_note_uid, resolved_target_uid, resolution_kind = 'ambiguous' FROM wikilink_refs",
      "Failed to prepare wikilink row query");
  if (!s) return std::unexpected(std::move(s.error()));
  constexpr std::string_view bad = "Failed to read wikilink row";
  for (;;) {
    auto more = s->step("Failed to execute wikilink row query");
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    auto source = s->int_at(0, bad);
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = s->opt_int_at(1, bad);
    if (!target) return std::unexpected(std::move(target.error()));
    auto ambiguous = s->int_at(2, bad);
    if (!ambiguous) return std::unexpected(std::move(ambiguous.error()));
    row(LinkEnds{*source, *target, *ambiguous != 0});
  }
}

// Resolved links are counted by their target and the other two by their kind, the same split as in
// LinkCounts::count.
Result<uint64_t> count_by_resolution(const Connection& c, ResolutionCount which) {
  const char* sql = "SELECT COUNT(*) FROM wikilink_refs WHERE resolved_target_uid IS NOT NULL";
  if (which == ResolutionCount::Unresolved) sql = "SELECT COUNT(*) FROM wikilink_refs WHERE resolution_kind = 'unresolved'";
  if (which == ResolutionCount::Ambiguous) sql = "SELECT COUNT(*) FROM wikilink_refs WHERE resolution_kind = 'ambiguous'";
  constexpr std::string_view phrase = "Failed to count wikilink refs";
  auto s = Statement::prepare(c, sql, phrase);
  if (!s) return std::unexpected(std::move(s.error()));
  auto row = s->step(phrase);
  if (!row) return std::unexpected(std::move(row.error()));
  auto v = s->int_at(0, phrase);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<uint64_t>(*v);
}

// Gets the three counters in one pass over the table. The comparisons give 0 or 1, so the sums
// count rows; over an empty table SUM gives NULL, which COALESCE turns into 0.
Result<LinkCounts> count_links(const Connection& c) {
  constexpr std::string_view phrase = "Failed to count wikilink refs";
  auto s = Statement::prepare(c,
                              "SELECT COALESCE(SUM(resolved_target_uid IS NOT NULL), 0), "
                              "COALESCE(SUM(resolution_kind = 'unresolved'), 0), "
                              "COALESCE(SUM(resolution_kind = 'ambiguous'), 0) FROM wikilink_refs",
                              phrase);
  if (!s) return std::unexpected(std::move(s.error()));
  auto row = s->step(phrase);
  if (!row) return std::unexpected(std::move(row.error()));
  LinkCounts out;
  auto a = s->int_at(0, phrase);
  auto b = s->int_at(1, phrase);
  auto d = s->int_at(2, phrase);
  if (!a) return std::unexpected(std::move(a.error()));
  if (!b) return std::unexpected(std::move(b.error()));
  if (!d) return std::unexpected(std::move(d.error()));
  out.resolved = *a;
  out.unresolved = *b;
  out.ambiguous = *d;
  return out;
}

Result<std::vector<wikilink::DocIdentity>> load_doc_identities(const Connection& c) {
  auto s = Statement::prepare(c, "SELECT note_uid, doc_id FROM documents ORDER BY doc_id ASC",
                              "Failed to prepare document identities query");
  if (!s) return std::unexpected(std::move(s.error()));
  std::vector<wikilink::DocIdentity> out;
  for (;;) {
    auto row = s->step("Failed to execute document identities query");
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto uid = s->int_at(0, "Failed to read document identity");
    if (!uid) return std::unexpected(std::move(uid.error()));
    auto id = s->text_at(1, "Failed to read document identity");
    if (!id) return std::unexpected(std::move(id.error()));
    out.push_back(wikilink::to_doc_identity(*uid, *id));
  }
}

// Like load_doc_identities but without building a list. The id passed to the callback is a view of
// the current row and must be copied if it is to be kept.
Status for_each_doc_uid(const Connection& c, const std::function<void(int64_t, std::string_view)>& row) {
  auto s = Statement::prepare(c, "SELECT note_uid, doc_id FROM documents ORDER BY doc_id ASC",
                              "Failed to prepare document identities query");
  if (!s) return std::unexpected(std::move(s.error()));
  constexpr std::string_view bad = "Failed to read document identity";
  for (;;) {
    auto more = s->step("Failed to execute document identities query");
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    auto uid = s->int_at(0, bad);
    if (!uid) return std::unexpected(std::move(uid.error()));
    auto id = s->text_view_at(1);
    if (!id) return std::unexpected(s->text_at(1, bad).error());  // not text: the checked read's message
    row(*uid, *id);
  }
}

Result<std::vector<std::string>> list_indexed_doc_ids(const Connection& c) {
  auto s = Statement::prepare(c, "SELECT doc_id FROM documents ORDER BY doc_id ASC", "Failed to list docs");
  if (!s) return std::unexpected(std::move(s.error()));
  std::vector<std::string> out;
  for (;;) {
    auto row = s->step("Failed to query docs");
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto id = s->text_at(0, "Failed to read doc row");
    if (!id) return std::unexpected(std::move(id.error()));
    out.push_back(std::move(*id));
  }
}

Result<uint64_t> count_documents(const Connection& c) {
  auto s = Statement::prepare(c, "SELECT COUNT(*) FROM documents", "Failed to list docs");
  if (!s) return std::unexpected(std::move(s.error()));
  auto row = s->step("Failed to query docs");
  if (!row) return std::unexpected(std::move(row.error()));
  auto v = s->int_at(0, "Failed to read doc row");
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<uint64_t>(*v);
}

// Matches the id with its exact case. doc_id is unique, so there is at most one row, and none is
// an empty result and not an error.
Result<std::optional<int64_t>> find_note_uid_by_doc_id(const Connection& c, std::string_view doc_id) {
  constexpr std::string_view phrase = "Failed to query note uid";
  auto lease = c.cached("SELECT note_uid FROM documents WHERE doc_id = ?1", phrase);
  if (!lease) return std::unexpected(std::move(lease.error()));
  Statement* s = &**lease;
  s->bind(1, doc_id);
  auto row = s->step(phrase);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<int64_t>{};
  auto v = s->int_at(0, phrase);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<int64_t>(*v);
}

// Finds a note whose id differs at most in the case of ASCII letters, the only ones NOCASE folds.
// INDEXED BY makes the prepare fail if the index is missing, so the lookup cannot turn into a scan
// of the table unnoticed. Two rows are enough to know that the match is not unique.
Result<std::optional<NocaseMatch>> find_note_by_doc_id_nocase(const Connection& c, std::string_view doc_id) {
  auto lease = c.cached("SELECT note_uid, doc_id FROM documents INDEXED BY idx_documents_doc_id_nocase "
                        "WHERE doc_id = ?1 COLLATE NOCASE ORDER BY doc_id ASC LIMIT 2",
                        "Failed to prepare case-insensitive note uid query");
  if (!lease) return std::unexpected(std::move(lease.error()));
  Statement* s = &**lease;
  s->bind(1, doc_id);
  std::vector<NocaseMatch> rows;
  for (;;) {
    auto row = s->step("Failed to query case-insensitive note uid");
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto uid = s->int_at(0, "Failed to read case-insensitive note uid");
    if (!uid) return std::unexpected(std::move(uid.error()));
    auto id = s->text_at(1, "Failed to read case-insensitive note uid");
    if (!id) return std::unexpected(std::move(id.error()));
    rows.push_back({*uid, std::move(*id)});
  }
  // With both Note.md and note.md stored, a lookup gives no match, even if one of them has exactly
  // the asked spelling.
  if (rows.size() != 1) return std::optional<NocaseMatch>{};
  return std::optional<NocaseMatch>(std::move(rows[0]));
}

Result<std::optional<int64_t>> find_note_uid_by_doc_id_nocase(const Connection& c, std::string_view doc_id) {
  auto m = find_note_by_doc_id_nocase(c, doc_id);
  if (!m) return std::unexpected(std::move(m.error()));
  if (!*m) return std::optional<int64_t>{};
  return std::optional<int64_t>((*m)->note_uid);
}

// An empty result means that the document is not indexed; a result with an empty checksum means
// that it is, but without a stored checksum.
Result<std::optional<DocumentFreshness>> load_document_freshness(const Connection& c, std::string_view doc_id) {
  constexpr std::string_view phrase = "Failed to query document freshness";
  auto lease = c.cached("SELECT mtime_ms, content_checksum FROM documents WHERE doc_id = ?1", phrase);
  if (!lease) return std::unexpected(std::move(lease.error()));
  Statement* s = &**lease;
  s->bind(1, doc_id);
  auto row = s->step(phrase);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<DocumentFreshness>{};
  auto m = s->int_at(0, phrase);
  if (!m) return std::unexpected(std::move(m.error()));
  auto sum = s->opt_text_at(1, phrase);
  if (!sum) return std::unexpected(std::move(sum.error()));
  return std::optional<DocumentFreshness>(DocumentFreshness{*m, std::move(*sum)});
}

Result<std::unordered_map<std::string, StoredFreshness>> load_all_document_freshness(const Connection& c) {
  constexpr std::string_view phrase = "Failed to query document freshness";
  auto s = Statement::prepare(c, "SELECT doc_id, note_uid, mtime_ms, content_checksum FROM documents", phrase);
  if (!s) return std::unexpected(std::move(s.error()));
  // doc_id is unique in the table, so emplace does not meet a key twice.
  std::unordered_map<std::string, StoredFreshness> out;
  for (;;) {
    auto row = s->step(phrase);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto id = s->text_at(0, phrase);
    if (!id) return std::unexpected(std::move(id.error()));
    auto uid = s->int_at(1, phrase);
    if (!uid) return std::unexpected(std::move(uid.error()));
    auto m = s->int_at(2, phrase);
    if (!m) return std::unexpected(std::move(m.error()));
    auto sum = s->opt_text_at(3, phrase);
    if (!sum) return std::unexpected(std::move(sum.error()));
    out.emplace(std::move(*id), StoredFreshness{*uid, *m, std::move(*sum)});
  }
}

// An id that is not indexed changes no row and still counts as success.
Status update_document_freshness(const Connection& c, std::string_view doc_id, int64_t mtime_ms,
                                 std::string_view checksum) {
  return run_with(c, "UPDATE documents SET mtime_ms = ?2, content_checksum = ?3 WHERE doc_id = ?1",
                  "Failed to update document freshness", [&](Statement& s) {
                    s.bind(1, doc_id);
                    s.bind(2, mtime_ms);
                    s.bind(3, checksum);
                  });
}

namespace {
// Shared by the single update and ResolutionWriter. The parameter numbers must agree with
// bind_resolution.
constexpr std::string_view kUpdateResolution =
    "UPDATE wikilink_refs SET resolved_target_uid = ?1, resolution_kind = ?2, folder_distance = ?3 WHERE rowid = ?4";

void bind_resolution(Statement& s, int64_t rowid, const wikilink::LinkResolution& r) {
  s.bind(1, r.resolved_target_uid);
  s.bind(2, std::string_view(r.resolution_kind));
  // The distance is cast so that the integer overload of bind is chosen; without a distance the
  // column becomes NULL and clears an earlier value.
  if (r.folder_distance) s.bind(3, static_cast<int64_t>(*r.folder_distance));
  else s.bind_null(3);
  s.bind(4, rowid);
}
}  // namespace

Status update_wikilink_resolution(const Connection& c, int64_t rowid, const wikilink::LinkResolution& r) {
  return run_with(c, kUpdateResolution, "Failed to update wikilink resolution",
                  [&](Statement& s) { bind_resolution(s, rowid, r); });
}

// Keeps its own compiled statement for writing many rows, which saves the cache lookup per row. It
// uses the connection's handle and must be destroyed before the connection goes.
Result<ResolutionWriter> ResolutionWriter::prepare(const Connection& c) {
  auto s = Statement::prepare(c, kUpdateResolution, "Failed to update wikilink resolution");
  if (!s) return std::unexpected(std::move(s.error()));
  return ResolutionWriter(std::move(*s));
}

Status ResolutionWriter::write(int64_t rowid, const wikilink::LinkResolution& r) {
  // Clears what the previous row left behind, so one writer can be used again and again.
  stmt_.reset();
  bind_resolution(stmt_, rowid, r);
  return stmt_.run("Failed to update wikilink resolution");
}

// Passes each chunk with its unfolded raw_text to `visit`, sorted so that the chunks of a document
// come together. The LEFT JOIN keeps chunks that have no document row; their title is empty.
Status visit_advanced_body_rows(const Connection& c, const std::function<bool(BodyRow&&)>& visit) {
  auto s = Statement::prepare(c,
                              "SELECT c.doc_id, d.title, c.section_path, c.kind, c.raw_text "
                              "FROM chunk_rows c LEFT JOIN documents d ON d.doc_id = c.doc_id "
                              "ORDER BY c.doc_id ASC, c.section_path ASC, c.global_start ASC",
                              "Failed to prepare advanced body query");
  if (!s) return std::unexpected(std::move(s.error()));
  constexpr std::string_view bad = "Failed to read advanced body row";
  for (;;) {
    auto row = s->step("Failed to execute advanced body query");
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    auto doc = s->text_at(0, bad);
    auto title = s->opt_text_at(1, bad);
    auto section = s->text_at(2, bad);
    auto kind = s->text_at(3, bad);
    auto raw = s->text_at(4, bad);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (!title) return std::unexpected(std::move(title.error()));
    if (!section) return std::unexpected(std::move(section.error()));
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (!raw) return std::unexpected(std::move(raw.error()));
    // A visitor that returns false ends the scan early, and that counts as success.
    if (!visit(BodyRow{std::move(*doc), std::move(*title), std::move(*section), std::move(*kind), std::move(*raw)}))
      return {};
  }
}

}  // namespace tavo::search::db

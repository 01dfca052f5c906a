// The read-only queries of SearchState: simple (metadata and full text), advanced (regular
// expression) and wikilink resolution on demand.
#include <re2/re2.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "search/db.hpp"
#include "search/mod.hpp"
#include "search/wikilink.hpp"
#include "tavo_indexer/plan.hpp"
#include "tavo_indexer/snippet.hpp"

namespace tavo::search {

namespace {

constexpr uint64_t kDefaultMaxResults = 20;
// Score of the title and metadata hits in query_simple. It is far above ordinary full-text scores,
// so the final sort places these hits first.
constexpr double kMetadataScore = 1000000.0;

// Clamps before the cast, because a value above 2^63 - 1 would turn negative and SQLite takes a
// negative LIMIT as no limit.
int64_t sql_limit(uint64_t max) {
  return static_cast<int64_t>(std::min<uint64_t>(max, std::numeric_limits<int64_t>::max()));
}

// A section path text read as an array of strings; anything else is the root section.
std::vector<std::string> parse_section_path(const std::string& text) {
  // Parsing with exceptions off yields a discarded value for malformed text, which then fails the
  // array test.
  const auto v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : v) {
    // One element that is not a string drops the whole path: ["A","B"] gives two parts, ["A",3]
    // gives none.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Length of the Unicode white space character at the start of `s`, or 0.
size_t space_at(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (b(0) == ' ' || (b(0) >= 0x09 && b(0) <= 0x0D)) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    // Decodes a three-byte UTF-8 sequence; the value counts only if the first byte has the form
    // 0xEn. E3 80 80 gives 3 << 12 = 0x3000, the ideographic space, so the result is 3.
    const uint32_t cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if ((b(0) & 0xF0) == 0xE0 &&
        (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000))
      return 3;
  }
  return 0;
}

// Length of the white space character at the end of `s`, or 0. The match must fill the whole
// suffix: for a space followed by C3 A9, the last three bytes start with white space, but space_at
// returns 1 rather than 3, so nothing is cut from the letter.
size_t space_before(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(s.size() - 1) < 0x80) return space_at(s.substr(s.size() - 1));
  for (size_t n : {2, 3})
    if (s.size() >= n && space_at(s.substr(s.size() - n)) == n) return n;
  return 0;
}

// Returns a view into the same bytes. Offsets found in the trimmed text are valid only against
// text trimmed this same way, which match_row and scan_rows both do.
std::string_view trim_unicode(std::string_view s) {
  while (size_t n = space_at(s)) s.remove_prefix(n);
  while (size_t n = space_before(s)) s.remove_suffix(n);
  return s;
}

// `text` as a LIKE pattern that matches only itself: "%", "_" and the escape character escaped.
std::string like_literal(std::string_view text) {
  // Goes with the ESCAPE '\' clause of the metadata query: 50%_a becomes 50\%\_a.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Runs a LIKE pass over titles and metadata and then a full-text pass over the chunks, both on one
// connection, and merges the two lists. An empty query or a missing runtime gives a result without
// items, not an error.
std::expected<SimpleSearchResult, std::string> SearchState::query_simple(std::string_view query,
                                                                         uint64_t max_results) const {
  namespace plan = tavo_indexer::plan;
  const plan::SimpleQueryPlan p = plan::plan_simple_query(query);
  SimpleSearchResult result{p.raw, {}};
  if (p.mode == plan::SimpleQueryMode::Empty) return result;
  auto snap = runtime_snapshot();
  if (!snap) return result;
  auto conn = db::open_read_connection(snap->db_path);
  if (!conn) return std::unexpected(std::move(conn.error()));

  std::vector<SimpleSearchHit> hits;
  {
    auto s = db::Statement::prepare(*conn,
                                    "SELECT doc_id, title, meta_json FROM documents "
                                    "WHERE lower(COALESCE(title, '')) LIKE ?1 ESCAPE '\\' OR lower(meta_json) LIKE ?1 ESCAPE '\\' "
                                    "ORDER BY doc_id ASC LIMIT ?2",
                                    "Failed to prepare metadata query");
    if (!s) return std::unexpected(std::move(s.error()));
    // The statement uses ?1 twice, so this one pattern serves both the title and the metadata
    // test.
    const std::string pattern = "%" + like_literal(p.normalized) + "%";
    s->bind(1, std::string_view(pattern));
    s->bind(2, sql_limit(max_results));
    constexpr std::string_view bad = "Failed to read metadata hit";
    for (;;) {
      auto row = s->step("Failed to execute metadata query");
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto doc = s->text_at(0, bad);
      if (!doc) return std::unexpected(std::move(doc.error()));
      auto title = s->opt_text_at(1, bad);
      if (!title) return std::unexpected(std::move(title.error()));
      auto meta = s->text_at(2, bad);
      if (!meta) return std::unexpected(std::move(meta.error()));
      // Copied before the title is moved into the hit below. A document without a title shows its
      // metadata text instead.
      std::string snippet = *title ? **title : *meta;
      hits.push_back({std::move(*doc), std::move(*title), {}, 0, std::move(snippet), "Heading", kMetadataScore});
    }
  }

  // Without a full-text expression the metadata hits stand alone. bm25 gives better matches
  // smaller values, so it is negated to make higher scores better. The ordinal is the number of
  // headings of the section at or before the chunk, minus 1 and at least 0: a chunk after the
  // second heading gets 1. The left join keeps chunks that have no documents row, with no title.
  if (auto fts = plan::build_fts_query(p)) {
    // The ordinal subquery runs only for the rows kept by the inner limit.
    auto s = db::Statement::prepare(
        *conn,
        "SELECT m.doc_id, d.title, m.section_path, "
        "CASE WHEN m.section_path = '[]' THEN 0 ELSE MAX(0, (SELECT COUNT(*) FROM chunk_rows h "
        "WHERE h.doc_id = m.doc_id AND h.section_path = m.section_path AND h.kind = 'Heading' "
        "AND h.global_start <= m.global_start) - 1) END, "
        "m.kind, m.raw_text, m.score "
        "FROM (SELECT c.doc_id AS doc_id, c.section_path AS section_path, c.kind AS kind, c.raw_text AS raw_text, "
        "c.global_start AS global_start, -bm25(chunks_fts) AS score "
        "FROM chunks_fts JOIN chunk_rows c ON c.rowid = chunks_fts.rowid "
        "WHERE chunks_fts MATCH ?1 ORDER BY score DESC, c.doc_id ASC LIMIT ?2) AS m "
        "LEFT JOIN documents d ON d.doc_id = m.doc_id "
        "ORDER BY m.score DESC, m.doc_id ASC",
        "Failed to prepare body query");
    if (!s) return std::unexpected(std::move(s.error()));
    s->bind(1, std::string_view(*fts));
    s->bind(2, sql_limit(max_results));
    constexpr std::string_view bad = "Failed to read body hit";
    for (;;) {
      auto row = s->step("Failed to execute body query");
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto doc = s->text_at(0, bad);
      if (!doc) return std::unexpected(std::move(doc.error()));
      auto title = s->opt_text_at(1, bad);
      if (!title) return std::unexpected(std::move(title.error()));
      auto section = s->text_at(2, bad);
      if (!section) return std::unexpected(std::move(section.error()));
      auto ordinal = s->int_at(3, bad);
      if (!ordinal) return std::unexpected(std::move(ordinal.error()));
      auto kind = s->text_at(4, bad);
      if (!kind) return std::unexpected(std::move(kind.error()));
      auto raw = s->text_at(5, bad);
      if (!raw) return std::unexpected(std::move(raw.error()));
      auto score = s->real_at(6, bad);
      if (!score) return std::unexpected(std::move(score.error()));
      hits.push_back({std::move(*doc), std::move(*title), parse_section_path(*section),
                      static_cast<uint64_t>(std::max<int64_t>(0, *ordinal)),
                      tavo_indexer::snippet::build_snippet(*raw, p.raw), std::move(*kind), *score});
    }
  }

  // Title and score are not part of the key, and the first hit wins. Metadata hits were added
  // first, so a root heading chunk whose snippet equals its document's title gives way to the
  // metadata hit with the higher score.
  std::set<std::tuple<std::string, std::vector<std::string>, uint64_t, std::string, std::string>> seen;
  std::vector<SimpleSearchHit> unique;
  for (auto& h : hits)
    if (seen.emplace(h.doc_id, h.section_path, h.section_ordinal, h.kind, h.snippet).second)
      unique.push_back(std::move(h));
  // Stable, so hits with equal score and document keep the order in which the queries returned
  // them.
  std::stable_sort(unique.begin(), unique.end(), [](const SimpleSearchHit& a, const SimpleSearchHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.doc_id < b.doc_id;
  });
  // Each pass may return up to max_results hits, so the merged list can be twice as long as
  // allowed.
  if (unique.size() > max_results) unique.resize(max_results);
  result.items = std::move(unique);
  return result;
}

namespace {

// One chunk the expression matched, with its place in the result order.
struct BodyMatch {
  std::string doc_id;
  // Kept as the stored JSON text: it is compared as text, and parsed only for the matches that
  // reach the final result.
  std::string section_path;
  int64_t global_start = 0;
  // Settles ties in the order, and is the key by which fill_ordinals finds the chunk again.
  int64_t rowid = 0;
  std::string kind;
  std::string snippet;
};

// Rowids differ between chunks, so no two matches tie. The kept matches therefore do not depend on
// how the table was split among threads.
bool before(const BodyMatch& a, const BodyMatch& b) {
  if (int c = a.doc_id.compare(b.doc_id)) return c < 0;
  if (int c = a.section_path.compare(b.section_path)) return c < 0;
  if (a.global_start != b.global_start) return a.global_start < b.global_start;
  return a.rowid < b.rowid;
}

// The expression as an SQL function of the raw text, so that the scan reads the other columns
// only for the rows it matches. It keeps the span of its last match in the trimmed text, which
// belongs to the row the statement returns next.
struct RowMatcher {
  // Only a reference, so the expression must outlive the matcher. Each scan has a matcher of its
  // own, and the span below is never shared between threads.
  const RE2& re;
  size_t start = 0;
  size_t end = 0;
};

// The name is written out again in the SQL of scan_rows; the two must stay equal.
constexpr const char* kMatchFunction = "tavo_advanced_match";

void match_row(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // This is the pointer MatchFunction registered.
  auto& m = *static_cast<RowMatcher*>(sqlite3_user_data(ctx));
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_int(ctx, 1);  // returned, so that the reader reports it
    return;
  }
  // The text is fetched before its byte count, so that the count is that of the UTF-8 form.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view text = trim_unicode(std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  re2::StringPiece match;
  const bool found =
      m.re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &match, 1);
  if (found) {
    // Stored as offsets, not as a pointer, because the argument's bytes need not outlive this
    // call. The single submatch requested is the whole match.
    m.start = static_cast<size_t>(match.data() - text.data());
    m.end = m.start + match.size();
  }
  sqlite3_result_int(ctx, found ? 1 : 0);
}

// The matcher's function registered on a connection for the life of one scan.
class MatchFunction {
 public:
  // SQLite keeps the address of `m`, so the matcher has to live longer than this object.
  MatchFunction(const db::Connection& c, RowMatcher& m) : c_(c) {
    ok_ = sqlite3_create_function_v2(c.get(), kMatchFunction, 1, SQLITE_UTF8, &m, match_row, nullptr, nullptr,
                                     nullptr) == SQLITE_OK;
  }
  // Registering a null function removes it. The connection outlives the scan, and a function left
  // behind would point to a matcher that is gone.
  ~MatchFunction() {
    sqlite3_create_function_v2(c_.get(), kMatchFunction, 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  bool ok() const { return ok_; }

 private:
  const db::Connection& c_;
  bool ok_ = false;
};

// The first `limit` matches in result order among the chunk rows with rowid in [from, to), kept
// in a heap whose top is the last of them.
db::Status scan_rows(const db::Connection& c, const RE2& re, int64_t from, int64_t to, uint64_t limit,
                     std::vector<BodyMatch>& heap) {
  // The order of declarations matters: the statement is destroyed first, then the function is
  // removed, and the matcher goes last.
  RowMatcher matcher{re};
  MatchFunction function(c, matcher);
  if (!function.ok()) return std::unexpected("Failed to prepare advanced body query: " + c.error_text());
  auto s = db::Statement::prepare(c,
                                  "SELECT rowid, doc_id, section_path, kind, raw_text, global_start FROM chunk_rows "
                                  "WHERE rowid >= ?1 AND rowid < ?2 AND tavo_advanced_match(raw_text)",
                                  "Failed to prepare advanced body query");
  if (!s) return std::unexpected(std::move(s.error()));
  s->bind(1, from);
  s->bind(2, to);
  constexpr std::string_view bad = "Failed to read advanced body row";
  for (;;) {
    auto row = s->step("Failed to execute advanced body query");
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    // A row whose raw text is not text was let through by match_row on purpose and ends the scan
    // with an error here.
    auto raw = s->text_view_at(4);
    if (!raw) return std::unexpected(std::string(bad) + ": raw_text is not text");
    BodyMatch m;
    auto rowid = s->int_at(0, bad);
    auto doc = s->text_at(1, bad);
    auto section = s->text_at(2, bad);
    auto kind = s->text_at(3, bad);
    auto start = s->int_at(5, bad);
    if (!rowid) return std::unexpected(std::move(rowid.error()));
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (!section) return std::unexpected(std::move(section.error()));
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (!start) return std::unexpected(std::move(start.error()));
    m.rowid = *rowid;
    m.doc_id = std::move(*doc);
    m.section_path = std::move(*section);
    m.kind = std::move(*kind);
    m.global_start = *start;
    // With a full heap, a match that does not come before the last one kept is dropped before its
    // snippet is built. The limit must be at least 1, or front() would be called on an empty heap;
    // query_advanced returns early for 0.
    if (heap.size() >= limit && !before(m, heap.front())) continue;
    // The span was measured in trimmed text, so the text is trimmed again before it is applied.
    m.snippet = tavo_indexer::snippet::build_snippet_for_range(trim_unicode(*raw), matcher.start, matcher.end);
    heap.push_back(std::move(m));
    // Ordering by `before` puts the latest match on top. With limit 2 and a, c kept, adding b
    // makes three, and the pop below removes c.
    std::push_heap(heap.begin(), heap.end(), before);
    if (heap.size() > limit) {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.pop_back();
    }
  }
}

// The body pass: every chunk row scanned in rowid order, split across threads with a read-only
// connection each; the first `limit` matches in result order are kept. Each connection reads the
// state committed when its scan began. `beside` runs on the calling thread meanwhile; once
// `stop` is set the threads take no further range.
std::expected<std::vector<BodyMatch>, std::string> scan_bodies(const db::Connection& conn, db::ReaderPool& readers,
                                                               const RE2& re, uint64_t limit,
                                                               const std::function<void()>& beside,
                                                               const std::atomic<bool>& stop) {
  // These values give a span of 0, which stands for an empty table, where MIN and MAX are null.
  int64_t lo = 0, hi = -1;
  {
    // Two subqueries: a MIN and a MAX in one select would read the whole table.
    auto s = db::Statement::prepare(conn,
                                    "SELECT (SELECT MIN(rowid) FROM chunk_rows), (SELECT MAX(rowid) FROM chunk_rows)",
                                    "Failed to prepare advanced body query");
    if (!s) return std::unexpected(std::move(s.error()));
    auto row = s->step("Failed to execute advanced body query");
    if (!row) return std::unexpected(std::move(row.error()));
    auto a = s->opt_int_at(0, "Failed to read advanced body row");
    auto b = s->opt_int_at(1, "Failed to read advanced body row");
    if (!a) return std::unexpected(std::move(a.error()));
    if (!b) return std::unexpected(std::move(b.error()));
    if (*a && *b) {
      lo = **a;
      hi = **b;
    }
  }
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into one
  // thread.
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  // Measures the rowid range, not the number of rows, so gaps left by deleted chunks count too.
  const int64_t span = hi - lo + 1;
  std::vector<BodyMatch> out;
  if (span <= 0) {
    beside();
  } else if (threads == 1 || span < 8192) {
    // A small range is scanned on the calling thread, after `beside`, and skipped if that has set
    // `stop`. The upper bound is hi + 1 because scan_rows excludes its end.
    beside();
    if (!stop)
      if (auto r = scan_rows(conn, re, lo, hi + 1, limit, out); !r) return std::unexpected(std::move(r.error()));
  } else {
    // More ranges than threads, so that a thread with dense ranges does not hold the rest up.
    const int64_t ranges = static_cast<int64_t>(threads) * 4;
    // Rounded up so that the ranges cover the whole span. With 8 threads there are 32 ranges; a
    // span of 10000 gives a step of 313, the last range starts at lo + 9703, and its end is cut
    // back to hi + 1.
    const int64_t step = (span + ranges - 1) / ranges;
    std::atomic<int64_t> next{0};
    // Each thread writes only to its own slot here and in `errors`, so neither needs a lock.
    std::vector<std::vector<BodyMatch>> found(threads);
    std::vector<std::string> errors(threads);
    auto work = [&](size_t t, const db::Connection& c) {
      // One compiled expression per thread: a shared one serialises its users on its cache lock.
      const RE2 own(re.pattern(), re.options());
      // The shared counter hands out each range once. `stop` is looked at between ranges, so a
      // range already begun is finished.
      for (int64_t i = next++; i < ranges && !stop; i = next++) {
        const int64_t from = lo + i * step;
        if (auto r = scan_rows(c, own, from, std::min(hi + 1, from + step), limit, found[t]); !r) {
          errors[t] = std::move(r.error());
          return;
        }
      }
    };
    {
      // The inner block ends by joining the threads, and only then are `errors` and `found` read.
      // Moving the pool out of the block would let those reads race with the threads.
      std::vector<std::jthread> pool;
      for (size_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
          auto c = readers.take();
          if (!c) {
            errors[t] = std::move(c.error());
            return;
          }
          work(t, **c);
        });
      beside();
    }
    // One failed thread fails the whole scan, although the others went on with the remaining
    // ranges. A scan ended by `stop` is not an error and may return a partial list, which the
    // caller must not use.
    for (const auto& e : errors)
      if (!e.empty()) return std::unexpected(e);
    for (auto& f : found)
      for (auto& m : f) out.push_back(std::move(m));
  }
  // Each thread kept its own first `limit` matches, so the joined list contains the overall first
  // ones. A list from the single-threaded path is in heap order and needs the sort as well.
  std::sort(out.begin(), out.end(), before);
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Section ordinals of the matched chunks: within one document and section path, in start order,
// a heading takes the count of headings before it, any other chunk that count minus 1 (at least 0).
// One read of each matched document's chunks serves all its sections.
db::Status fill_ordinals(const db::Connection& c, const std::vector<BodyMatch>& matches, std::vector<uint64_t>& out) {
  // `out` runs parallel to `matches`. Root section chunks keep this 0.
  out.assign(matches.size(), 0);
  auto s = db::Statement::prepare(c,
                                  "SELECT rowid, section_path, kind = 'Heading' FROM chunk_rows "
                                  "WHERE doc_id = ?1 ORDER BY section_path ASC, global_start ASC, rowid ASC",
                                  "Failed to prepare advanced body query");
  if (!s) return std::unexpected(std::move(s.error()));
  constexpr std::string_view bad = "Failed to read advanced body row";
  // Matches come sorted by doc id: each run of one document is one read.
  for (size_t first = 0; first < matches.size();) {
    size_t last = first;
    bool sections = false;
    // Finds the end of the document's run and notes whether it has a chunk outside the root
    // section; if not, the read is skipped.
    while (last < matches.size() && matches[last].doc_id == matches[first].doc_id)
      sections |= matches[last++].section_path != "[]";
    if (!sections) {
      first = last;
      continue;
    }
    std::unordered_map<int64_t, uint64_t> ordinal;
    ordinal.reserve(last - first);
    // Holds just the matched chunks. The other rows of the document only move the counter.
    for (size_t i = first; i < last; ++i) ordinal.emplace(matches[i].rowid, 0);
    s->reset();
    s->bind(1, std::string_view(matches[first].doc_id));
    std::string section;
    uint64_t counter = 0;
    for (;;) {
      auto row = s->step("Failed to execute advanced body query");
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto rowid = s->int_at(0, bad);
      auto path = s->text_view_at(1);
      auto heading = s->int_at(2, bad);
      if (!rowid) return std::unexpected(std::move(rowid.error()));
      if (!path) return std::unexpected(std::string(bad) + ": section_path is not text");
      if (!heading) return std::unexpected(std::move(heading.error()));
      // Rows come sorted by section path, so a changed path starts a new section and a new count.
      if (*path != section) {
        section.assign(*path);
        counter = 0;
      }
      // For paragraph, heading, paragraph, heading, paragraph the values are 0, 0, 0, 1, 1.
      const uint64_t value = *heading ? counter++ : (counter == 0 ? 0 : counter - 1);
      if (auto it = ordinal.find(*rowid); it != ordinal.end()) it->second = value;
    }
    // The loop above counted root chunks like the rest, so they are left out here to keep their 0.
    for (size_t i = first; i < last; ++i)
      if (matches[i].section_path != "[]") out[i] = ordinal[matches[i].rowid];
    first = last;
  }
  return {};
}

// A document without a row and one with a null title both give an empty optional, not an error.
db::Result<std::optional<std::string>> title_of(const db::Connection& c, const std::string& doc_id) {
  auto s = c.cached("SELECT title FROM documents WHERE doc_id = ?1", "Failed to prepare advanced title query");
  if (!s) return std::unexpected(std::move(s.error()));
  (*s)->bind(1, std::string_view(doc_id));
  auto row = (*s)->step("Failed to execute advanced title query");
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>{};
  return (*s)->opt_text_at(0, "Failed to read advanced title row");
}

}  // namespace

// Puts matching titles first, in document order, and fills the places left with matching chunks.
// An empty query or a missing runtime returns before the expression is compiled, so a bad
// expression is not reported in those cases; with a limit of 0 it still is.
std::expected<SimpleSearchResult, std::string> SearchState::query_advanced(const AdvancedQueryRequest& request) const {
  const std::string q(trim_unicode(request.query));
  SimpleSearchResult result{q, {}};
  if (q.empty()) return result;
  auto snap = runtime_snapshot();
  if (!snap) return result;

  RE2::Options options;
  options.set_case_sensitive(request.case_sensitive);
  // The reason reaches the caller through re.error(), so RE2 need not log it as well.
  options.set_log_errors(false);
  const RE2 re(re2::StringPiece(q.data(), q.size()), options);
  if (!re.ok()) return std::unexpected("Invalid regex: " + re.error());
  const uint64_t limit = request.max_results.value_or(kDefaultMaxResults);
  if (limit == 0) return result;
  // Held to the end of the function, since `conn` points into it and the ordinal and title reads
  // still need it.
  auto lease = snap->readers->take();
  if (!lease) return std::unexpected(std::move(lease.error()));
  const db::Connection* conn = &**lease;

  // The title pass runs on this thread while the body scan starts on the others; the body hits
  // are used only when the titles leave room for them.
  auto& hits = result.items;
  std::string title_error;
  std::atomic<bool> titles_full{false};
  auto title_pass = [&]() -> db::Status {
    auto s = db::Statement::prepare(*conn,
                                    "SELECT doc_id, title FROM documents WHERE title IS NOT NULL AND title <> '' "
                                    "ORDER BY doc_id ASC",
                                    "Failed to prepare advanced title query");
    if (!s) return std::unexpected(std::move(s.error()));
    constexpr std::string_view bad = "Failed to read advanced title row";
    // Stops as soon as the limit is reached; later titles could not be shown.
    while (hits.size() < limit) {
      auto row = s->step("Failed to execute advanced title query");
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto doc = s->text_at(0, bad);
      if (!doc) return std::unexpected(std::move(doc.error()));
      auto title = s->text_at(1, bad);
      if (!title) return std::unexpected(std::move(title.error()));
      if (!RE2::PartialMatch(*title, re)) continue;
      std::string snippet = *title;
      hits.push_back({std::move(*doc), std::move(*title), {}, 0, std::move(snippet), "Title", 1.0});
    }
    return {};
  };
  auto matches = scan_bodies(
      *conn, *snap->readers, re, limit,
      [&] {
        // The callback returns nothing, so a failure leaves through title_error.
        if (auto r = title_pass(); !r) title_error = std::move(r.error());
        // Set on failure as well as on a full list, because in both cases the body matches will
        // not be used.
        if (!title_error.empty() || hits.size() >= limit) titles_full = true;
      },
      titles_full);
  // The title outcome is checked before `matches`, since the scan may have been cut short. A scan
  // error is passed over when the titles alone fill the result.
  if (!title_error.empty()) return std::unexpected(std::move(title_error));
  if (hits.size() >= limit) return result;
  if (!matches) return std::unexpected(std::move(matches.error()));
  // The scan could not know how many titles would match, so it kept up to the full limit. With a
  // limit of 20 and 5 titles, at most 15 matches stay, and ordinals are read only for those.
  if (matches->size() > limit - hits.size()) matches->resize(limit - hits.size());
  std::vector<uint64_t> ordinals;
  if (auto r = fill_ordinals(*conn, *matches, ordinals); !r) return std::unexpected(std::move(r.error()));
  std::string last_doc;
  std::optional<std::string> last_title;
  for (size_t i = 0; i < matches->size(); ++i) {
    BodyMatch& m = (*matches)[i];
    // Matches are sorted by document, so one title lookup serves each run of chunks from the same
    // document.
    if (i == 0 || m.doc_id != last_doc) {
      auto title = title_of(*conn, m.doc_id);
      if (!title) return std::unexpected(std::move(title.error()));
      last_doc = m.doc_id;
      last_title = std::move(*title);
    }
    // The title is copied because the next match may need it again, and last_doc is a separate
    // copy because doc_id is moved away here. The score 0.0 is below the 1.0 of the title hits.
    hits.push_back({std::move(m.doc_id), last_title, parse_section_path(m.section_path), ordinals[i],
                    std::move(m.snippet), std::move(m.kind), 0.0});
  }
  return result;
}

// Without a runtime the answer is "unresolved", not an error. Otherwise the resolver gets the
// database path, not a connection.
std::expected<ResolveWikilinkResult, std::string> SearchState::resolve_wikilink(std::string_view source_path,
                                                                                std::string_view raw_target) const {
  auto snap = runtime_snapshot();
  if (!snap) return ResolveWikilinkResult{std::nullopt, "unresolved"};
  return wikilink::resolve_in_database(snap->db_path, source_path, raw_target);
}

}  // namespace tavo::search

// The read-only queries of SearchState: simple (metadata and full text), advanced (regular
// expression) and wikilink resolution on demand.
#include <re2/re2.h>

#include <algorithm>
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
constexpr double kMetadataScore = 1000000.0;

int64_t sql_limit(uint64_t max) {
  return static_cast<int64_t>(std::min<uint64_t>(max, std::numeric_limits<int64_t>::max()));
}

// A section path text read as an array of strings; anything else is the root section.
std::vector<std::string> parse_section_path(const std::string& text) {
  const auto v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : v) {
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
    const uint32_t cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if ((b(0) & 0xF0) == 0xE0 &&
        (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000))
      return 3;
  }
  return 0;
}

size_t space_before(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(s.size() - 1) < 0x80) return space_at(s.substr(s.size() - 1));
  for (size_t n : {2, 3})
    if (s.size() >= n && space_at(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (size_t n = space_at(s)) s.remove_prefix(n);
  while (size_t n = space_before(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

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
                                    "WHERE lower(COALESCE(title, '')) LIKE ?1 OR lower(meta_json) LIKE ?1 "
                                    "ORDER BY doc_id ASC LIMIT ?2",
                                    "Failed to prepare metadata query");
    if (!s) return std::unexpected(std::move(s.error()));
    const std::string pattern = "%" + p.normalized + "%";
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
      std::string snippet = *title ? **title : *meta;
      hits.push_back({std::move(*doc), std::move(*title), {}, 0, std::move(snippet), "Heading", kMetadataScore});
    }
  }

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

  std::set<std::tuple<std::string, std::vector<std::string>, uint64_t, std::string, std::string>> seen;
  std::vector<SimpleSearchHit> unique;
  for (auto& h : hits)
    if (seen.emplace(h.doc_id, h.section_path, h.section_ordinal, h.kind, h.snippet).second)
      unique.push_back(std::move(h));
  std::stable_sort(unique.begin(), unique.end(), [](const SimpleSearchHit& a, const SimpleSearchHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.doc_id < b.doc_id;
  });
  if (unique.size() > max_results) unique.resize(max_results);
  result.items = std::move(unique);
  return result;
}

std::expected<SimpleSearchResult, std::string> SearchState::query_advanced(const AdvancedQueryRequest& request) const {
  const std::string q(trim_unicode(request.query));
  SimpleSearchResult result{q, {}};
  if (q.empty()) return result;
  auto snap = runtime_snapshot();
  if (!snap) return result;

  RE2::Options options;
  options.set_case_sensitive(request.case_sensitive);
  options.set_log_errors(false);
  const RE2 re(re2::StringPiece(q.data(), q.size()), options);
  if (!re.ok()) return std::unexpected("Invalid regex: " + re.error());
  const uint64_t limit = request.max_results.value_or(kDefaultMaxResults);
  if (limit == 0) return result;
  auto conn = db::open_read_connection(snap->db_path);
  if (!conn) return std::unexpected(std::move(conn.error()));

  auto& hits = result.items;
  {
    auto s = db::Statement::prepare(*conn,
                                    "SELECT doc_id, title FROM documents WHERE title IS NOT NULL AND title <> '' "
                                    "ORDER BY doc_id ASC",
                                    "Failed to prepare advanced title query");
    if (!s) return std::unexpected(std::move(s.error()));
    constexpr std::string_view bad = "Failed to read advanced title row";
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
  }
  if (hits.size() < limit) {
    std::string prev_doc, prev_section;
    bool first = true;
    uint64_t counter = 0;
    auto r = db::visit_advanced_body_rows(*conn, [&](db::BodyRow&& row) {
      if (first || row.doc_id != prev_doc || row.section_path != prev_section) counter = 0;
      first = false;
      prev_doc = row.doc_id;
      prev_section = row.section_path;
      uint64_t ordinal = 0;
      if (row.section_path != "[]") {
        if (row.kind == "Heading") ordinal = counter++;
        else ordinal = counter == 0 ? 0 : counter - 1;
      }
      const std::string_view text = trim_unicode(row.raw_text);
      re2::StringPiece match;
      if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &match, 1))
        return true;
      const size_t start = static_cast<size_t>(match.data() - text.data());
      hits.push_back({std::move(row.doc_id), std::move(row.title), parse_section_path(row.section_path), ordinal,
                      tavo_indexer::snippet::build_snippet_for_range(text, start, start + match.size()),
                      std::move(row.kind), 0.0});
      return hits.size() < limit;
    });
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return result;
}

std::expected<ResolveWikilinkResult, std::string> SearchState::resolve_wikilink(std::string_view source_path,
                                                                                std::string_view raw_target) const {
  auto snap = runtime_snapshot();
  if (!snap) return ResolveWikilinkResult{std::nullopt, "unresolved"};
  return wikilink::resolve_in_database(snap->db_path, source_path, raw_target);
}

}  // namespace tavo::search

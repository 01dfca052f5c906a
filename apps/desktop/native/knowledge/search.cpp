/*
 * Searches the memory and wiki Markdown files under a vault root and returns ranked hits with
 * snippets. A request becomes SearchCriteria, the folder is listed into sorted candidates, and
 * each file is read, parsed, filtered and scored before the hits are ordered, cut and given
 * snippets. Trouble with a single file becomes a warning and a skipped path, while a bad request
 * or an unreadable directory ends the search. The context functions build on these searches, and
 * the to_json functions write the results. Nothing is cached between calls.
 */
#include "knowledge/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "knowledge/memory.hpp"
#include "knowledge/safe_paths.hpp"
#include "knowledge/text.hpp"
#include "knowledge/unicode_case.hpp"
#include "knowledge/wiki.hpp"

namespace tavo::knowledge::search {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMemoryDir = "Knowledge/memory";
constexpr std::string_view kWikiDir = "Knowledge/wiki";
constexpr std::string_view kMemoryWord = "MemoryItem";
constexpr std::string_view kWikiWord = "WikiPage";
constexpr std::string_view kUndecodableName = "file name is not valid UTF-8";

// Snippet sizes are in characters, not bytes; the width includes the ellipses, and the lead is the
// text kept before the match.
constexpr std::size_t kSnippetWidth = 240;
constexpr std::size_t kSnippetLead = 120;
constexpr std::string_view kEllipsis = "...";

KnowledgeError failure(KnowledgeErrorCode code, std::string message) { return {code, std::move(message), std::nullopt}; }

// One Markdown file of a listing. `relative` is the path as it is on disk (lossy when its
// bytes are not UTF-8); `name_error` is set when the name cannot be used.
struct Candidate {
  // Used to open the file, since it keeps the name's original bytes where `relative` may have
  // replaced some.
  fs::path absolute;
  std::string relative;
  std::optional<std::string> name_error;
};

// Links, sockets and other special entries have both flags false, so both collectors pass over
// them.
struct Entry {
  std::string name;
  bool is_dir = false;
  bool is_file = false;
};

// The entries of one directory by their own type (links not followed); std::nullopt when
// the directory does not exist.
SearchResult<std::optional<std::vector<Entry>>> read_entries(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return std::optional<std::vector<Entry>>();
    return std::unexpected(failure(KnowledgeErrorCode::IoError, last_os_error_text()));
  }
  std::vector<Entry> entries;
  std::optional<KnowledgeError> error;
  while (true) {
    // readdir returns null at the end and on failure alike; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      // Errors are stored and the loop left, rather than returned at once, so that the directory
      // is closed on this path too.
      if (errno != 0) error = failure(KnowledgeErrorCode::IoError, last_os_error_text());
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems do not report a type in the entry, so it is looked up. AT_SYMLINK_NOFOLLOW
    // keeps a link from counting as its target, which also keeps the wiki walk from looping
    // through linked directories.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = failure(KnowledgeErrorCode::IoError, last_os_error_text());
        break;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // The name is copied because the next readdir may overwrite the entry it points into.
    entries.push_back({std::string(name), type == DT_DIR, type == DT_REG});
  }
  ::closedir(d);
  if (error) return std::unexpected(*error);
  return std::optional<std::vector<Entry>>(std::move(entries));
}

void sort_candidates(std::vector<Candidate>& candidates) {
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.relative < b.relative; });
}

// Looks at the one folder only and does not descend. A folder that does not exist gives an empty
// list, not an error.
SearchResult<std::vector<Candidate>> collect_memory_markdown_paths(const fs::path& root) {
  const fs::path dir = root / kMemoryDir;
  auto entries = read_entries(dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<Candidate> out;
  if (!*entries) return out;
  for (auto& e : **entries) {
    if (!e.is_file || !e.name.ends_with(".md")) continue;
    Candidate c{dir / e.name, fmt::format("{}/{}", kMemoryDir, lossy_utf8(e.name)), std::nullopt};
    // The file stays in the list with a reason, so that the search reports it instead of dropping
    // it silently.
    if (!is_valid_utf8(e.name)) c.name_error = std::string(kUndecodableName);
    out.push_back(std::move(c));
  }
  sort_candidates(out);
  return out;
}

// Walks the tree with its own stack instead of recursion. The order in which directories are
// visited does not matter, because the whole list is sorted at the end.
SearchResult<std::vector<Candidate>> collect_wiki_markdown_paths(const fs::path& root) {
  std::vector<std::pair<fs::path, std::string>> stack{{root / kWikiDir, std::string(kWikiDir)}};
  std::vector<Candidate> out;
  while (!stack.empty()) {
    // The pair is moved into a new object before pop_back destroys the stack's element.
    auto [dir, relative] = std::move(stack.back());
    stack.pop_back();
    auto entries = read_entries(dir);
    if (!entries) return std::unexpected(entries.error());
    // A directory that does not exist, be it the wiki root or one removed during the walk, counts
    // as empty.
    if (!*entries) continue;
    for (auto& e : **entries) {
      std::string rel = fmt::format("{}/{}", relative, e.name);
      if (e.is_dir) {
        stack.emplace_back(dir / e.name, std::move(rel));
        continue;
      }
      if (!e.is_file || !e.name.ends_with(".md")) continue;
      Candidate c{dir / e.name, lossy_utf8(rel), std::nullopt};
      // The whole relative path is tested, so a directory name that is not UTF-8 also marks the
      // files below it. The path rules are applied only to text that passed this test.
      if (!is_valid_utf8(rel)) {
        c.name_error = std::string(kUndecodableName);
      } else if (auto checked = markdown::validate_wiki_page_path(rel, "path"); !checked) {
        c.name_error = fmt::format("{}: {}", checked.error().field, checked.error().message);
      }
      out.push_back(std::move(c));
    }
  }
  sort_candidates(out);
  return out;
}

// Adds one entry to each list, so a warning and its path share the same index. Code that merges
// results has to append both lists in the same order to keep that.
void push_skip(std::vector<std::string>& warnings, std::vector<std::string>& skipped, std::string_view kind,
               const std::string& path, std::string_view error) {
  skipped.push_back(path);
  warnings.push_back(fmt::format("Skipped malformed {} {}: {}", kind, path, error));
}

// The file's text, or the skip reason.
std::expected<std::string, std::string> read_candidate(const Candidate& c) {
  // A file whose name was already rejected is not opened. The reasons returned here lead to a
  // skip, so one unreadable file does not end the search.
  if (c.name_error) return std::unexpected(*c.name_error);
  auto bytes = read_file(c.absolute);
  if (!bytes) return std::unexpected("failed to read file: " + os_error_text(bytes.error()));
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("failed to read file: file is not valid UTF-8"));
  return std::move(*bytes);
}

// Only the field is normalised here; the query must already have been through
// normalize_search_text, or differences in case would hide matches.
bool contains(std::string_view field, std::string_view normalized_query) {
  return normalize_search_text(field).find(normalized_query) != std::string::npos;
}

// Blank entries are dropped, and std::nullopt means no filter. A request with only " " as a tag
// therefore filters nothing, whereas an empty list in the criteria would match nothing.
std::optional<std::vector<std::string>> normalize_filter(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    const std::string_view trimmed = text::trim(e);
    if (!trimmed.empty()) out.push_back(normalize_search_text(trimmed));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// One shared tag is enough. Tags are compared whole, so a filter "art" does not accept a tag
// "chart", and a record without tags fails once a filter is set.
bool tag_filter_passes(const std::vector<std::string>& tags, const SearchCriteria& criteria) {
  if (!criteria.tags) return true;
  for (const auto& tag : tags) {
    const std::string n = normalize_search_text(tag);
    if (std::find(criteria.tags->begin(), criteria.tags->end(), n) != criteria.tags->end()) return true;
  }
  return false;
}

template <class T>
struct Scored {
  T record;
  std::string path;
  std::uint32_t score = 0;
};

// Score first, then the newest update, then the path.
template <class T>
void order_and_cut(std::vector<Scored<T>>& scored, std::size_t limit) {
  std::stable_sort(scored.begin(), scored.end(), [](const Scored<T>& a, const Scored<T>& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.record.updated_at != b.record.updated_at) return a.record.updated_at > b.record.updated_at;
    // The path settles ties, so equal scores and dates still come out in a repeatable order.
    return a.path < b.path;
  });
  // A limit of 0 leaves no hits. Because of resize, Scored<T> has to be default constructible even
  // though the list only shrinks.
  if (scored.size() > limit) scored.resize(limit);
}

// The byte offset of character `n` of `s` (its size when shorter).
std::size_t byte_offset(std::string_view s, std::size_t n) { return text::take_chars(s, n).size(); }

// A path of white space only counts as not given, so it is not refused as empty.
bool active_path_given(const std::optional<std::string>& active_path) {
  return active_path && !text::trim(*active_path).empty();
}

// Only checks the path; the normalised form is thrown away and the caller keeps what was sent.
SearchResult<void> validate_active_path(const std::optional<std::string>& active_path) {
  if (!active_path_given(active_path)) return {};
  auto checked = markdown::validate_safe_vault_relative_path(*active_path, "active_path");
  if (!checked) return std::unexpected(to_knowledge_error(checked.error()));
  return {};
}

// Called last by the result writers so that these two keys close the object, as ordered_json keeps
// insertion order.
void write_lists(nlohmann::ordered_json& j, const std::vector<std::string>& warnings,
                 const std::vector<std::string>& skipped) {
  j["warnings"] = warnings;
  j["skipped_paths"] = skipped;
}

template <class H>
nlohmann::ordered_json hit_list(const std::vector<H>& hits) {
  // Starts as an array because a default JSON value is null, which is what an empty list would
  // otherwise become.
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& h : hits) a.push_back(h);
  return a;
}

nlohmann::ordered_json ref_list(const std::vector<SourceRef>& refs) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& r : refs) a.push_back(r);
  return a;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const MemorySearchHit& h) {
  j = nlohmann::ordered_json::object();
  j["id"] = h.id;
  j["path"] = h.path;
  j["title"] = h.title;
  // The key is left out, not written as null, when the item has no kind.
  if (h.kind) j["kind"] = *h.kind;
  j["snippet"] = h.snippet;
  j["tags"] = h.tags;
  j["source_refs"] = ref_list(h.source_refs);
  j["score"] = h.score;
}

void to_json(nlohmann::ordered_json& j, const WikiSearchHit& h) {
  j = nlohmann::ordered_json::object();
  j["path"] = h.path;
  j["id"] = h.id;
  j["title"] = h.title;
  j["page_type"] = h.page_type;
  j["snippet"] = h.snippet;
  j["tags"] = h.tags;
  j["source_refs"] = ref_list(h.source_refs);
  j["score"] = h.score;
}

void to_json(nlohmann::ordered_json& j, const MemorySearchResult& r) {
  j = nlohmann::ordered_json::object();
  j["hits"] = hit_list(r.hits);
  write_lists(j, r.warnings, r.skipped_paths);
}

void to_json(nlohmann::ordered_json& j, const WikiSearchResult& r) {
  j = nlohmann::ordered_json::object();
  j["hits"] = hit_list(r.hits);
  write_lists(j, r.warnings, r.skipped_paths);
}

void to_json(nlohmann::ordered_json& j, const MemoryContextResult& r) {
  j = nlohmann::ordered_json::object();
  j["query"] = r.query;
  j["memories"] = hit_list(r.memories);
  write_lists(j, r.warnings, r.skipped_paths);
}

void to_json(nlohmann::ordered_json& j, const KnowledgeContextResult& r) {
  j = nlohmann::ordered_json::object();
  j["query"] = r.query;
  if (r.active_path) j["active_path"] = *r.active_path;
  j["memory_hits"] = hit_list(r.memory_hits);
  j["wiki_hits"] = hit_list(r.wiki_hits);
  write_lists(j, r.warnings, r.skipped_paths);
}

// Returns the trimmed query in its original spelling, because the context results show it back;
// normalising happens later. The length limit counts characters after trimming, so multi-byte
// letters count once. Checking an already trimmed query again gives the same text, which lets the
// context functions call it before the searches do.
SearchResult<std::string> validate_query(std::string_view query) {
  const std::string_view trimmed = text::trim(query);
  if (trimmed.empty()) return std::unexpected(failure(KnowledgeErrorCode::InvalidArgument, "query must not be empty"));
  if (text::char_count(trimmed) > kMaxQueryChars) {
    return std::unexpected(failure(KnowledgeErrorCode::InvalidArgument,
                                   fmt::format("query must be at most {} characters", kMaxQueryChars)));
  }
  return std::string(trimmed);
}

// Both sides of a text comparison go through this, so "É" finds "é" whether it was stored composed
// or as a letter with a combining accent. Composing is applied only to valid UTF-8; other input is
// just lower-cased.
std::string normalize_search_text(std::string_view s) {
  if (text::is_valid_utf8(s)) return text::to_lower_full(text::to_nfc(s));
  return text::to_lower_full(s);
}

SearchResult<SearchCriteria> normalize_search_request(const SearchMemoryRequest& request) {
  auto query = validate_query(request.query);
  if (!query) return std::unexpected(query.error());
  SearchCriteria c;
  c.query = normalize_search_text(*query);
  // A missing limit takes the default, and a larger one is lowered to the maximum without an
  // error.
  c.limit = static_cast<std::size_t>(std::min(request.limit.value_or(kDefaultLimit), kMaxLimit));
  c.tags = normalize_filter(request.tags);
  c.kinds = normalize_filter(request.kinds);
  return c;
}

SearchResult<SearchCriteria> normalize_wiki_search_request(const SearchWikiRequest& request) {
  auto query = validate_query(request.query);
  if (!query) return std::unexpected(query.error());
  SearchCriteria c;
  c.query = normalize_search_text(*query);
  c.limit = static_cast<std::size_t>(std::min(request.limit.value_or(kDefaultLimit), kMaxLimit));
  c.tags = normalize_filter(request.tags);
  // Type names are stored as to_string spells them, without normalising. matches_wiki_filters
  // compares with the same spelling, so the two have to change together.
  if (!request.page_types.empty()) {
    std::vector<std::string> names;
    for (auto t : request.page_types) names.emplace_back(to_string(t));
    c.kinds = std::move(names);
  }
  return c;
}

// An empty list means both sources. Repeats are dropped and the first occurrence keeps its place.
std::vector<KnowledgeContextInclude> normalize_context_include(const std::vector<KnowledgeContextInclude>& include) {
  if (include.empty()) return {KnowledgeContextInclude::Memory, KnowledgeContextInclude::Wiki};
  std::vector<KnowledgeContextInclude> out;
  for (auto i : include) {
    if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
  }
  return out;
}

// The tag and kind filters must both pass; within each, one match is enough. An item without a
// kind fails as soon as kinds are asked for.
bool matches_filters(const MemoryItem& item, const SearchCriteria& criteria) {
  if (!tag_filter_passes(item.tags, criteria)) return false;
  if (criteria.kinds) {
    if (!item.kind) return false;
    const std::string kind = normalize_search_text(*item.kind);
    if (std::find(criteria.kinds->begin(), criteria.kinds->end(), kind) == criteria.kinds->end()) return false;
  }
  return true;
}

bool matches_wiki_filters(const WikiPage& page, const SearchCriteria& criteria) {
  if (!tag_filter_passes(page.tags, criteria)) return false;
  if (criteria.kinds) {
    const std::string_view type = to_string(page.page_type);
    if (std::find(criteria.kinds->begin(), criteria.kinds->end(), type) == criteria.kinds->end()) return false;
  }
  return true;
}

// Returns the weight of the first field that matches, tried in the order title, tags, kind, body;
// weights are not added up. 0 means no match and the caller drops the item, so the weights must
// stay above zero.
std::uint32_t score_memory(const MemoryItem& item, std::string_view q) {
  if (contains(item.title, q)) return kTitleWeight;
  for (const auto& tag : item.tags) {
    if (contains(tag, q)) return kTagWeight;
  }
  if (item.kind && contains(*item.kind, q)) return kTypeWeight;
  if (contains(item.body, q)) return kBodyWeight;
  return 0;
}

std::uint32_t score_wiki(const WikiPage& page, std::string_view q) {
  if (contains(page.title, q)) return kTitleWeight;
  for (const auto& tag : page.tags) {
    if (contains(tag, q)) return kTagWeight;
  }
  // The type name is searched as to_string spells it, not through normalize_search_text as the
  // other fields are.
  if (std::string_view(to_string(page.page_type)).find(q) != std::string_view::npos) return kTypeWeight;
  if (contains(page.body, q)) return kBodyWeight;
  return 0;
}

// Cuts at most 240 characters around the first match. With a body of 1000 characters and a match
// at 300, start is 180 and width 237, so end is 417 and drops to 414 for the trailing ellipsis: 3
// + 234 + 3 = 240. With a match at 50 the text runs from 0 to 237 plus one ellipsis.
std::string make_snippet(std::string_view body, std::string_view q) {
  if (body.empty()) return {};
  const std::string normalized = normalize_search_text(body);
  const std::size_t found = normalized.find(q);
  // Matches are found as byte offsets but counted in characters, so a cut cannot split a
  // multi-byte letter. A hit by title or tag may have no match in the body, and the snippet then
  // starts at 0.
  const std::size_t m = found == std::string::npos ? 0 : text::char_count(std::string_view(normalized).substr(0, found));
  const std::size_t start = m < kSnippetLead ? 0 : m - kSnippetLead;
  const std::size_t width = m <= kSnippetLead ? kSnippetWidth : kSnippetWidth - kEllipsis.size();
  std::size_t end = start + width;
  const std::size_t length = text::char_count(body);
  bool trailing = false;
  // When the window reaches the end, nothing is cut off: for a length of 400 and a match at 300,
  // the snippet is one ellipsis and the last 220 characters.
  if (end < length) {
    end -= kEllipsis.size();
    trailing = true;
  }
  // Positions come from the normalised text; past the stored body's end they are clamped.
  const std::size_t from = byte_offset(body, std::min(start, length));
  const std::size_t to = byte_offset(body, std::min(end, length));
  std::string out;
  if (m > kSnippetLead) out += kEllipsis;
  out.append(body.substr(from, to - from));
  if (trailing) out += kEllipsis;
  return out;
}

SearchResult<MemorySearchResult> search_memory_for_root(const fs::path& root, const SearchMemoryRequest& request) {
  auto criteria = normalize_search_request(request);
  // The request is checked before the disk is touched, so a bad query fails even when the folder
  // is missing.
  if (!criteria) return std::unexpected(criteria.error());
  auto candidates = collect_memory_markdown_paths(root);
  if (!candidates) return std::unexpected(candidates.error());

  MemorySearchResult result;
  std::vector<Scored<MemoryItem>> scored;
  for (const auto& c : *candidates) {
    auto text = read_candidate(c);
    if (!text) {
      push_skip(result.warnings, result.skipped_paths, kMemoryWord, c.relative, text.error());
      continue;
    }
    auto item = markdown::parse_memory_item(*text);
    if (!item) {
      push_skip(result.warnings, result.skipped_paths, kMemoryWord, c.relative,
                fmt::format("{}: {}", item.error().field, item.error().message));
      continue;
    }
    // The file name has to be the item's id, so id "abc" is accepted only from
    // Knowledge/memory/abc.md. The path returned in a hit can thus be rebuilt from the id.
    std::string path = fmt::format("{}/{}.md", kMemoryDir, item->id);
    if (path != c.relative) {
      push_skip(result.warnings, result.skipped_paths, kMemoryWord, c.relative,
                fmt::format("filename does not match MemoryItem id {}", item->id));
      continue;
    }
    // Filtering comes after the skip checks, so malformed files are reported whatever the query or
    // filters ask for.
    if (!matches_filters(*item, *criteria)) continue;
    const std::uint32_t score = score_memory(*item, criteria->query);
    if (score == 0) continue;
    scored.push_back({std::move(*item), std::move(path), score});
  }
  order_and_cut(scored, criteria->limit);
  // Snippets are made after the cut because each one normalises a whole body again, which would be
  // wasted on dropped items.
  for (auto& s : scored) {
    MemoryItem& m = s.record;
    result.hits.push_back({m.id, s.path, m.title, m.kind, make_snippet(m.body, criteria->query), m.tags, m.source_refs,
                           s.score});
  }
  return result;
}

SearchResult<WikiSearchResult> search_wiki_for_root(const fs::path& root, const SearchWikiRequest& request) {
  auto criteria = normalize_wiki_search_request(request);
  if (!criteria) return std::unexpected(criteria.error());
  auto candidates = collect_wiki_markdown_paths(root);
  if (!candidates) return std::unexpected(candidates.error());

  WikiSearchResult result;
  std::vector<Scored<WikiPage>> scored;
  for (const auto& c : *candidates) {
    auto text = read_candidate(c);
    if (!text) {
      push_skip(result.warnings, result.skipped_paths, kWikiWord, c.relative, text.error());
      continue;
    }
    auto page = markdown::parse_wiki_page(*text);
    if (!page) {
      push_skip(result.warnings, result.skipped_paths, kWikiWord, c.relative,
                fmt::format("{}: {}", page.error().field, page.error().message));
      continue;
    }
    if (!matches_wiki_filters(*page, *criteria)) continue;
    const std::uint32_t score = score_wiki(*page, criteria->query);
    if (score == 0) continue;
    // Pages take their path from the disk, with no comparison against the id. Names with an error
    // were already skipped by read_candidate, so this path passed the wiki path check.
    scored.push_back({std::move(*page), c.relative, score});
  }
  order_and_cut(scored, criteria->limit);
  for (auto& s : scored) {
    WikiPage& p = s.record;
    result.hits.push_back({s.path, p.id, p.title, p.page_type, make_snippet(p.body, criteria->query), p.tags,
                           p.source_refs, s.score});
  }
  return result;
}

SearchResult<MemoryContextResult> memory_context_for_root(const fs::path& root, const MemoryContextRequest& request) {
  // The active path is validated first, so its error wins over that of the query. It has no
  // influence on which memories are found.
  if (auto v = validate_active_path(request.active_path); !v) return std::unexpected(v.error());
  auto query = validate_query(request.query);
  if (!query) return std::unexpected(query.error());
  // No tags or kinds are passed, so the query alone selects the hits.
  auto found = search_memory_for_root(root, SearchMemoryRequest{*query, request.limit, {}, {}});
  if (!found) return std::unexpected(found.error());
  return MemoryContextResult{std::move(*query), std::move(found->hits), std::move(found->warnings),
                             std::move(found->skipped_paths)};
}

SearchResult<KnowledgeContextResult> knowledge_context_for_root(const fs::path& root,
                                                                const KnowledgeContextRequest& request) {
  if (auto v = validate_active_path(request.active_path); !v) return std::unexpected(v.error());
  auto query = validate_query(request.query);
  if (!query) return std::unexpected(query.error());
  const auto include = normalize_context_include(request.include);
  auto wants = [&](KnowledgeContextInclude i) { return std::find(include.begin(), include.end(), i) != include.end(); };

  KnowledgeContextResult result;
  result.query = *query;
  // Echoed as it was sent, not in normalised form.
  result.active_path = request.active_path;
  if (wants(KnowledgeContextInclude::Memory)) {
    // The limit applies to each source separately, so a limit of 5 can give 5 memories and 5
    // pages. An error in either search discards the whole result, including hits already found.
    auto memory = search_memory_for_root(root, SearchMemoryRequest{*query, request.limit, {}, {}});
    if (!memory) return std::unexpected(memory.error());
    result.memory_hits = std::move(memory->hits);
    result.warnings = std::move(memory->warnings);
    result.skipped_paths = std::move(memory->skipped_paths);
  }
  if (wants(KnowledgeContextInclude::Wiki)) {
    auto wiki = search_wiki_for_root(root, SearchWikiRequest{*query, request.limit, {}, {}});
    if (!wiki) return std::unexpected(wiki.error());
    result.wiki_hits = std::move(wiki->hits);
    // Wiki entries are added behind the memory ones in both lists, which keeps each warning at the
    // index of its path. Memory comes first whatever the order in `include`.
    result.warnings.insert(result.warnings.end(), wiki->warnings.begin(), wiki->warnings.end());
    result.skipped_paths.insert(result.skipped_paths.end(), wiki->skipped_paths.begin(), wiki->skipped_paths.end());
  }
  return result;
}

}  // namespace tavo::knowledge::search

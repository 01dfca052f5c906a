/*
 * Merges two edited versions of a text against their base, line by line, and builds names for
 * conflict copies. merge_markdown() has three outcomes: the merged text, an empty optional when
 * both sides changed the same line differently, and an error when a merge by lines is needed but
 * some content is not UTF-8. conflict_copy_relative_path() cleans the path, adds a UTC time stamp
 * and counts up to find a free name under root. No state is kept between calls, and nothing is
 * written to disk.
 */
#include "sync/engine/merge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "sync/base/types.hpp"

namespace tavo::sync {

namespace fs = std::filesystem;

namespace {

// Each piece keeps its newline, so the pieces joined give the text back, and a last line without
// one differs from the same line with one. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Rounds down where `/` rounds toward zero, so times before 1970 land in the right day: -1 ms is
// second -1 of day -1, that is 23:59:59.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

SyncResult<std::optional<std::string>> merge_markdown(std::string_view base, std::string_view local,
                                                      std::string_view remote) {
  // These shortcuts come before the UTF-8 check, so other bytes still pass when the sides agree or
  // only one of them changed.
  if (local == remote) return std::optional<std::string>(std::string(local));
  if (base == local) return std::optional<std::string>(std::string(remote));
  if (base == remote) return std::optional<std::string>(std::string(local));
  if (!valid_utf8(base) || !valid_utf8(local) || !valid_utf8(remote))
    return std::unexpected(SyncError::invalid_argument("markdown merge requires utf-8 content"));
  auto b = lines_of(base), l = lines_of(local), r = lines_of(remote);
  size_t n = std::max({b.size(), l.size(), r.size()});
  std::string out;
  out.reserve(std::max(local.size(), remote.size()));
  for (size_t i = 0; i < n; ++i) {
    // Lines pair up by index, and a missing one is an empty view, which no real line can be. With
    // base lines a, b, local a and remote A, b, the second row takes local's deletion and the
    // result is A alone.
    std::string_view bi = i < b.size() ? b[i] : std::string_view();
    std::string_view li = i < l.size() ? l[i] : std::string_view();
    std::string_view ri = i < r.size() ? r[i] : std::string_view();
    if (li == ri) out += li;
    else if (li == bi) out += ri;
    else if (ri == bi) out += li;
    else return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(out));
}

std::string timestamp_utc(int64_t ms) {
  int64_t seconds = floor_div(ms, 1000);
  int64_t days = floor_div(seconds, 86400);
  int64_t sod = seconds - days * 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year counted from March: 1970-01-01 comes out as year 1969, doy
  // 306, mp 10, so m is 1 and the year moves up to 1970.
  if (m <= 2) ++y;
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", y, m, d, sod / 3600, (sod / 60) % 60, sod % 60);
}

SyncResult<fs::path> validate_relative_path(std::string_view path) {
  if (blank(path)) return std::unexpected(SyncError::invalid_argument("conflict source path is required"));
  fs::path p{std::string(path)};
  fs::path out;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    // A `..` is refused, not resolved, so a/../b fails too, while ./a//b becomes a/b.
    if (s == ".." || s == "/" || p.has_root_path())
      return std::unexpected(SyncError::invalid_argument("conflict source path must be vault-relative"));
    out /= part;
  }
  if (out.empty()) return std::unexpected(SyncError::invalid_argument("conflict source path is required"));
  return out;
}

SyncResult<std::string> path_to_slash_string(const fs::path& path) {
  std::string s = path.native();
  if (!valid_utf8(s)) return std::unexpected(SyncError::invalid_argument("conflict path is not utf-8"));
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

SyncResult<std::string> conflict_copy_relative_path(std::string_view path, int64_t now_ms, const fs::path& root) {
  auto cleaned = validate_relative_path(path);
  if (!cleaned) return std::unexpected(cleaned.error());
  std::string stamp = timestamp_utc(now_ms);
  fs::path parent = cleaned->parent_path();
  std::string name = cleaned->filename().native();
  size_t dot = name.rfind('.');
  std::string stem = name, ext;
  bool has_ext = false;
  // A leading dot starts a hidden name, not an extension, so .env keeps its whole name as the
  // stem.
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
    has_ext = valid_utf8(ext);
  }
  if (!valid_utf8(stem)) return std::unexpected(SyncError::invalid_argument("conflict source path is invalid"));
  for (uint64_t counter = 1; counter <= kMaxConflictCopyCounter; ++counter) {
    std::string suffix = counter == 1 ? fmt::format(".conflict-{}", stamp) : fmt::format(".conflict-{}-{}", stamp, counter);
    if (has_ext) suffix += "." + ext;
    // A long name keeps as much of its stem as fits the file system's name limit.
    std::string_view kept = stem;
    if (kept.size() + suffix.size() > kMaxFileNameBytes) {
      // Only the stem is cut, so stamp, counter and extension survive. If the cut falls on the
      // second byte of a two-byte character, room steps back one and the whole character goes,
      // which keeps the name valid UTF-8.
      size_t room = suffix.size() < kMaxFileNameBytes ? kMaxFileNameBytes - suffix.size() : 0;
      while (room > 0 && (static_cast<unsigned char>(stem[room]) & 0xC0) == 0x80) --room;
      kept = kept.substr(0, room);
    }
    auto text = path_to_slash_string(parent / (std::string(kept) + suffix));
    if (!text) return std::unexpected(text.error());
    std::error_code ec;
    if (!fs::exists(root / *text, ec) || ec) return *text;
  }
  return std::unexpected(SyncError::invalid_argument(
      fmt::format("no free conflict copy name beside {} after {} tries", quoted_excerpt(path), kMaxConflictCopyCounter)));
}

}  // namespace tavo::sync

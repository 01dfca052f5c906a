/*
 * Parses and orders semantic versions, vets update addresses and turns manifest text into a
 * Manifest. parse_manifest runs the whole chain of nesting depth, JSON syntax, field types, size
 * range, version and address, so a Manifest it returns has passed each check. offers_update parses
 * both versions itself before comparing them, so it also reports a malformed running version. The
 * functions share no state and report refusals as an UpdaterError.
 */
#include <nlohmann/json.hpp>

#include <charconv>

#include "common/json_read.hpp"
#include "updater/updater.hpp"

namespace tavo::updater {
namespace {

UpdaterError err(std::string m) { return UpdaterError{std::move(m)}; }

// Accepts a decimal that fits 64 bits and has no leading zero: "0" passes, "01" does not, and
// from_chars reports a larger value as out of range.
bool numeric_id(std::string_view s, std::uint64_t* out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc{} && p == s.data() + s.size();
}

bool ident_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
      return false;
  return true;
}

// Keeps empty pieces: "a..b" gives "a", "", "b", and empty input gives one empty piece.
// parse_version relies on this to refuse doubled or trailing dots. The views point into the
// caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

UResult<SemVer> parse_version(std::string_view text) {
  auto bad = [&] { return std::unexpected(err("not a semantic version: " + std::string(text))); };
  std::string_view core = text;
  // Build metadata is cut off first because it may itself hold a '-', which would otherwise be
  // taken for the start of a pre-release. It is checked but not stored, so it cannot affect
  // precedence.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    for (auto id : split(core.substr(plus + 1), '.'))
      if (!ident_chars(id)) return bad();
    core = core.substr(0, plus);
  }
  SemVer v;
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    for (auto id : split(v.pre, '.')) {
      std::uint64_t n;
      if (!ident_chars(id)) return bad();
      bool digits = id.find_first_not_of("0123456789") == std::string_view::npos;
      // The leading-zero rule applies to all-digit identifiers alone: "1.2.3-01" is refused,
      // "1.2.3-0a" passes.
      if (digits && !numeric_id(id, &n)) return bad();
    }
    core = core.substr(0, dash);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3 || !numeric_id(parts[0], &v.major) || !numeric_id(parts[1], &v.minor) ||
      !numeric_id(parts[2], &v.patch))
    return bad();
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  auto c3 = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = c3(a.major, b.major)) return c;
  if (int c = c3(a.minor, b.minor)) return c;
  if (int c = c3(a.patch, b.patch)) return c;
  // With equal numbers a release outranks its pre-releases: 1.0.0 against 1.0.0-rc.1 gives 1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  auto pa = split(a.pre, '.'), pb = split(b.pre, '.');
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    std::uint64_t na, nb;
    bool da = numeric_id(pa[i], &na), db = numeric_id(pb[i], &nb);
    if (da && db) {
      if (int c = c3(na, nb)) return c;
    } else if (da != db) {
      return da ? -1 : 1;  // numeric identifiers sort first
    } else if (int c = pa[i].compare(pb[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // The shared identifiers are all equal here, so the longer list ranks higher: alpha.1 comes
  // after alpha.
  return c3(pa.size(), pb.size());
}

UResult<void> check_url(std::string_view url, bool allow_loopback_http) {
  if (url.starts_with("https://") && url.size() > 8) return {};
  if (allow_loopback_http && url.starts_with("http://")) {
    std::string_view rest = url.substr(7);
    // User information ("127.0.0.1:80@host") would name another host.
    if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos)
      return std::unexpected(err("update address must use https"));
    // The host must be followed by the end, ':' or '/', so "127.0.0.1.evil" matches no entry and
    // falls through to the refusal.
    for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"})
      if (rest.starts_with(host) &&
          (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/'))
        return {};
  }
  return std::unexpected(err("update address must use https"));
}

UResult<Manifest> parse_manifest(std::string_view text, bool allow_loopback_http) {
  if (json_text_too_deep(text)) return std::unexpected(err("update manifest: " + json_too_deep_text()));
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(err("update manifest is not a JSON object"));
  auto str = [&](const char* k) -> UResult<std::string> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return std::unexpected(err(std::string("update manifest field \"") + k + "\" is missing or not text"));
    return it->get<std::string>();
  };
  Manifest m;
  TAVO_TRY(m.version, str("version"));
  TAVO_TRY(m.url, str("url"));
  TAVO_TRY(m.signature, str("signature"));
  auto size = j.find("size");
  // The parser marks only non-negative integers as unsigned, so -1, 1.5 and "1" stop here and the
  // conversion below cannot wrap a negative number into a huge size.
  if (size == j.end() || !size->is_number_unsigned())
    return std::unexpected(err("update manifest field \"size\" is missing or not a whole number"));
  m.size = size->get<std::uint64_t>();
  if (m.size == 0 || m.size > kMaxArchiveSize)
    return std::unexpected(err("update archive size is out of range"));
  TAVO_TRY_VOID(parse_version(m.version));
  TAVO_TRY_VOID(check_url(m.url, allow_loopback_http));
  return m;
}

UResult<bool> offers_update(const Manifest& m, std::string_view running_version) {
  TAVO_TRY(SemVer offered, parse_version(m.version));
  TAVO_TRY(SemVer running, parse_version(running_version));
  return compare(offered, running) > 0;
}

}  // namespace tavo::updater

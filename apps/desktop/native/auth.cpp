/*
 * Keeps the sign-in state: tokens in the credential store, the cached profile and plug-in grants
 * as JSON files under the data root, and one pending state string in memory. Each record has a
 * text writer and a parser that also accepts an array of its values in field order. Reading tokens
 * can move an older token file into the store, and reading grants can write missing defaults back,
 * so reads here may change stored data. The pending slot and the grant file have separate locks;
 * the grant lock is held over whole read-change-write sequences. The date helpers turn expiry
 * times into text and back.
 */
#include "auth.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "platform/args.hpp"
#include "platform/credential_store.hpp"
#include "variant.hpp"

namespace tavo::auth {
namespace {

namespace fs = std::filesystem;
// Plain (key-sorted) JSON: big grant maps are read with logarithmic lookups.
using PlainJson = nlohmann::json;

TokenError storage(std::string message) { return TokenError::storage(std::move(message)); }
TokenError fs_error(const std::error_code& ec) { return storage(ec.message()); }

// With the replace handler, invalid UTF-8 is written as U+FFFD; the default handler would throw.
std::string pretty(const PlainJson& v) { return v.dump(2, ' ', false, PlainJson::error_handler_t::replace); }

// The record's members in order, two-space indent, no final line feed.
std::string pretty_strings(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out = "{\n";
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    // Keys and values go through dump so that quotes, backslashes and control characters are
    // escaped.
    out += PlainJson(std::string(k)).dump();
    out += ": ";
    out += PlainJson(std::string(v)).dump(-1, ' ', false, PlainJson::error_handler_t::replace);
  }
  out += "\n}";
  return out;
}

// Parses JSON and refuses a member given twice in the top-level object.
std::expected<PlainJson, std::string> parse_top_level_unique(std::string_view text) {
  // One set of seen keys for each object that is currently open. Only the outermost object's set
  // is filled; in nested objects a repeated key is accepted and the last value wins.
  std::vector<std::set<std::string>> open;
  std::string duplicate;
  auto callback = [&](int, PlainJson::parse_event_t event, PlainJson& parsed) {
    switch (event) {
      case PlainJson::parse_event_t::object_start: open.emplace_back(); break;
      case PlainJson::parse_event_t::object_end: open.pop_back(); break;
      case PlainJson::parse_event_t::key:
        if (open.size() == 1 && !open.back().insert(parsed.get<std::string>()).second) {
          duplicate = parsed.get<std::string>();
          // Throwing is how the callback stops the parser. The type is not one of nlohmann's, so
          // the handlers below can tell a duplicate from a syntax error.
          throw std::invalid_argument("duplicate");
        }
        break;
      default: break;
    }
    return true;
  };
  // Refuses excessive nesting before the parser starts to build values.
  if (json_text_too_deep(text)) return std::unexpected(json_too_deep_text());
  try {
    return PlainJson::parse(text.begin(), text.end(), callback);
  } catch (const std::invalid_argument&) {
    return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
  } catch (const PlainJson::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// A record of string fields: an object with every key (unknown keys ignored), or an array of
// the values in field order.
std::expected<std::vector<std::string>, std::string> read_string_record(std::string_view text,
                                                                       std::string_view name,
                                                                       std::initializer_list<const char*> keys) {
  // The result is in the order of `keys`, whatever the order in the file, so callers can index it
  // by position. For an object, the first key that is missing or not a string decides the error.
  auto v = parse_top_level_unique(text);
  if (!v) return std::unexpected(v.error());
  std::vector<std::string> out;
  const std::string what = fmt::format("struct {}", name);
  auto take = [&](const PlainJson& field) -> std::expected<void, std::string> {
    if (!field.is_string()) return std::unexpected(platform::invalid_type(Json(field), "a string"));
    out.push_back(field.get<std::string>());
    return {};
  };
  if (v->is_object()) {
    for (const char* k : keys) {
      auto it = v->find(k);
      if (it == v->end()) return std::unexpected(platform::missing_field(k));
      if (auto r = take(*it); !r) return std::unexpected(r.error());
    }
    return out;
  }
  if (v->is_array()) {
    // The array form has no names to match, so its length must be exact; an extra value is an
    // error, while an extra key in an object is ignored.
    if (v->size() != keys.size())
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", v->size(), what, keys.size()));
    for (const auto& field : *v)
      if (auto r = take(field); !r) return std::unexpected(r.error());
    return out;
  }
  return std::unexpected(platform::invalid_type(Json(*v), what));
}

std::string token_service() { return variant::keychain_service("auth"); }

bool file_exists(const fs::path& p) {
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link whose target is gone still
  // counts as present. A lookup that fails counts as absent.
  const auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Removes the file when it exists.
std::expected<void, TokenError> remove_if_present(const fs::path& p) {
  if (!file_exists(p)) return {};
  std::error_code ec;
  fs::remove(p, ec);
  // A file that disappears between the check and the removal is no failure, since the goal is
  // reached anyway.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(fs_error(ec));
  return {};
}

std::expected<void, TokenError> write_root_file(std::string_view name, std::string_view text) {
  auto root = tavo_root();
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  // The root may not exist before the first write, and the atomic write needs its directory.
  make_directories(*root, ec);
  if (ec) return std::unexpected(fs_error(ec));
  if (auto w = write_file_atomic(*root / name, text); !w) return std::unexpected(fs_error(w.error()));
  return {};
}

// Called by read_tokens when the store has no entry. Without an old token file the answer is
// not_found, which has_tokens turns into a plain false.
std::expected<StoredTokens, TokenError> migrate_legacy_tokens(platform::CredentialStore& store) {
  auto root = tavo_root();
  if (!root) return std::unexpected(root.error());
  const fs::path file = *root / kLegacyTokenFile;
  if (!file_exists(file)) return std::unexpected(TokenError::not_found());
  auto bytes = read_file(file);
  if (!bytes) return std::unexpected(fs_error(bytes.error()));
  auto fields = read_string_record(*bytes, "LegacyStoredTokens", {"access_token", "refresh_token"});
  if (!fields) return std::unexpected(storage(fields.error()));
  // The old record carries no expiry, so the tokens are given one hour from now.
  StoredTokens tokens{(*fields)[0], (*fields)[1], rfc3339_after(std::chrono::system_clock::now(), 3600)};
  // The store is written before the file is deleted. If the write fails, the file is still there
  // for the next attempt; in the other order a failure would lose the tokens.
  if (auto w = write_tokens(store, tokens); !w) return std::unexpected(w.error());
  std::error_code ec;
  fs::remove(file, ec);
  // The tokens are already in the store at this point, so the next read finds them there even
  // though this call reports an error.
  if (ec) return std::unexpected(fs_error(ec));
  return tokens;
}

// Reads a decimal number with an optional leading "+", within `max`.
template <class T>
std::optional<T> read_number(std::string_view s, uint64_t max) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Covers both an empty text and a lone "+".
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests whether v * 10 + d would pass max without computing it, so nothing can wrap. With max
    // 2147483647 and v 214748364, a next digit 7 gives the limit 214748364 and is accepted; 8
    // gives 214748363 and is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return static_cast<T>(v);
}

// Keeps empty pieces: "a::b" gives "a", "" and "b", and an empty text gives one empty piece. The
// views point into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// 9999-12-31T23:59:59Z in seconds since the epoch.
constexpr int64_t kLatestExpiry = 253402300799;

// ---- pending state and the grant file's lock ----

std::mutex& pending_mu() {
  static std::mutex mu;
  return mu;
}
// Holds at most one pending state for the process. Use it only with pending_mu held.
std::optional<std::string>& pending_slot() {
  static std::optional<std::string> slot;
  return slot;
}
// Recursive because is_plugin_authorized and set_plugin_authorized hold it while they call
// load_permissions and write_permissions, which lock it again; a plain mutex would deadlock there.
std::recursive_mutex& permissions_mu() {
  static std::recursive_mutex mu;
  return mu;
}

// The code points with Unicode's White_Space property. Zero-width characters such as U+200B and
// U+FEFF are not among them and survive trimming.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of a well-formed sequence at s[i] and its length; 0xFFFD (length 1) otherwise.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Gives the six payload bits of the byte k places on, or nothing when the text ends there or the
  // byte is not of the form 10xxxxxx.
  auto cont = [&](size_t k) -> std::optional<char32_t> {
    if (i + k >= s.size()) return std::nullopt;
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    return static_cast<char32_t>(c & 0x3F);
  };
  // Stays 1 until the whole sequence has been read, so a caller can always step past a bad byte.
  len = 1;
  if (b < 0x80) return b;
  // The lead byte's high bits give the length: 110 means two bytes, 1110 three and 11110 four. For
  // E3 80 80 that is three; the lead leaves 3, and two shifts by six bits make it 0x3000.
  int n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0) return 0xFFFD;
  char32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (int k = 1; k < n; ++k) {
    auto c = cont(static_cast<size_t>(k));
    if (!c) return 0xFFFD;
    cp = (cp << 6) | *c;
  }
  len = static_cast<size_t>(n);
  return cp;
}

}  // namespace

// ---- record texts ----

std::string stored_tokens_text(const StoredTokens& t) {
  return pretty_strings({{"access_token", t.access_token}, {"refresh_token", t.refresh_token}, {"expires_at", t.expires_at}});
}

std::string profile_text(const CachedProfile& p) {
  return pretty_strings({{"email", p.email}, {"fetched_at", p.fetched_at}});
}

std::string permissions_text(const AuthPermissions& p) {
  // Written by hand: member order is fixed (requested first), grant keys in byte order.
  PlainJson requested = PlainJson::array();
  for (const auto& id : p.requested_plugins) requested.push_back(id);
  PlainJson authorized = PlainJson::object();
  for (const auto& [id, on] : p.authorized_plugins) authorized[id] = on;
  // The inner texts were laid out from column zero, so each line after the first moves in by two
  // spaces. Newlines inside strings are escaped by dump, which means only layout newlines are seen
  // here.
  auto indent = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      out += c;
      if (c == '\n') out += "  ";
    }
    return out;
  };
  return "{\n  \"requested_plugins\": " + indent(pretty(requested)) + ",\n  \"authorized_plugins\": " +
         indent(pretty(authorized)) + "\n}";
}

std::expected<StoredTokens, std::string> parse_stored_tokens(std::string_view text) {
  auto f = read_string_record(text, "StoredTokens", {"access_token", "refresh_token", "expires_at"});
  if (!f) return std::unexpected(f.error());
  // The positions follow the key list just above; change the two together.
  return StoredTokens{(*f)[0], (*f)[1], (*f)[2]};
}

std::expected<CachedProfile, std::string> parse_profile(std::string_view text) {
  auto f = read_string_record(text, "CachedProfile", {"email", "fetched_at"});
  if (!f) return std::unexpected(f.error());
  return CachedProfile{(*f)[0], (*f)[1]};
}

std::expected<AuthPermissions, std::string> parse_permissions(std::string_view text) {
  auto v = parse_top_level_unique(text);
  if (!v) return std::unexpected(v.error());
  AuthPermissions out;
  auto read_requested = [&](const PlainJson& a) -> std::expected<void, std::string> {
    if (!a.is_array()) return std::unexpected(platform::invalid_type(Json(a), "a sequence"));
    for (const auto& e : a) {
      if (!e.is_string()) return std::unexpected(platform::invalid_type(Json(e), "a string"));
      // A set, so an id listed twice in the file is kept once.
      out.requested_plugins.insert(e.get<std::string>());
    }
    return {};
  };
  auto read_authorized = [&](const PlainJson& o) -> std::expected<void, std::string> {
    if (!o.is_object()) return std::unexpected(platform::invalid_type(Json(o), "a map"));
    for (const auto& [k, e] : o.items()) {
      if (!e.is_boolean()) return std::unexpected(platform::invalid_type(Json(e), "a boolean"));
      out.authorized_plugins[k] = e.get<bool>();
    }
    return {};
  };
  if (v->is_object()) {
    // Either member may be missing, which leaves it empty; "{}" is a valid record without grants.
    if (auto it = v->find("requested_plugins"); it != v->end())
      if (auto r = read_requested(*it); !r) return std::unexpected(r.error());
    if (auto it = v->find("authorized_plugins"); it != v->end())
      if (auto r = read_authorized(*it); !r) return std::unexpected(r.error());
    return out;
  }
  // In the array form the position decides: requested ids first, grants second. Shorter arrays are
  // accepted, so "[]" also means no grants.
  if (v->is_array() && v->size() <= 2) {
    if (v->size() >= 1)
      if (auto r = read_requested((*v)[0]); !r) return std::unexpected(r.error());
    if (v->size() == 2)
      if (auto r = read_authorized((*v)[1]); !r) return std::unexpected(r.error());
    return out;
  }
  if (v->is_array())
    return std::unexpected(fmt::format("invalid length {}, expected struct AuthPermissions with 2 elements", v->size()));
  return std::unexpected(platform::invalid_type(Json(*v), "struct AuthPermissions"));
}

// ---- token store ----

std::expected<fs::path, TokenError> tavo_root() {
  auto home = variant::home_dir();
  if (!home) return std::unexpected(TokenError::home_directory("cannot resolve the user home directory"));
  return variant::data_root(*home);
}

std::expected<StoredTokens, TokenError> read_tokens(platform::CredentialStore& store) {
  auto bytes = secure_storage::read_bytes(store, token_service(), kTokenAccount);
  if (!bytes) return std::unexpected(bytes.error());
  // Only a missing entry leads to the old file. An entry that exists but cannot be parsed is an
  // error and does not fall back to it.
  if (!*bytes) return migrate_legacy_tokens(store);
  auto tokens = parse_stored_tokens(**bytes);
  if (!tokens) return std::unexpected(storage("invalid secure token JSON: " + tokens.error()));
  return *tokens;
}

std::expected<void, TokenError> write_tokens(platform::CredentialStore& store, const StoredTokens& tokens) {
  return secure_storage::write_bytes(store, token_service(), kTokenAccount, stored_tokens_text(tokens));
}

std::expected<void, TokenError> replace_tokens(platform::CredentialStore& store, StoredTokens tokens) {
  return write_tokens(store, tokens);
}

std::expected<void, TokenError> clear_tokens(platform::CredentialStore& store) {
  // Having nothing stored is fine here, so clearing twice succeeds.
  if (auto d = secure_storage::delete_entry(store, token_service(), kTokenAccount); !d && !d.error().is_not_found())
    return std::unexpected(d.error());
  // The old token file has to go as well; otherwise the next read_tokens would move it back into
  // the store and undo the sign-out.
  for (std::string_view name : {kLegacyTokenFile, kProfileFile}) {
    auto root = tavo_root();
    if (!root) return std::unexpected(root.error());
    if (auto r = remove_if_present(*root / name); !r) return r;
  }
  return {};
}

// Goes through read_tokens, so it may trigger the migration. It asks only whether both strings are
// non-empty, not whether the access token has expired.
std::expected<bool, TokenError> has_tokens(platform::CredentialStore& store) {
  auto t = read_tokens(store);
  if (!t) {
    if (t.error().is_not_found()) return false;
    return std::unexpected(t.error());
  }
  return !t->access_token.empty() && !t->refresh_token.empty();
}

namespace {

// Seconds since the epoch as RFC 3339 (clamped to 0 .. 9999-12-31T23:59:59Z).
std::string format_seconds(int64_t secs) {
  secs = std::clamp<int64_t>(secs, 0, kLatestExpiry);
  const int64_t days = secs / 86400, sod = secs % 86400;
  // Shifts the day count so that it starts at 0000-03-01. With years beginning in March, the leap
  // day is the last day of its year and the month lengths follow one formula. Day 11016 gives z =
  // 730484, era 4 and doe 146096.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - 146097 * era;
  // Year within the 400-year era, with leap days taken out before the division. For doe 146096 it
  // is (146096 - 100 + 4 - 1) / 365 = 399, and the day of that year is then 365.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 365 gives m = 11 and day 365 - 337 + 1 = 29, so February 29.
  const int64_t m = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * m + 2) / 5 + 1;
  const int64_t month = m < 10 ? m + 3 : m - 9;
  // January and February belong to the previous March-based year, hence the extra one: 399 + 1600
  // + 1 = 2000.
  const int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, sod / 3600, (sod % 3600) / 60, sod % 60);
}

}  // namespace

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Whole seconds, rounded towards the past.
  return format_seconds(floor<seconds>(time.time_since_epoch()).count());
}

std::string rfc3339_after(std::chrono::system_clock::time_point now, int64_t seconds) {
  using namespace std::chrono;
  // A clock before 1970 counts as the epoch, and a negative lifetime as zero.
  const int64_t base = std::max<int64_t>(0, floor<std::chrono::seconds>(now.time_since_epoch()).count());
  const int64_t lifetime = std::max<int64_t>(0, seconds);
  // Compares with the room that is left instead of adding first, so a huge lifetime ends at the
  // latest expiry and cannot overflow.
  const int64_t at = lifetime > kLatestExpiry - base ? kLatestExpiry : base + lifetime;
  return format_seconds(at);
}

// The reverse of the calculation in format_seconds, with the same March-based years. For
// 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
// The caller must have checked that month is 1 to 12 and day 1 to 31.
std::optional<int64_t> days_from_civil(int32_t year, uint32_t month, uint32_t day) {
  const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  // Division truncates towards zero, so negative years are shifted first to round down and keep
  // yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - 400 * era;
  const int64_t mp = month > 2 ? static_cast<int64_t>(month) - 3 : static_cast<int64_t>(month) + 9;
  const int64_t doy = (153 * mp + 2) / 5 + static_cast<int64_t>(day) - 1;
  const int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  // Reached by February 30 or 31 in a year divisible by 400, where the day would run past the end
  // of the era.
  if (doe >= 146097) return std::nullopt;
  return era * 146097 + doe - 719468;
}

// True means the access token should no longer be relied on. Text that cannot be read as a UTC
// time also gives true, so a damaged record looks expired and not valid.
bool token_expires_soon(const StoredTokens& tokens, std::chrono::system_clock::time_point now) {
  std::string_view text = tokens.expires_at;
  if (text.empty() || text.back() != 'Z') return true;
  text.remove_suffix(1);
  const size_t t = text.find('T');
  if (t == std::string_view::npos) return true;
  const auto date = split(text.substr(0, t), '-');
  const auto time = split(text.substr(t + 1), ':');
  if (date.size() < 3 || time.size() < 3) return true;
  // Limited to the range of int32_t, the type days_from_civil takes. A fraction such as "05.5" in
  // the seconds fails to parse and gives true.
  auto year = read_number<int32_t>(date[0], static_cast<uint64_t>(std::numeric_limits<int32_t>::max()));
  auto month = read_number<uint32_t>(date[1], std::numeric_limits<uint32_t>::max());
  auto day = read_number<uint32_t>(date[2], std::numeric_limits<uint32_t>::max());
  auto hour = read_number<uint64_t>(time[0], std::numeric_limits<uint64_t>::max());
  auto minute = read_number<uint64_t>(time[1], std::numeric_limits<uint64_t>::max());
  auto second = read_number<uint64_t>(time[2], std::numeric_limits<uint64_t>::max());
  if (!year || !month || !day || !hour || !minute || !second) return true;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59) return true;
  auto days = days_from_civil(*year, *month, *day);
  if (!days) return true;
  // Cannot overflow: even the largest year allowed above comes to roughly 6.8e16 seconds.
  const int64_t expiry = *days * 86400 + static_cast<int64_t>(*hour * 3600 + *minute * 60 + *second);
  if (expiry < 0) return true;
  // Compared in seconds: the expiry may lie beyond what the clock's nanoseconds can hold.
  using namespace std::chrono;
  const int64_t now_s = floor<seconds>(now.time_since_epoch()).count();
  // Leaves a minute in hand. With now at 1000, an expiry of 1060 counts as soon and 1061 does not.
  return expiry <= now_s + 60;
}

bool token_expires_soon(const StoredTokens& tokens) {
  return token_expires_soon(tokens, std::chrono::system_clock::now());
}

// ---- profile cache ----

std::expected<std::optional<CachedProfile>, TokenError> read_profile() {
  auto root = tavo_root();
  if (!root) return std::unexpected(root.error());
  const fs::path file = *root / kProfileFile;
  // A missing cache is a normal result, an empty optional; a file that exists but does not parse
  // is an error.
  if (!file_exists(file)) return std::optional<CachedProfile>{};
  auto bytes = read_file(file);
  if (!bytes) return std::unexpected(fs_error(bytes.error()));
  auto p = parse_profile(*bytes);
  if (!p) return std::unexpected(storage("invalid profile cache: " + p.error()));
  return std::optional<CachedProfile>(std::move(*p));
}

std::expected<void, TokenError> write_profile(const CachedProfile& profile) {
  return write_root_file(kProfileFile, profile_text(profile));
}

// ---- pending state ----

void store_pending_state(std::string_view state) {
  std::lock_guard lk(pending_mu());
  // Replaces any earlier state, so only the most recent one can still be matched.
  pending_slot() = std::string(state);
}

// A state can be taken once. After storing "s1", checking "x" gives Mismatch and keeps it,
// checking "s1" gives Taken and empties the slot, and checking "s1" again gives NonePending.
// Compare and reset happen under one lock, so two callers cannot both take it.
AuthStateCheck check_auth_state(std::string_view state) {
  std::lock_guard lk(pending_mu());
  std::optional<std::string>& held = pending_slot();
  // An empty state is no state: it never validates.
  if (!held || held->empty()) {
    held.reset();
    return AuthStateCheck::NonePending;
  }
  if (state.empty() || *held != state) return AuthStateCheck::Mismatch;
  held.reset();
  return AuthStateCheck::Taken;
}

// Also uses up the state when it matches; a mismatch and an empty slot both come back as false.
bool validate_auth_state(std::string_view state) { return check_auth_state(state) == AuthStateCheck::Taken; }

void clear_pending_state() {
  std::lock_guard lk(pending_mu());
  pending_slot().reset();
}

// ---- plug-in grants ----

std::expected<AuthPermissions, TokenError> load_permissions() {
  // Held from the read to the write of the defaults, so no other thread in this process can change
  // the file in between.
  std::lock_guard lk(permissions_mu());
  auto root = tavo_root();
  if (!root) return std::unexpected(root.error());
  const fs::path file = *root / kPermissionsFile;
  AuthPermissions p;
  if (file_exists(file)) {
    auto bytes = read_file(file);
    if (!bytes) return std::unexpected(fs_error(bytes.error()));
    auto parsed = parse_permissions(*bytes);
    if (!parsed) return std::unexpected(storage(parsed.error()));
    p = std::move(*parsed);
  }
  bool changed = false;
  // These two ids are requested and granted by default. emplace does not overwrite, so a stored
  // false for either of them stays false.
  for (const char* id : {"ai-chat", "core-sync"}) {
    changed |= p.requested_plugins.insert(id).second;
    changed |= p.authorized_plugins.emplace(id, true).second;
  }
  // Only written when something was added, which keeps ordinary loads from rewriting the file.
  if (changed)
    if (auto w = write_permissions(p); !w) return std::unexpected(w.error());
  return p;
}

std::expected<void, TokenError> write_permissions(const AuthPermissions& permissions) {
  std::lock_guard lk(permissions_mu());
  return write_root_file(kPermissionsFile, permissions_text(permissions));
}

// Asking has a side effect: an id not seen before is recorded as requested, so that it shows up in
// list_plugin_authorizations.
std::expected<bool, TokenError> is_plugin_authorized(std::string_view plugin_id) {
  std::lock_guard lk(permissions_mu());
  auto p = load_permissions();
  if (!p) return std::unexpected(p.error());
  const bool added = p->requested_plugins.insert(std::string(plugin_id)).second;
  auto it = p->authorized_plugins.find(std::string(plugin_id));
  // An id without an entry is not authorised.
  const bool answer = it != p->authorized_plugins.end() && it->second;
  // If the new id cannot be saved, the caller gets the error and not the answer.
  if (added)
    if (auto w = write_permissions(*p); !w) return std::unexpected(w.error());
  return answer;
}

std::expected<void, TokenError> set_plugin_authorized(std::string_view plugin_id, bool authorized) {
  std::lock_guard lk(permissions_mu());
  auto p = load_permissions();
  if (!p) return std::unexpected(p.error());
  // Also marked as requested, so a plug-in that was granted before it ever asked has both entries.
  p->requested_plugins.insert(std::string(plugin_id));
  p->authorized_plugins[std::string(plugin_id)] = authorized;
  return write_permissions(*p);
}

std::expected<std::vector<PluginAuthorization>, TokenError> list_plugin_authorizations() {
  auto p = load_permissions();
  if (!p) return std::unexpected(p.error());
  // Joins both collections, since an id may occur in only one of them. The set removes duplicates
  // and returns the ids in byte order.
  std::set<std::string> ids = p->requested_plugins;
  for (const auto& [id, _] : p->authorized_plugins) ids.insert(id);
  std::vector<PluginAuthorization> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = p->authorized_plugins.find(id);
    // An id that was only requested is listed with false.
    out.push_back({id, it != p->authorized_plugins.end() && it->second});
  }
  return out;
}

std::expected<void, TokenError> reset_auth_state(platform::CredentialStore& store) {
  // Comes first because it cannot fail: the pending state is gone even if a later step returns an
  // error.
  clear_pending_state();
  if (auto c = clear_tokens(store); !c) return c;
  auto root = tavo_root();
  if (!root) return std::unexpected(root.error());
  std::lock_guard lk(permissions_mu());
  // Deletes all stored choices. The next load_permissions starts from an empty record and writes
  // the two defaults again.
  return remove_if_present(*root / kPermissionsFile);
}

// Trims whole code points at both ends. Malformed bytes decode as U+FFFD, which is not a space, so
// trimming stops at them and keeps them.
std::string trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 1;
    if (!is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Walks back over at most three continuation bytes to find where the last character starts.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t len = 1;
    // The decoded character must end exactly at `end`. In a space followed by a stray 0x80, the
    // walk reaches the space with length 1, the ends differ, and both bytes are kept.
    if (!is_unicode_space(decode_at(text, start, len)) || start + len != end) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace tavo::auth

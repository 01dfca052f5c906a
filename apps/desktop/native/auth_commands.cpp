/*
 * Runs desktop sign-in against the auth service and builds bearer headers for plug-ins. open_login
 * asks the service for a page address, keeps the state found in it and opens the page; the answer
 * comes back as a deep link, which deep_link_listener parses and hands to a worker that checks the
 * state, exchanges and stores the tokens, then caches the profile. Header requests check the
 * plug-in's grant before reading tokens and refresh those about to expire. Concurrent refreshes
 * share one process-wide flight. register_commands exposes these steps to the app, with failures
 * passed on as message strings.
 */
#include "auth_commands.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "common/thread_pool.hpp"
#include "common/utf8.hpp"
#include "platform/app.hpp"
#include "platform/args.hpp"
#include "platform/credential_store.hpp"
#include "platform/opener.hpp"
#include "tavo_contract/auth_v1.hpp"
#include "tavo_contract/connect.hpp"

namespace tavo::auth_commands {
namespace {

using platform::Call;
using platform::Reply;
namespace av = tavo_contract::auth_v1;

// Gives -1 for a character that is not a hex digit, so callers must test both digits before
// combining them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" to space, then percent escapes; invalid UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view raw) {
  // Plus signs go first, while an escaped plus is still "%2B"; decoding before this step would
  // turn that literal plus into a space too. "a%2Bb+c" gives "a+b c".
  std::string plus(raw);
  for (char& c : plus)
    if (c == '+') c = ' ';
  std::string out;
  out.reserve(plus.size());
  for (size_t i = 0; i < plus.size(); ++i) {
    // An escape needs two more characters after the percent sign. A cut or malformed one is not an
    // error: "%4G" fails the digit test below and is copied through unchanged, one character at a
    // time.
    if (plus[i] == '%' && i + 2 < plus.size()) {
      const int hi = hex_value(plus[i + 1]), lo = hex_value(plus[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, the letter A.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus[i];
  }
  // Repair waits until all bytes are decoded, because one character may span several escapes:
  // "%C3%A9" is a single valid character, while either half alone is invalid.
  return lossy_utf8(out);
}

// What the listener needs of an address, read as the URL standard reads it for the
// application's own (non-special) schemes.
struct Address {
  std::string scheme;  // lower case
  std::optional<std::string> host;
  // Absent and empty differ here: an address ending in a bare "?" has an empty query, one without
  // "?" has none.
  std::optional<std::string> query;
};

// Takes an unsigned char so that bytes of 0x80 and above, negative where char is signed, do not
// compare as control characters.
bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Splits by hand in a fixed order: outer blanks, inner tabs and line breaks, scheme, fragment,
// query, then authority. Gives nullopt for a missing or malformed scheme, a non-digit port or a
// forbidden host character; an address without "//" is still accepted, with no host.
std::optional<Address> parse_address(std::string_view input) {
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
  std::string s;
  s.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  const size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  Address a;
  for (size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Digits, plus, minus and dot may appear in a scheme but not start it.
    const bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    // ASCII capitals are 32 below their small letters, so "T" (84) becomes "t" (116).
    // accepted_scheme relies on this lowering.
    a.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  std::string_view rest = std::string_view(s).substr(colon + 1);
  // The fragment is cut before the query is looked for, so a "?" inside the fragment never starts
  // a query and the fragment never ends up in the last parameter.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    a.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    // Everything up to the last "@" is user info. The authority "x@auth:80" leaves "auth:80" here,
    // and the port split below then leaves "auth".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    // A bracketed host contains colons of its own, so it is not split at a colon and is kept as
    // written, with any port still attached.
    if (!host.starts_with('[')) {
      if (const size_t pc = host.rfind(':'); pc != std::string_view::npos) {
        for (char c : host.substr(pc + 1))
          if (c < '0' || c > '9') return std::nullopt;  // a port is digits only
        host = host.substr(0, pc);
      }
    }
    for (char c : host)
      if (std::string_view(" <>^|\\").find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20)
        return std::nullopt;
    // An empty host, as with three slashes after the scheme, stays absent. The host keeps its
    // letter case, since only the scheme is lowered.
    if (!host.empty()) a.host = std::string(host);
  }
  return a;
}

// The query as application/x-www-form-urlencoded pairs; the last value of a name counts.
std::map<std::string, std::string> form_params(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // "<=" lets a query ending in "&" produce one last empty piece, which is skipped; start then
  // moves past the size and the loop ends.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      // Without "=", eq is npos, so the whole piece becomes the name and the value is empty. Names
      // are decoded as well, so differently escaped spellings of one name share an entry.
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      out[form_decode(name)] = form_decode(value);
    }
    start = end + 1;
  }
  return out;
}

// Compares exactly, so the scheme must already be in lower case, as parse_address leaves it.
bool accepted_scheme(std::string_view s) {
  return s == "tavo" || s == "tavo-preview" || s == "com.tavo.app" || s == "com.tavo.app.preview";
}

// Gives the shared client, or null with the reason in error. The pointer refers to a static and
// must not be deleted.
const av::AuthServiceClient* auth_client(std::string& error) {
  const auto& built = tavo_contract::AUTH_CLIENT.get();
  if (!built) {
    error = built.error();
    return nullptr;
  }
  // Built by the first call that gets this far, with the language guaranteeing a single
  // construction across threads. A failed build returns above and leaves the static untouched.
  static const av::AuthServiceClient client(*built);
  return &client;
}

std::string display(const auth::TokenError& e) { return e.display(); }

// A header value must not carry a line break or NUL.
bool header_safe(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// ---- one refresh at a time ----

using RefreshResult = std::expected<StoredTokens, std::string>;
// Guards g_flight only. It is held just long enough to look at, set or clear the flight, not
// during the store and network work.
std::mutex g_flight_mu;
// Set while a refresh is running and empty otherwise. Callers that find it set wait for its result
// instead of starting their own.
std::optional<std::shared_future<RefreshResult>> g_flight;

// The body of one flight, run by the caller that started it. Tokens are read again here instead of
// being passed in, since they may have changed since the caller looked.
RefreshResult run_refresh(platform::CredentialStore& store, bool only_if_expiring) {
  auto tokens = auth::read_tokens(store);
  if (!tokens) return std::unexpected(display(tokens.error()));
  // Covers a caller that saw an expiring token but arrived after another flight had ended: it
  // finds the new tokens in the store and returns them without a second service call.
  if (only_if_expiring && !auth::token_expires_soon(*tokens)) return *tokens;
  auto fresh = refresh_desktop_token(tokens->refresh_token);
  if (!fresh) return std::unexpected(fresh.error());
  // The new tokens must reach the store before the flight ends, or the next caller would read the
  // old ones and refresh again. A failed write fails the whole refresh.
  if (auto w = auth::replace_tokens(store, *fresh); !w) return std::unexpected(display(w.error()));
  return *fresh;
}

platform::CredentialStore& store_of(platform::App& app) { return app.state<platform::CredentialStore>(); }

// Success carries no data, so the command answers JSON null.
Reply token_reply(const std::expected<void, auth::TokenError>& r) {
  if (!r) return platform::fail(display(r.error()));
  return Json(nullptr);
}

}  // namespace

// Returns the first match, unlike form_params, where the last one wins. The key is compared with
// the raw, undecoded name; only the value is decoded. For key "state", the query
// "a=1&state=x%20y#f" gives "x y", and a bare "state" gives an empty string rather than nullopt.
std::optional<std::string> extract_query_param(std::string_view url, std::string_view key) {
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  if (const size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  size_t start = 0;
  for (;;) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    const size_t eq = piece.find('=');
    const std::string_view k = piece.substr(0, eq);
    if (k == key) return form_decode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    // Tested after the comparison, so the last piece is still examined before giving up.
    if (end == query.size()) return std::nullopt;
    start = end + 1;
  }
}

// Decides whether an address may go to the system opener: https with something after the slashes,
// or plain http to this machine only. Blanks, control characters and DEL anywhere refuse it.
bool sign_in_url_openable(std::string_view url) {
  if (url.empty() || url.front() == '-') return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  auto starts_ci = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    return true;
  };
  if (starts_ci("https://")) return url.size() > 8;
  if (!starts_ci("http://")) return false;
  std::string_view authority = url.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User info would mislead the colon split below: "localhost:80@other" would be cut to
  // "localhost" although the real host is "other".
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // The colons inside the brackets are part of the host, so it ends at "]", and only a port may
  // follow: "[::1]:80" gives "[::1]", while "[::1]x" is refused.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    host = host.substr(0, close + 1);
  } else if (const size_t pc = host.find(':'); pc != std::string_view::npos) {
    host = host.substr(0, pc);
  }
  std::string lower;
  for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The whole name must match, so "localhost.test" is refused, while the authority
  // "LocalHost:8080" passes once its port is cut and its letters are lowered.
  return lower == "127.0.0.1" || lower == "[::1]" || lower == "localhost";
}

// Turns a deep-link payload into token and state pairs, in payload order. Parsing is all or
// nothing: one entry that is not a string or not a readable address gives an empty list, even if
// others are good. Readable addresses that are not sign-in callbacks are merely skipped.
std::vector<std::pair<std::string, std::string>> auth_callbacks(const Json& payload) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!payload.is_array()) return out;
  std::vector<Address> addresses;
  addresses.reserve(payload.size());
  for (const auto& e : payload) {
    if (!e.is_string()) return {};
    auto a = parse_address(e.get_ref<const std::string&>());
    if (!a) return {};
    addresses.push_back(std::move(*a));
  }
  for (auto& a : addresses) {
    // An absent host also compares unequal to "auth", so addresses without one are skipped here.
    if (!accepted_scheme(a.scheme) || a.host != "auth" || !a.query) continue;
    auto params = form_params(*a.query);
    auto token = params.find("token");
    auto state = params.find("state");
    // An empty state is no state: such a callback is dropped like one without it.
    if (token == params.end() || state == params.end() || state->second.empty()) continue;
    out.emplace_back(std::move(token->second), std::move(state->second));
  }
  return out;
}

StoredTokens stored_tokens_from(const std::optional<std::string>& access_token,
                                const std::optional<std::string>& refresh_token,
                                std::optional<int64_t> expires_in) {
  // A missing, zero or negative lifetime counts as 0, so the expiry is the current time and
  // token_expires_soon, with its 60 s margin, asks for a refresh at the next header request. With
  // 3600 the token is used for about 59 minutes.
  const int64_t lifetime = expires_in && *expires_in > 0 ? *expires_in : 0;
  return StoredTokens{access_token.value_or(""), refresh_token.value_or(""),
                      auth::rfc3339_after(std::chrono::system_clock::now(), lifetime)};
}

// A reply without an address is a success holding nullopt; open_login turns that into an error.
std::expected<std::optional<std::string>, std::string> request_desktop_auth_url() {
  std::string error;
  const auto* client = auth_client(error);
  if (!client) return std::unexpected(error);
  auto r = client->desktop_auth_url_with_options({});
  if (!r) return std::unexpected("failed to request desktop auth URL: " + r.error().display());
  return r->to_owned_message().auth_url;
}

std::expected<StoredTokens, std::string> exchange_desktop_token(std::string_view token, std::string_view state) {
  std::string error;
  const auto* client = auth_client(error);
  if (!client) return std::unexpected(error);
  av::ExchangeDesktopTokenRequest req;
  req.token = std::string(token);
  req.state = std::string(state);
  auto r = client->exchange_desktop_token_with_options(req);
  if (!r) return std::unexpected("failed to exchange desktop token: " + r.error().display());
  auto m = r->to_owned_message();
  return stored_tokens_from(m.access_token, m.refresh_token, m.expires_in);
}

std::expected<StoredTokens, std::string> refresh_desktop_token(std::string_view refresh_token) {
  std::string error;
  const auto* client = auth_client(error);
  if (!client) return std::unexpected(error);
  av::RefreshDesktopTokenRequest req;
  req.refresh_token = std::string(refresh_token);
  auto r = client->refresh_desktop_token_with_options(req);
  if (!r) return std::unexpected("failed to refresh desktop token: " + r.error().display());
  auto m = r->to_owned_message();
  return stored_tokens_from(m.access_token, m.refresh_token, m.expires_in);
}

// Uses the stored access token as it is, without checking its expiry or refreshing it. The profile
// goes to the cache rather than to the caller, so auth_get_user reads the cache again afterwards.
std::expected<void, std::string> fetch_and_cache_profile(platform::CredentialStore& store) {
  auto tokens = auth::read_tokens(store);
  if (!tokens) return std::unexpected(display(tokens.error()));
  if (tokens->access_token.empty()) return std::unexpected(std::string("no access token available"));
  tavo_contract::CallOptions options;
  options.insert_header("authorization", "Bearer " + tokens->access_token);
  std::string error;
  const auto* client = auth_client(error);
  if (!client) return std::unexpected(error);
  auto r = client->profile_with_options({}, options);
  if (!r) return std::unexpected("failed to request profile: " + r.error().display());
  auto m = r->to_owned_message();
  // A missing user and a missing email both end as an empty string, so the test below catches
  // either and no profile with a blank email is cached.
  const std::string email = m.user && m.user->email ? *m.user->email : "";
  if (email.empty()) return std::unexpected(std::string("profile response missing email"));
  auth::CachedProfile profile{email, auth::format_rfc3339(std::chrono::system_clock::now())};
  if (auto w = auth::write_profile(profile); !w) return std::unexpected("failed to cache profile: " + display(w.error()));
  return {};
}

std::expected<void, std::string> open_login(platform::Launcher* launcher) {
  auto url = request_desktop_auth_url();
  if (!url) return std::unexpected(url.error());
  if (!*url) return std::unexpected(std::string("desktop auth URL response missing url"));
  // An empty state is no state: it could never validate.
  auto state = extract_query_param(**url, "state");
  if (!state || state->empty()) return std::unexpected(std::string("desktop auth URL did not include state"));
  if (!sign_in_url_openable(**url))
    return std::unexpected(std::string("failed to open login page: sign-in address must use https"));
  // Stored before the page opens, because the callback can arrive as soon as the browser has the
  // address and would find no pending state to match.
  auth::store_pending_state(*state);
  if (!launcher) return std::unexpected(std::string("failed to open login page: no system opener"));
  if (auto o = launcher->open_uri(**url); !o) return std::unexpected("failed to open login page: " + o.error());
  return {};
}

// A matching state is used up by the check, before the exchange. If the exchange or the store
// write then fails, the same link cannot be tried again and the user has to start a new sign-in.
std::expected<void, std::string> complete_auth_deep_link(platform::CredentialStore& store, std::string_view token,
                                                         std::string_view state) {
  switch (auth::check_auth_state(state)) {
    case auth::AuthStateCheck::Taken: break;
    case auth::AuthStateCheck::Mismatch: return std::unexpected(std::string(kStateMismatch));
    case auth::AuthStateCheck::NonePending: return std::unexpected(std::string("invalid state"));
  }
  auto tokens = exchange_desktop_token(token, state);
  if (!tokens) return std::unexpected(tokens.error());
  if (auto w = auth::replace_tokens(store, std::move(*tokens)); !w)
    return std::unexpected("failed to store authentication tokens: " + display(w.error()));
  // The tokens are already stored, so a failed profile fetch is only logged and the sign-in still
  // succeeds; auth_get_user fetches the profile later if none is cached.
  if (auto p = fetch_and_cache_profile(store); !p)
    std::fprintf(stderr, "desktop auth profile fetch failed: %s\n", p.error().c_str());
  return {};
}

void emit_auth_success(platform::App& app) {
  app.emit("auth://success", Json{{"message", "Authentication successful"}});
}

void emit_auth_error(platform::App& app, const std::string& message) {
  app.emit("auth://error", Json{{"message", message}});
}

void handle_auth_deep_link(platform::App& app, std::string token, std::string state) {
  auto r = complete_auth_deep_link(store_of(app), token, state);
  // The error text doubles as the signal for this case, so complete_auth_deep_link must return
  // kStateMismatch without a prefix. With nothing pending the text is different, and the error
  // event is emitted.
  if (!r && r.error() == kStateMismatch) {
    // Not the answer to the sign-in in progress: dropped, and that sign-in goes on.
    std::fprintf(stderr, "desktop auth callback dropped: %s\n", kStateMismatch);
    return;
  }
  if (r) {
    emit_auth_success(app);
  } else {
    emit_auth_error(app, "Authentication failed: " + r.error());
  }
}

// The exchange waits on the network, so each callback becomes a job of its own instead of holding
// up the listener's thread. The jobs keep a reference to app, which must outlive them.
void deep_link_listener(platform::App& app, const Json& payload) {
  for (auto& [token, state] : auth_callbacks(payload))
    app.workers().post([&app, token = std::move(token), state = std::move(state)]() mutable {
      handle_auth_deep_link(app, std::move(token), std::move(state));
    });
}

// The first caller becomes the leader and does the work on its own thread; callers arriving
// meanwhile get the leader's result, error included. Their own only_if_expiring is not consulted,
// as the flight runs with the leader's.
std::expected<StoredTokens, std::string> refresh_stored_tokens(platform::CredentialStore& store,
                                                               bool only_if_expiring) {
  std::promise<RefreshResult> promise;
  {
    std::unique_lock lk(g_flight_mu);
    if (g_flight) {
      // The copy keeps the shared result alive after the leader clears g_flight.
      auto joined = *g_flight;
      // Must be released before waiting: the leader takes this mutex to clear the flight before it
      // publishes the result, so waiting with it held would deadlock both.
      lk.unlock();
      return joined.get();
    }
    g_flight = promise.get_future().share();
  }
  RefreshResult result = run_refresh(store, only_if_expiring);
  {
    std::lock_guard lk(g_flight_mu);
    // Cleared only after run_refresh has returned, so a caller that finds no flight reads whatever
    // this one stored.
    g_flight.reset();
  }
  promise.set_value(result);
  return result;
}

// Success with nullopt means that there is no header to send: no grant, no stored tokens, or an
// unusable access token. An error means that the answer could not be worked out, or that the id
// was blank.
std::expected<std::optional<std::string>, std::string> authorization_header_for_plugin(
    platform::CredentialStore& store, std::string_view plugin_id) {
  const std::string id = auth::trim_unicode_space(plugin_id);
  if (id.empty()) return std::unexpected(std::string("plugin_id is required"));
  auto granted = auth::is_plugin_authorized(id);
  if (!granted) return std::unexpected(display(granted.error()));
  // The grant is settled before any token is read, so a plug-in without one cannot cause a
  // credential store read or a refresh.
  if (!*granted) return std::optional<std::string>{};
  auto tokens = auth::read_tokens(store);
  if (!tokens) {
    if (tokens.error().is_not_found()) return std::optional<std::string>{};
    return std::unexpected(display(tokens.error()));
  }
  if (auth::token_expires_soon(*tokens)) {
    // Passing true lets the flight skip the service call if another refresh has finished since the
    // read above.
    auto fresh = refresh_stored_tokens(store, true);
    if (!fresh) return std::unexpected(fresh.error());
    tokens = std::move(*fresh);
  }
  // A token that would break the header line gives no header.
  if (tokens->access_token.empty() || !header_safe(tokens->access_token)) return std::optional<std::string>{};
  return std::optional<std::string>("Bearer " + tokens->access_token);
}

std::expected<std::optional<std::string>, std::string> authorization_header_for_plugin(
    platform::App& app, std::string_view plugin_id) {
  return authorization_header_for_plugin(store_of(app), plugin_id);
}

// Commands that may call the service run as Async; those that touch only the store and local files
// run as Sync. The captured launcher pointer is shared and so lives as long as the command; it may
// be null, which open_login reports as an error.
void register_commands(platform::App& app, std::shared_ptr<platform::Launcher> launcher) {
  using platform::Exec;
  app.add_command("auth_open_login", Exec::Async, [launcher](const Call&) -> Reply {
    if (auto r = open_login(launcher.get()); !r) return platform::fail(r.error());
    return Json(nullptr);
  });
  app.add_command("auth_get_user", Exec::Async, [](const Call& c) -> Reply {
    auto& store = store_of(c.app());
    auto user = [](const auth::CachedProfile& p) { return Json{{"email", p.email}}; };
    auto cached = auth::read_profile();
    if (!cached) return platform::fail(display(cached.error()));
    // A cached profile answers at once, without looking at the tokens or calling the service.
    if (*cached) return user(**cached);
    auto has = auth::has_tokens(store);
    if (!has) return platform::fail(display(has.error()));
    if (!*has) return Json(nullptr);
    if (auto f = fetch_and_cache_profile(store); !f) {
      // A failed fetch is logged and answered with null, so the caller sees the same reply as when
      // signed out.
      std::fprintf(stderr, "desktop auth profile fetch on demand failed: %s\n", f.error().c_str());
      return Json(nullptr);
    }
    auto again = auth::read_profile();
    if (!again) return platform::fail(display(again.error()));
    if (!*again) return Json(nullptr);
    return user(**again);
  });
  // Removes the tokens and the cached profile but keeps the plug-in grants; auth_reset clears
  // those too, along with the pending state.
  app.add_command("auth_logout", Exec::Sync,
                  [](const Call& c) -> Reply { return token_reply(auth::clear_tokens(store_of(c.app()))); });
  app.add_command("auth_check_status", Exec::Sync, [](const Call& c) -> Reply {
    auto has = auth::has_tokens(store_of(c.app()));
    if (!has) return platform::fail(display(has.error()));
    return Json(*has);
  });
  app.add_command("auth_reset", Exec::Sync,
                  [](const Call& c) -> Reply { return token_reply(auth::reset_auth_state(store_of(c.app()))); });
  app.add_command("auth_set_plugin_authorized", Exec::Sync, [](const Call& c) -> Reply {
    TAVO_TRY(auto plugin_id, platform::arg<std::string>(c, "pluginId"));
    TAVO_TRY(auto authorized, platform::arg<bool>(c, "authorized"));
    // Trimmed the same way as in the header lookup, so a grant is saved under the id that is later
    // searched for.
    const std::string id = auth::trim_unicode_space(plugin_id);
    if (id.empty()) return platform::fail("plugin_id is required");
    return token_reply(auth::set_plugin_authorized(id, authorized));
  });
  app.add_command("auth_list_plugin_authorizations", Exec::Sync, [](const Call&) -> Reply {
    auto list = auth::list_plugin_authorizations();
    if (!list) return platform::fail(display(list.error()));
    // Starts as an array so that an empty list answers [] rather than null.
    Json out = Json::array();
    for (const auto& a : *list) out.push_back(Json{{"pluginId", a.plugin_id}, {"authorized", a.authorized}});
    return out;
  });
  app.add_command("auth_refresh", Exec::Async, [](const Call& c) -> Reply {
    // Passing false makes a flight started here call the service even when the token still has
    // time left.
    auto r = refresh_stored_tokens(store_of(c.app()), false);
    if (!r) return platform::fail(r.error());
    return Json(nullptr);
  });
  app.add_command("auth_authorization_headers", Exec::Async, [](const Call& c) -> Reply {
    TAVO_TRY(auto plugin_id, platform::arg<std::string>(c, "pluginId"));
    const std::string id = auth::trim_unicode_space(plugin_id);
    if (id.empty()) return platform::fail("plugin_id is required");
    auto header = authorization_header_for_plugin(store_of(c.app()), id);
    if (!header) return platform::fail(header.error());
    // Null tells the caller to send no Authorization header; it is not a failure.
    if (!*header) return Json(nullptr);
    return Json{{"Authorization", **header}};
  });
}

}  // namespace tavo::auth_commands

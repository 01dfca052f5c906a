/*
 * Turns recovery-phrase and saved-secret requests into replies on top of the credential store, the
 * save dialog and the sync client. register_commands binds the handlers, which look up their
 * services through the calling App when they run, so a dialog installed after registration is
 * still found. A phrase to be saved is normalised, the dialog's answer is turned into a local
 * path, and the text is written there. Inside, errors travel as SyncError and become JSON only at
 * the edge of a command. The recovery state needs an authorization header before a client is made.
 */
#include "sync/run/commands.hpp"

#include <fmt/format.h>

#include <ctime>

#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "platform/app.hpp"
#include "platform/args.hpp"
#include "platform/credential_store.hpp"
#include "platform/save_dialog.hpp"
#include "sync/keys/account_keys.hpp"
#ifdef HAVE_TAVO_AUTH
#include "auth.hpp"
#include "auth_commands.hpp"
#endif
#ifdef TAVO_SYNC_HAS_CLIENT
#include "sync/client/client.hpp"
#endif

namespace tavo::sync {

using platform::App;
using platform::Call;
using platform::Exec;
using platform::Reply;

// The old dialog is released while the lock is held, so if this was its last owner, its destructor
// must not call back into this object: the mutex is not recursive.
void SyncPlatform::set_save_dialog(std::shared_ptr<platform::SaveDialog> dialog) {
  std::lock_guard lk(mu_);
  dialog_ = std::move(dialog);
}

// Hands out a shared copy, so the caller uses the dialog without holding the lock and keeps it
// alive even if another one is installed meanwhile.
std::shared_ptr<platform::SaveDialog> SyncPlatform::save_dialog() const {
  std::lock_guard lk(mu_);
  return dialog_;
}

SyncResult<std::string> authorization_header(App& app) {
  return authorization_header(app.state<platform::CredentialStore>());
}

// Checks the plug-in's grant before it touches the store, so a plug-in without permission gets
// PermissionRequired even when nobody is signed in. Both lookups have three outcomes: a failure
// becomes a transport error, a negative or empty result becomes its own error kind, and the rest
// goes on.
SyncResult<std::string> authorization_header([[maybe_unused]] platform::CredentialStore& store) {
#ifdef HAVE_TAVO_AUTH
  auto granted = auth::is_plugin_authorized(kSyncPluginId);
  if (!granted) return std::unexpected(SyncError::transport(granted.error().display()));
  if (!*granted) return std::unexpected(SyncError::permission_required());
  auto header = auth_commands::authorization_header_for_plugin(store, kSyncPluginId);
  if (!header) return std::unexpected(SyncError::transport(header.error()));
  if (!*header) return std::unexpected(SyncError::login_required());
  return std::move(**header);
#else
  // A build without sign-in has no way to a bearer header.
  return std::unexpected(SyncError::login_required());
#endif
}

void to_json(Json& j, const SyncAccountRecoveryState& s) {
  j = Json::object();
  j["configured"] = s.configured;
  // The key is left out, not set to null, when there is no account key; the other four fields are
  // written in either case.
  if (s.account_key_id) j["accountKeyId"] = *s.account_key_id;
  j["recoveryPhraseConfigured"] = s.recovery_phrase_configured;
  j["applied"] = s.applied;
  j["recoveryPhraseSaved"] = s.recovery_phrase_saved;
}

std::string rfc3339_local(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  // The sign is printed separately and the magnitude split, since dividing a negative offset would
  // put a minus in both parts. An offset of -12600 seconds gives a = 12600, then 3 hours and 1800
  // / 60 = 30 minutes, so "-03:30".
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", base, off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
}

std::string recovery_phrase_file_text(std::string_view phrase, std::chrono::system_clock::time_point now) {
  constexpr std::string_view kHead = "# Tavo Sync Recovery Phrase\n\nSaved at: ";
  constexpr std::string_view kWarning =
      "\n\nKeep this file private. Anyone with this recovery phrase and your account access can unlock your "
      "encrypted sync workspaces.\n\n```text\n";
  constexpr std::string_view kTail = "\n```\n";
  const std::string stamp = rfc3339_local(now);
  // Sized once, so that no copy of the phrase is left behind by growing.
  std::string out;
  // The sum must cover each piece appended below. If one were missing, a later append could move
  // the text and free a buffer that still holds the phrase.
  out.reserve(kHead.size() + stamp.size() + kWarning.size() + phrase.size() + kTail.size());
  out += kHead;
  out += stamp;
  out += kWarning;
  out += phrase;
  out += kTail;
  return out;
}

namespace {

// Gives 0 to 15, or -1 for a character that is not a hex digit, which the caller must test before
// combining two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> dialog_answer_path(std::string_view answer) {
  constexpr std::string_view kScheme = "file://";
  if (answer.size() >= kScheme.size() &&
      std::equal(kScheme.begin(), kScheme.end(), answer.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    std::string_view rest = answer.substr(kScheme.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    std::string_view encoded = rest.substr(slash);
    // Query and fragment are cut before decoding, so an escaped "%23" or "%3F" stays part of the
    // file name.
    if (auto q = encoded.find_first_of("?#"); q != std::string_view::npos) encoded = encoded.substr(0, q);
    std::string path;
    for (size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] == '%') {
        // Both digits must lie inside the text. In "/bad%2" the percent sign is at index 4 of 6
        // characters, 4 + 2 reaches the end, and the answer is refused.
        if (i + 2 >= encoded.size()) return std::nullopt;
        const int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Escapes are decoded byte by byte, so a UTF-8 character arrives in pieces: "%C3" is 12 *
        // 16 + 3 = 195, its first byte.
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        path += encoded[i];
      }
    }
    // Tested after decoding, because "%00" turns into a NUL only there.
    if (has_nul(path)) return std::nullopt;
    return path;
  }
  // A plain path is taken literally, so a "%20" in it is not decoded. Other schemes are refused
  // rather than treated as relative paths.
  if (answer.empty() || answer.find("://") != std::string_view::npos || has_nul(answer)) return std::nullopt;
  return std::string(answer);
}

// Runs the whole save: normalise, ask, resolve the path, write. A blank phrase fails before the
// dialog opens.
SyncResult<bool> save_recovery_phrase_file(platform::SaveDialog& dialog, std::string_view phrase) {
  const SecretString normalized = normalize_recovery_phrase(phrase);
  if (normalized.empty()) return std::unexpected(SyncError::invalid_argument("recovery phrase is required"));
  platform::SaveDialogOptions options;
  options.filters.push_back({"Markdown", {"md", "markdown"}});
  options.file_name = "tavo-sync-recovery-phrase.md";
  auto answer = dialog.save_file(options);
  // The Server kind marks a failure of the dialog itself; the save command tests for this kind to
  // choose its reply.
  if (!answer) return std::unexpected(SyncError::server("save dialog worker failed: " + answer.error()));
  if (!*answer) return false;
  auto path = dialog_answer_path(**answer);
  // An answer that names no local file, such as a URL on another host, is reported like a cancel
  // and nothing is written.
  if (!path) return false;
  const SecretString text{recovery_phrase_file_text(normalized.view(), std::chrono::system_clock::now())};
  // Private from its first byte and never half-written: a 0600 temporary file renamed over the target.
  if (auto w = write_file_atomic(*path, text.view(), 0600); !w)
    return std::unexpected(SyncError::storage(fmt::format("failed to save recovery phrase to {}: {}", *path,
                                                          os_error_text(w.error()))));
  return true;
}

namespace {

Reply fail(SyncError e) { return std::unexpected(to_json(SyncCommandError::from_sync_error(std::move(e)))); }

// Null tells the caller that nothing is remembered, which is not an error.
Json text_or_null(const std::optional<SecretString>& v) { return v ? Json(v->str()) : Json(nullptr); }

// The header comes first in both builds, so a missing permission or sign-in is reported ahead of
// an unavailable client.
SyncResult<SyncAccountRecoveryState> recovery_state(App& app) {
  TAVO_TRY(auto header, authorization_header(app));
#ifdef TAVO_SYNC_HAS_CLIENT
  client::ConnectSyncClient client(std::move(header));
  return account_recovery_state(client, app.state<platform::CredentialStore>());
#else
  return std::unexpected(SyncError::transport("sync client is unavailable in this build"));
#endif
}

}  // namespace

void register_commands(App& app) {
  // The new phrase is only returned, not remembered in the credential store.
  app.add_command("sync_generate_recovery_phrase", Exec::Async, [](const Call&) -> Reply {
    auto phrase = generate_recovery_phrase();
    if (!phrase) return fail(std::move(phrase.error()));
    return Json(phrase->str());
  });
  app.add_command("sync_get_saved_recovery_phrase", Exec::Async, [](const Call& c) -> Reply {
    TAVO_TRY(auto id, platform::arg<std::string>(c, "accountKeyId"));
    auto v = keys::read_account_recovery_phrase(c.app().state<platform::CredentialStore>(), id);
    if (!v) return fail(std::move(v.error()));
    return text_or_null(*v);
  });
  app.add_command("sync_get_saved_passphrase", Exec::Async, [](const Call& c) -> Reply {
    TAVO_TRY(auto id, platform::arg<std::string>(c, "vaultId"));
    auto v = keys::read_remembered_passphrase(c.app().state<platform::CredentialStore>(), id);
    if (!v) return fail(std::move(v.error()));
    return text_or_null(*v);
  });
  app.add_command("sync_save_recovery_phrase_file", Exec::Async, [](const Call& c) -> Reply {
    TAVO_TRY(auto phrase_text, platform::arg<std::string>(c, "phrase"));
    const SecretString phrase{std::move(phrase_text)};
    // Checked before the dialog is looked up, so a blank phrase is an argument error even without
    // a window. save_recovery_phrase_file repeats the check for its direct callers.
    if (normalize_recovery_phrase(phrase.view()).empty())
      return fail(SyncError::invalid_argument("recovery phrase is required"));
    auto dialog = c.app().state<SyncPlatform>().save_dialog();
    // No dialog is installed in a run without a window. The reply has the same shape as a failure
    // of the dialog worker, so callers handle both alike.
    if (!dialog) {
      Json e = Json::object();
      e["category"] = "server";
      e["message"] = "save dialog worker failed: no save dialog without the window";
      return std::unexpected(std::move(e));
    }
    auto saved = save_recovery_phrase_file(*dialog, phrase.view());
    if (!saved) {
      // The dialog worker's own failure is answered directly with category "server".
      if (saved.error().is(SyncError::Kind::Server)) {
        Json e = Json::object();
        e["category"] = "server";
        e["message"] = saved.error().text();
        return std::unexpected(std::move(e));
      }
      return fail(std::move(saved.error()));
    }
    // True means written; false means cancelled or an unusable answer.
    return Json(*saved);
  });
  app.add_command("sync_get_account_recovery_state", Exec::Async, [](const Call& c) -> Reply {
    auto state = recovery_state(c.app());
    if (!state) return fail(std::move(state.error()));
    Json j;
    to_json(j, *state);
    return j;
  });
}

}  // namespace tavo::sync

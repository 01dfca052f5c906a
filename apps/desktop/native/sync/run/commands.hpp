#pragma once
// The recovery-phrase commands and the helpers they share with the other sync commands.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/base/errors.hpp"
#include "sync/keys/keys.hpp"

namespace tavo::platform {
class App;
class SaveDialog;
class CredentialStore;
}  // namespace tavo::platform

namespace tavo::sync {

inline constexpr std::string_view kSyncPluginId = "core-sync";

// Platform services of the sync commands: the window build installs the save dialog.
class SyncPlatform {
 public:
  void set_save_dialog(std::shared_ptr<platform::SaveDialog> dialog);
  std::shared_ptr<platform::SaveDialog> save_dialog() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<platform::SaveDialog> dialog_;
};

// "Bearer " and the access token of the sync plug-in: PermissionRequired when the plug-in is
// not authorised, LoginRequired without sign-in, Transport for a failed lookup or refresh.
SyncResult<std::string> authorization_header(platform::App& app);
SyncResult<std::string> authorization_header(platform::CredentialStore& store);

struct SyncAccountRecoveryState {
  bool configured = false;
  std::optional<std::string> account_key_id;
  bool recovery_phrase_configured = false;
  bool applied = false;
  bool recovery_phrase_saved = false;
};
void to_json(Json& j, const SyncAccountRecoveryState& s);

// Over any client with get_account_key_state and list_account_key_envelopes (recipient type 1
// is the recovery phrase).
template <class Client>
SyncResult<SyncAccountRecoveryState> account_recovery_state(const Client& client, platform::CredentialStore& store) {
  SyncAccountRecoveryState out;
  TAVO_TRY(auto key, client.get_account_key_state());
  if (!key) return out;
  TAVO_TRY(auto envelopes, client.list_account_key_envelopes());
  out.configured = true;
  out.account_key_id = key->account_key_id;
  out.recovery_phrase_configured = std::any_of(envelopes.begin(), envelopes.end(), [&](const auto& e) {
    return e.account_key_id == key->account_key_id && static_cast<int>(e.recipient_type) == 1;
  });
  TAVO_TRY(auto root, keys::read_account_root_key(store, key->account_key_id));
  out.applied = root.has_value();
  TAVO_TRY(auto phrase, keys::read_account_recovery_phrase(store, key->account_key_id));
  out.recovery_phrase_saved = phrase.has_value();
  return out;
}

// The text of the recovery phrase file for a normalised phrase, written at `now` in local time.
std::string recovery_phrase_file_text(std::string_view normalized_phrase, std::chrono::system_clock::time_point now);
// RFC 3339 local time with whole seconds and a numeric offset ("+00:00" at UTC too).
std::string rfc3339_local(std::chrono::system_clock::time_point now);
// A dialog answer as a path: a path as it is; a file URL with an empty or "localhost" host,
// decoded; anything else none.
std::optional<std::string> dialog_answer_path(std::string_view answer);

// The outcome of a save: true when written, false when cancelled.
SyncResult<bool> save_recovery_phrase_file(platform::SaveDialog& dialog, std::string_view phrase);

// The five recovery commands. CredentialStore and SyncPlatform must be managed.
void register_commands(platform::App& app);

}  // namespace tavo::sync

#pragma once
// The application's host for the AI plug-in: applies approved mutation plans to the open vault
// (guard, check and apply passes, every change recorded in the ledger and told to search) and
// gives the plug-in its bearer header.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavo_ai/host.hpp"
#include "tavo_ai/mutation.hpp"

namespace tavo::platform {
class App;
}

namespace tavo::ai_host::desktop_host {

namespace mutation = tavo_ai::mutation;

// The stored sign-in tokens as the host sees them; `stored` carries the store's own record.
struct AuthTokens {
  std::string access_token;
  std::string refresh_token;
  std::shared_ptr<const void> stored;
};

// The sign-in operations the host calls; errors are their display texts.
class AuthBindings {
 public:
  virtual ~AuthBindings() = default;
  virtual std::expected<std::optional<std::string>, std::string> authorization_header_for_plugin(
      std::string_view plugin_id) const = 0;
  virtual std::expected<bool, std::string> is_plugin_authorized(std::string_view plugin_id) const = 0;
  // None when no tokens are stored.
  virtual std::expected<std::optional<AuthTokens>, std::string> read_tokens() const = 0;
  virtual std::expected<AuthTokens, std::string> refresh_desktop_token(std::string_view refresh_token) const = 0;
  virtual std::expected<void, std::string> replace_tokens(const AuthTokens& tokens) const = 0;
};

// Sign-in bindings of a build without sign-in: no tokens are ever stored.
std::shared_ptr<AuthBindings> signed_out_auth();

class DesktopAiHost final : public tavo_ai::host::AiHostBindings {
 public:
  DesktopAiHost(platform::App& app, std::shared_ptr<AuthBindings> auth);

  std::expected<mutation::MutationApplyResult, tavo_ai::AiError> apply_mutation(mutation::MutationPlan plan) const override;
  std::expected<std::optional<std::string>, tavo_ai::AiError> authorization_header(
      const std::string& plugin_id) const override;
  std::expected<std::optional<std::string>, tavo_ai::AiError> refresh_authorization_header(
      const std::string& plugin_id) const override;

  // Test hook: runs after the check pass, before the first change.
  void set_before_apply_for_test(std::function<void()> hook) { before_apply_ = std::move(hook); }

 private:
  platform::App& app_;
  std::shared_ptr<AuthBindings> auth_;
  std::function<void()> before_apply_;
};

std::string op_summary(const mutation::MutationOp& op);
mutation::ConflictItem conflict(std::string_view path, std::string reason);
mutation::ConflictItem checksum_conflict(std::string_view path, std::string_view expected, std::string_view actual);

// The vault path naming the entry on disk: segment by segment, a name missing under its exact
// bytes is matched to the one entry of its directory with the same NFC form (names written in
// another normal form by other programs); the rest is kept from the first segment with no match.
std::string on_disk_vault_path(const std::string& root, std::string_view vault_path);

// Strict resolution (inside the root, no symbolic links) of the on-disk form of a vault path.
std::expected<std::string, std::string> resolve_on_disk(const std::string& root, std::string_view vault_path);

}  // namespace tavo::ai_host::desktop_host

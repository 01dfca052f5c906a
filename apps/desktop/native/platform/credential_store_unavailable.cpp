// Built when libsecret is not available: every call fails at the Open stage.
#include "platform/credential_store.hpp"

namespace tavo::platform {
namespace {

constexpr std::string_view kCause = "this build has no Secret Service support";

// The arguments stay unnamed and unused, so no secret can reach the error text. read and remove
// return an error, not an empty or false result, which would mean that nothing was stored.
class UnavailableStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, CredentialError> read(std::string_view, std::string_view) override {
    return std::unexpected(CredentialError{CredentialError::Stage::Open, std::string(kCause)});
  }
  std::expected<void, CredentialError> write(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(CredentialError{CredentialError::Stage::Open, std::string(kCause)});
  }
  std::expected<bool, CredentialError> remove(std::string_view, std::string_view) override {
    return std::unexpected(CredentialError{CredentialError::Stage::Open, std::string(kCause)});
  }
};

}  // namespace

// The result is non-null, so callers learn of the missing support from the first call's error.
std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<UnavailableStore>(); }

}  // namespace tavo::platform

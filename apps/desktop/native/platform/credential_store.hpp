#pragma once
// The operating system's credential store: text values addressed by (service, account).
// Backends: the Secret Service (libsecret) and an in-memory store for tests and tools.
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::platform {

struct CredentialError {
  enum class Stage {
    Open,    // the store could not be reached or the entry could not be addressed
    Access,  // the read, write or delete itself failed
  };
  Stage stage = Stage::Access;
  std::string cause;  // the store's own text; never holds a secret value
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry's text, or none when no entry exists.
  virtual std::expected<std::optional<std::string>, CredentialError> read(std::string_view service,
                                                                          std::string_view account) = 0;
  // Creates the entry or replaces its value.
  virtual std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                                     std::string_view value) = 0;
  // Removes the entry; false when none existed.
  virtual std::expected<bool, CredentialError> remove(std::string_view service,
                                                      std::string_view account) = 0;
};

// In-memory store with injectable faults.
class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Op { Read, Write, Remove };

  std::expected<std::optional<std::string>, CredentialError> read(std::string_view service,
                                                                  std::string_view account) override;
  std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                             std::string_view value) override;
  std::expected<bool, CredentialError> remove(std::string_view service, std::string_view account) override;

  // Every later `op` fails with `error`; with an account, only calls for that account do.
  void inject_fault(Op op, CredentialError error, std::optional<std::string> account = std::nullopt);
  void clear_faults();

  // Calls of read, write and remove so far (refused calls included).
  size_t calls() const;
  // Every (service, account) that holds an entry, in order.
  std::vector<std::pair<std::string, std::string>> entries() const;

 private:
  struct Fault {
    Op op;
    std::optional<std::string> account;
    CredentialError error;
  };
  const CredentialError* fault_for(Op op, std::string_view account) const;

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> values_;
  std::vector<Fault> faults_;
  size_t calls_ = 0;
};

// The Secret Service over D-Bus. No fallback: when the service cannot be reached every call
// fails at the Open stage.
std::shared_ptr<CredentialStore> make_secret_service_store();

// The store the application uses: the in-memory store when TAVO_CREDENTIAL_STORE is "memory"
// (tests and tools only), otherwise the Secret Service.
std::shared_ptr<CredentialStore> make_credential_store();

}  // namespace tavo::platform

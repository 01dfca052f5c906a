/*
 * Keeps credentials in a map guarded by one mutex and picks the store the application uses. Each
 * read, write and remove takes the lock, counts the call, looks for an injected fault and only
 * then touches the map, so a refused call changes no entry.
 */
#include "platform/credential_store.hpp"

#include <cstdlib>
#include <string_view>

namespace tavo::platform {

// The caller has to hold mu_. The result points into faults_ and is valid only until that list
// changes, so callers copy the error while still locked.
const CredentialError* MemoryCredentialStore::fault_for(Op op, std::string_view account) const {
  // The first match in order of injection wins. A fault without an account matches every account,
  // so one injected early hides a later, more specific fault for the same operation.
  for (const auto& f : faults_)
    if (f.op == op && (!f.account || *f.account == account)) return &f.error;
  return nullptr;
}

std::expected<std::optional<std::string>, CredentialError> MemoryCredentialStore::read(
    std::string_view service, std::string_view account) {
  std::lock_guard lk(mu_);
  ++calls_;
  if (const auto* e = fault_for(Op::Read, account)) return std::unexpected(*e);
  auto it = values_.find({std::string(service), std::string(account)});
  if (it == values_.end()) return std::optional<std::string>{};
  return it->second;
}

std::expected<void, CredentialError> MemoryCredentialStore::write(std::string_view service,
                                                                  std::string_view account,
                                                                  std::string_view value) {
  std::lock_guard lk(mu_);
  ++calls_;
  if (const auto* e = fault_for(Op::Write, account)) return std::unexpected(*e);
  values_[{std::string(service), std::string(account)}] = std::string(value);
  return {};
}

std::expected<bool, CredentialError> MemoryCredentialStore::remove(std::string_view service,
                                                                   std::string_view account) {
  std::lock_guard lk(mu_);
  ++calls_;
  if (const auto* e = fault_for(Op::Remove, account)) return std::unexpected(*e);
  return values_.erase({std::string(service), std::string(account)}) > 0;
}

void MemoryCredentialStore::inject_fault(Op op, CredentialError error, std::optional<std::string> account) {
  std::lock_guard lk(mu_);
  faults_.push_back({op, std::move(account), std::move(error)});
}

void MemoryCredentialStore::clear_faults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

size_t MemoryCredentialStore::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::pair<std::string, std::string>> MemoryCredentialStore::entries() const {
  std::lock_guard lk(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  // The map is sorted by service and then account, which gives the order of the result. Values are
  // left out.
  for (const auto& [key, _] : values_) out.push_back(key);
  return out;
}

std::shared_ptr<CredentialStore> make_credential_store() {
  const char* sel = std::getenv("TAVO_CREDENTIAL_STORE");
  // The match is exact; an unset variable or any other text selects the Secret Service. Each call
  // creates a new, empty memory store, so callers have to share the returned pointer to see the
  // same entries.
  if (sel && std::string_view(sel) == "memory") return std::make_shared<MemoryCredentialStore>();
  return make_secret_service_store();
}

}  // namespace tavo::platform

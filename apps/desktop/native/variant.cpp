/*
 * Keeps one process-wide identifier and derives from it the suffix added to data paths and
 * credential service names. suffix(), data_root() and keychain_service() read the stored pointer
 * anew on each call, so a name built before set_identifier() succeeds has no suffix and may differ
 * from one built later. home_dir() uses none of this state.
 */
#include "variant.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace tavo::variant {
namespace {

// Set once, then read without locking: readers see "not set" or the complete value.
std::atomic<const std::string*> g_identifier{nullptr};
std::mutex g_set_mu;

}  // namespace

// The lock makes the check and the store one step, so of two racing callers just one gets true.
bool set_identifier(std::string_view id) {
  std::lock_guard lk(g_set_mu);
  if (g_identifier.load(std::memory_order_acquire)) return false;
  g_identifier.store(new std::string(id), std::memory_order_release);  // lives for the process
  return true;
}

std::optional<std::string> identifier() {
  const std::string* p = g_identifier.load(std::memory_order_acquire);
  if (!p) return std::nullopt;
  return *p;
}

std::string suffix_of(std::string_view id) {
  if (id == kPreviewIdentifier) return ".preview";
  if (id == kDevIdentifier) return ".dev";
  return "";
}

std::string suffix() {
  const std::string* p = g_identifier.load(std::memory_order_acquire);
  return p ? suffix_of(*p) : "";
}

std::filesystem::path data_root(const std::filesystem::path& home) { return home / (".tavo" + suffix()); }

std::string keychain_service(std::string_view store) {
  return "zoh.tavo.desktop." + std::string(store) + suffix();
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  // A user without an entry gives result 0 with out left null, so both are tested. pw_dir points
  // into buf and must be copied before returning.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return std::filesystem::path(out->pw_dir);
  return std::nullopt;
}

}  // namespace tavo::variant

#pragma once
// The application's own pending file changes, recorded before the change is made so that the
// watcher can recognise it and skip a second search notice.
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models.hpp"

namespace tavo::vault::watcher {

enum class MutationKind : uint8_t { Write = 0, Delete = 1, Rename = 2 };

struct ExpectedFsMutation {
  std::string path;                       // as the writer gave it; a rename's destination
  std::optional<std::string> other_path;  // a rename's source
  std::chrono::steady_clock::time_point recorded_at;
  uint64_t id = 0;
  MutationKind kind = MutationKind::Write;
  bool is_dir = false;
};

// A shared handle: copies refer to the same ledger.
class ExpectedMutationLedger {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kExpiry{2};

  ExpectedMutationLedger();

  uint64_t record(MutationKind kind, std::string path, std::optional<std::string> other_path, bool is_dir);
  void cancel(uint64_t id);
  // Drops entries older than the expiry, then removes and reports the oldest entry that
  // matches the change.
  bool consume_matching(const FileChangeEvent& event);

  // Paths compare exactly, or with ASCII case folded when the open vault folds case.
  void set_case_insensitive(bool on);
  bool case_insensitive() const;

  std::vector<ExpectedFsMutation> entries() const;

  // Test hook: the clock that recording and consumption read.
  void set_clock_for_test(std::function<Clock::time_point()> now);

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

// Byte-equal texts, or equal once ASCII A-Z are folded when `fold` is set.
bool paths_equal(std::string_view a, std::string_view b, bool fold);

}  // namespace tavo::vault::watcher

/*
 * Keeps a list of file changes the application is about to make, so that the matching file-system
 * events can be told from those of other programs. A change is recorded first, and
 * consume_matching then looks up an incoming event, uses up the entry it fits and answers true.
 * Entries that nothing matches are cancelled by id or dropped once they are older than kExpiry.
 * The state sits behind a shared pointer, with one mutex guarding the list and the clock.
 */
#include "vault/ledger.hpp"

#include <algorithm>
#include <functional>

namespace tavo::vault::watcher {

struct ExpectedMutationLedger::Shared {
  mutable std::mutex mu;
  std::vector<ExpectedFsMutation> entries;
  std::atomic<uint64_t> counter{0};
  std::atomic<bool> fold{false};
  // Called with mu held, so a replacement clock must not call back into the ledger: the mutex is
  // not recursive.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

namespace {
// Folds ASCII letters only and ignores the locale; bytes of multi-byte UTF-8 characters pass
// unchanged, so "É" and "é" stay different.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool paths_equal(std::string_view a, std::string_view b, bool fold) {
  if (a.size() != b.size()) return false;
  if (!fold) return a == b;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

ExpectedMutationLedger::ExpectedMutationLedger() : s_(std::make_shared<Shared>()) {}

uint64_t ExpectedMutationLedger::record(MutationKind kind, std::string path,
                                        std::optional<std::string> other_path, bool is_dir) {
  // Ids start at 1. The number is taken before the lock, so entries from concurrent callers may
  // not stand in id order.
  const uint64_t id = s_->counter.fetch_add(1) + 1;
  std::lock_guard lk(s_->mu);
  s_->entries.push_back({std::move(path), std::move(other_path), s_->now(), id, kind, is_dir});
  return id;
}

void ExpectedMutationLedger::cancel(uint64_t id) {
  std::lock_guard lk(s_->mu);
  auto it = std::find_if(s_->entries.begin(), s_->entries.end(), [&](const auto& e) { return e.id == id; });
  if (it != s_->entries.end()) s_->entries.erase(it);
}

bool ExpectedMutationLedger::consume_matching(const FileChangeEvent& ev) {
  std::lock_guard lk(s_->mu);
  const auto now = s_->now();
  const bool fold = s_->fold.load();
  // Expiry runs before matching, so a stale entry cannot claim a later event. An entry exactly
  // kExpiry old still counts.
  std::erase_if(s_->entries, [&](const auto& e) { return now - e.recorded_at > kExpiry; });
  auto eq = [&](std::string_view a, std::string_view b) { return paths_equal(a, b, fold); };
  const bool write_like = ev.kind == ChangeKind::Create || ev.kind == ChangeKind::Modify;
  // The oldest fitting entry wins and one event uses up one entry, so two recorded writes to a
  // path absorb two events.
  for (auto it = s_->entries.begin(); it != s_->entries.end(); ++it) {
    bool match = false;
    switch (it->kind) {
      case MutationKind::Write:
        match = write_like && ev.is_dir == it->is_dir && eq(ev.path, it->path);
        break;
      case MutationKind::Delete:
        // A recorded delete may also show up as a rename away from the path; is_dir is not
        // compared in that case.
        match = (ev.kind == ChangeKind::Delete && ev.is_dir == it->is_dir && eq(ev.path, it->path)) ||
                (ev.kind == ChangeKind::Rename && ev.old_path && eq(*ev.old_path, it->path));
        break;
      case MutationKind::Rename:
        // Old paths are compared only when both the entry and the event have one.
        match = ev.is_dir == it->is_dir && eq(ev.path, it->path) &&
                (write_like || (ev.kind == ChangeKind::Rename &&
                                (!it->other_path || !ev.old_path || eq(*it->other_path, *ev.old_path))));
        // A move into a folder not yet watched is seen as two halves, the destination created
        // and the source deleted: the half seen first leaves the entry expecting the other.
        if (match && write_like && it->other_path) {
          // With a move from a to b, a Create of b turns the entry into a Delete of a. It keeps
          // its id and recorded_at, so cancel still finds it and the second half must arrive
          // within the original time.
          it->kind = MutationKind::Delete;
          it->path = std::move(*it->other_path);
          it->other_path.reset();
          return true;
        }
        if (!match && ev.kind == ChangeKind::Delete && it->other_path && ev.is_dir == it->is_dir &&
            eq(ev.path, *it->other_path)) {
          // The source vanished first: path already names the destination, so the entry now waits
          // for its Create or Modify.
          it->kind = MutationKind::Write;
          it->other_path.reset();
          return true;
        }
        break;
    }
    if (match) {
      s_->entries.erase(it);
      return true;
    }
  }
  return false;
}

void ExpectedMutationLedger::set_case_insensitive(bool on) { s_->fold.store(on); }
bool ExpectedMutationLedger::case_insensitive() const { return s_->fold.load(); }

std::vector<ExpectedFsMutation> ExpectedMutationLedger::entries() const {
  std::lock_guard lk(s_->mu);
  return s_->entries;
}

void ExpectedMutationLedger::set_clock_for_test(std::function<Clock::time_point()> now) {
  std::lock_guard lk(s_->mu);
  s_->now = std::move(now);
}

}  // namespace tavo::vault::watcher

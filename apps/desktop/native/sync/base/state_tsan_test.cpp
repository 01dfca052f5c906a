// Transfer progress from many threads at once, built with ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync/base/state.hpp"

namespace tavo::sync {
namespace {

// Applies progress of one run to the state, as the run's sink does.
class StateSink final : public TransferProgressSink {
 public:
  StateSink(SyncState& state, uint64_t run) : state_(state), run_(run) {}
  void on_transfer_progress(TransferProgressEvent event) override {
    // An error and an answer of false both leave the count alone, so it holds just the events the
    // state took for this run.
    auto r = state_.apply_transfer_progress(run_, event);
    if (r && *r) applied_.fetch_add(1, std::memory_order_relaxed);
  }
  int applied() const { return applied_.load(); }

 private:
  SyncState& state_;
  uint64_t run_;
  std::atomic<int> applied_{0};
};

TEST(SyncStateThreads, ProgressFromSixteenThreads) {
  SyncState state(1);
  SyncVaultConfig c;
  c.vault_id = "v";
  c.root_path = "/v";
  c.remote_workspace_id = "w";
  c.device_id = "d";
  ASSERT_TRUE(state.restore_vault_with_status(c, true, std::nullopt));
  const uint64_t run = *state.begin_sync_run();
  // The stale sink's run id is 100 above the live one, so its events must be refused while the
  // live ones are applied.
  StateSink sink(state, run), stale(state, run + 100);
  constexpr int kThreads = 16, kPerThread = 200;
  sink.on_transfer_progress({TransferProgressEvent::Started{TransferDirection::Upload, kThreads * kPerThread, 1, 3}});

  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Failures fall at i = 9, 19, up to 199: 20 per thread, 320 in all, leaving 2,880
        // completions.
        if (i % 10 == 9)
          sink.on_transfer_progress({TransferProgressEvent::ObjectFailed{TransferDirection::Upload, "t" + std::to_string(t)}});
        else
          sink.on_transfer_progress({TransferProgressEvent::ObjectCompleted{TransferDirection::Upload}});
        stale.on_transfer_progress({TransferProgressEvent::ObjectCompleted{TransferDirection::Upload}});
        // Reads at i = 0, 50, 100 and 150 overlap the other threads' writes, giving
        // ThreadSanitizer reader-writer pairs to check.
        if (i % 50 == 0) (void)state.status();
      }
    });
  // Destroying a jthread joins it, so the checks below see the final counts.
  threads.clear();

  const auto s = state.status();
  EXPECT_EQ(s.transfer.upload_completed_objects, kThreads * kPerThread * 9 / 10);
  EXPECT_EQ(s.transfer.upload_failed_objects, kThreads * kPerThread / 10);
  // The extra one is the Started event sent before the threads.
  EXPECT_EQ(sink.applied(), kThreads * kPerThread + 1);
  EXPECT_EQ(stale.applied(), 0);
  EXPECT_EQ(s.phase, SyncPhase::Transferring);
}

}  // namespace
}  // namespace tavo::sync

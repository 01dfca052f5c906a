#pragma once
// The two-vault driver of the sync tests: two vaults, each open in its own application (watcher
// and ledger running), bound to one workspace on the stand-in, synced as a run does it: pull then
// push, and after a head conflict pull again, then a merge commit (or a plain push without an
// earlier local head).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "search/mod.hpp"
#include "sync/client/test_support.hpp"
#include "sync/keys/keys.hpp"
#include "sync/engine/pull.hpp"
#include "sync/engine/push.hpp"
#include "sync/base/test_tools.hpp"
#include "vault/test_support.hpp"

namespace tavo::sync::testing {

// Records every notice and passes it on to the real search index.
class TeeSearch final : public vault::SearchService {
 public:
  TeeSearch(std::shared_ptr<vault::test::RecordingSearch> rec, std::shared_ptr<search::SearchState> index)
      : rec_(std::move(rec)), index_(std::move(index)) {}
  Status switch_vault(const std::string& root, bool from_open) override {
    (void)rec_->switch_vault(root, from_open);
    return index_->switch_vault(root, from_open);
  }
  void close_runtime() override {
    rec_->close_runtime();
    index_->close_runtime();
  }
  Status reconcile_loaded_markdown(const std::string& path) override {
    (void)rec_->reconcile_loaded_markdown(path);
    return index_->reconcile_loaded_markdown(path);
  }
  Status notify_written(const std::string& path, std::string_view source) override {
    (void)rec_->notify_written(path, source);
    return index_->notify_written(path, source);
  }
  Status notify_removed(const std::string& path, bool is_dir, std::string_view source) override {
    (void)rec_->notify_removed(path, is_dir, source);
    return index_->notify_removed(path, is_dir, source);
  }
  Status notify_renamed(const std::string& from, const std::string& to, bool is_dir, std::string_view source) override {
    (void)rec_->notify_renamed(from, to, is_dir, source);
    return index_->notify_renamed(from, to, is_dir, source);
  }
  void request_rebuild(std::string_view reason) override {
    rec_->request_rebuild(reason);
    index_->request_rebuild(reason);
  }
  void note_watcher_event(const FileChangeEvent& event, std::string_view source, bool matched) override {
    rec_->note_watcher_event(event, source, matched);
    index_->note_watcher_event(event, source, matched);
  }
  Status handle_watcher_event(const FileChangeEvent& event) override {
    (void)rec_->handle_watcher_event(event);
    return index_->handle_watcher_event(event);
  }

 private:
  std::shared_ptr<vault::test::RecordingSearch> rec_;
  std::shared_ptr<search::SearchState> index_;
};

struct DriverVault {
  vault::test::TempDir dir;  // the vault
  TempDir data;              // its sync database, outside the vault
  vault::test::VaultApp app;
  std::shared_ptr<vault::test::RecordingSearch> search = std::make_shared<vault::test::RecordingSearch>();
  std::shared_ptr<search::SearchState> index = std::make_shared<search::SearchState>(
      [d = data.path() / "search"]() -> std::optional<std::filesystem::path> { return d; });
  std::shared_ptr<TeeSearch> tee = std::make_shared<TeeSearch>(search, index);
  SyncDb db;
  std::string device_id;
  SigningKey signing_key = keys::random_device_signing_key();
  int64_t now_ms = 1'735'787'045'000;

  ~DriverVault() { index->close_runtime(); }

  std::filesystem::path root() const { return dir.path(); }
  void open() {
    app.state().set_search(tee);
    app.ok("vault_open", {{"path", dir.path()}});
  }
  // Whether the index finds `word` in the note at `path`, waiting for its writer a while.
  bool finds(const std::string& word, const std::string& path) const {
    for (int i = 0; i < 200; ++i) {
      auto r = index->query_simple(word, 20);
      if (r)
        for (const auto& hit : r->items)
          if (hit.doc_id.ends_with(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
};

class TwoVaultDriver {
 public:
  TwoVaultDriver(std::shared_ptr<client::ConnectSyncClient> client, std::string workspace_id)
      : client_(std::move(client)), workspace_(std::move(workspace_id)), key_(*Key32::from(random_bytes(32))) {
    for (DriverVault* v : {&a, &b}) {
      v->db = std::move(*open_sync_db(v->data.path() / "sync.sqlite"));
      const auto& pk = v->signing_key.public_key();
      auto reg = client_->register_device(workspace_, client::Bytes(pk.begin(), pk.end()), client::Bytes(32, 7), {});
      EXPECT_TRUE(reg) << client::testing::error_of(reg);
      if (reg) v->device_id = reg->device_id;
      v->open();
    }
  }

  DriverVault a, b;

  SyncResult<PullRemoteChangesResult> pull(DriverVault& v, ScanAheadOfRows* scanned_ahead = nullptr) {
    PullRemoteChangesInput in{.db = v.db, .vault_id = "vault-1", .root = v.root(), .workspace_id = workspace_,
                              .device_id = v.device_id, .workspace_key = key_, .ledger = v.app.state().ledger(),
                              .search = v.tee, .now_ms = ++v.now_ms, .before_remote_change = {}};
    in.before_remote_write = before_remote_write;
    in.scanned_ahead = scanned_ahead;
    return pull_pipeline().pull_remote_changes(in);
  }

  // One run, as the command makes it: the vault scanned while the service is asked (on a vault
  // that synced before), the scan taken by the pull when it applies commits and else by the push;
  // pull, push; on a head conflict pull again and publish a merge commit.
  SyncResult<PushLocalChangesResult> sync(DriverVault& v) {
    ScanAheadOfRows ahead = start_run_scan(v.db, "vault-1", v.root());
    auto pulled = pull(v, &ahead);
    if (!pulled) return std::unexpected(pulled.error());
    auto row = get_vault(v.db, "vault-1");
    if (!row) return std::unexpected(row.error());
    std::optional<std::string> local_head = *row ? (*row)->local_head_commit_id : std::nullopt;
    auto first = push_input(v);
    const bool pulled_nothing = pulled->applied_commit_ids.empty();
    first.scanned_ahead = &ahead;  // left by a pull that applied nothing
    first.rows_from_pull = !pulled_nothing;
    auto pushed = push_local_changes(push_pipeline(v), first);
    if (pushed || !pushed.error().is(SyncError::Kind::Transport) ||
        pushed.error().text().find("head conflict") == std::string::npos)
      return pushed;
    if (auto p = pull(v); !p) return std::unexpected(p.error());
    if (!local_head) return push_local_changes(push_pipeline(v), push_input(v));
    return push_merge_commit(push_pipeline(v), PushMergeCommitInput{push_input(v), *local_head});
  }

  const std::string& workspace() const { return workspace_; }
  // Called by each pull of sync() with a vault-relative path just before the file is written over.
  std::function<void(std::string_view path)> before_remote_write;

 private:
  std::shared_ptr<const ObjectTransferQueue> queue() {
    auto q = ObjectTransferQueue::create(client_, std::make_shared<PresignedObjectTransferHttp>(),
                                         ObjectTransferConfig{.retry_base_delay = {}});
    return std::make_shared<ObjectTransferQueue>(std::move(*q));
  }
  SyncPullPipeline pull_pipeline() { return SyncPullPipeline(client_, queue()); }
  SyncPushPipeline push_pipeline(DriverVault& v) {
    auto q = ObjectTransferQueue::create(client_, std::make_shared<PresignedObjectTransferHttp>(),
                                         ObjectTransferConfig{.retry_base_delay = {}});
    return SyncPushPipeline{client_, client_, kMaxPackPlaintextBytes, std::move(*q),
                            pull_pipeline().tree_rebuild(workspace_, v.device_id, key_)};
  }
  PushLocalChangesInput push_input(DriverVault& v) {
    return {v.db, "vault-1", v.root(), workspace_, v.device_id, key_, v.signing_key, ++v.now_ms};
  }

  std::shared_ptr<client::ConnectSyncClient> client_;
  std::string workspace_;
  Key32 key_;
};

}  // namespace tavo::sync::testing

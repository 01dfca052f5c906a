#pragma once
// The two-vault driver of the sync tests: two vaults, each open in its own application (watcher
// and ledger running), bound to one workspace on the stand-in, synced as a run does it: pull then
// push, and after a head conflict pull again, then a merge commit (or a plain push without an
// earlier local head).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sync/client/test_support.hpp"
#include "sync/keys.hpp"
#include "sync/pull.hpp"
#include "sync/push.hpp"
#include "sync/test_tools.hpp"
#include "vault/test_support.hpp"

namespace tavo::sync::testing {

struct DriverVault {
  vault::test::TempDir dir;  // the vault
  TempDir data;              // its sync database, outside the vault
  vault::test::VaultApp app;
  std::shared_ptr<vault::test::RecordingSearch> search = std::make_shared<vault::test::RecordingSearch>();
  SyncDb db;
  std::string device_id;
  SigningKey signing_key = keys::random_device_signing_key();
  int64_t now_ms = 1'735'787'045'000;

  std::filesystem::path root() const { return dir.path(); }
  void open() {
    app.state().set_search(search);
    app.ok("vault_open", {{"path", dir.path()}});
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

  SyncResult<PullRemoteChangesResult> pull(DriverVault& v) {
    PullRemoteChangesInput in{.db = v.db, .vault_id = "vault-1", .root = v.root(), .workspace_id = workspace_,
                              .device_id = v.device_id, .workspace_key = key_, .ledger = v.app.state().ledger(),
                              .search = v.search, .now_ms = ++v.now_ms, .before_remote_change = {}};
    return pull_pipeline().pull_remote_changes(in);
  }

  // One run: pull, push; on a head conflict pull again and publish a merge commit.
  SyncResult<PushLocalChangesResult> sync(DriverVault& v) {
    if (auto p = pull(v); !p) return std::unexpected(p.error());
    auto row = get_vault(v.db, "vault-1");
    if (!row) return std::unexpected(row.error());
    std::optional<std::string> local_head = *row ? (*row)->local_head_commit_id : std::nullopt;
    auto pushed = push_local_changes(push_pipeline(v), push_input(v));
    if (pushed || !pushed.error().is(SyncError::Kind::Transport) ||
        pushed.error().text().find("head conflict") == std::string::npos)
      return pushed;
    if (auto p = pull(v); !p) return std::unexpected(p.error());
    if (!local_head) return push_local_changes(push_pipeline(v), push_input(v));
    return push_merge_commit(push_pipeline(v), PushMergeCommitInput{push_input(v), *local_head});
  }

  const std::string& workspace() const { return workspace_; }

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

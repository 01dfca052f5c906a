/*
 * Turns a list of edits into a sealed commit that a pull can replay, and gives each pulling side a
 * folder and database of its own. Publishing reserves object ids first, because packs and body
 * name them, then seals, uploads and publishes, and moves the author's head and tree on only when
 * all of that succeeded. The fixture class sets up one client, queue, pipeline and author for each
 * test, and the test creates the vaults it needs. Author and vault default to the same key, so
 * either side can be given another one to make opening fail.
 */
#pragma once
// Shared by the pull tests: a workspace on the loopback stand-in, an author that publishes
// commits built from the engine's own pieces (optionally spoiled), and vaults that pull them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync/engine/applier.hpp"
#include "sync/client/test_support.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/store/db.hpp"
#include "sync/engine/pull.hpp"
#include "sync/scan/scanner.hpp"
#include "sync/base/test_tools.hpp"
#include "sync/base/types.hpp"

namespace tavo::sync::pulltest {

namespace fs = std::filesystem;
using client::SyncCommitKind;
using client::SyncObjectKind;
using client::testing::standin;

// The key is the fill character 32 times over; another fill gives a key that differs from the one
// `Vault::input` passes to the pull.
inline Key32 test_key(char fill = 'k') { return *Key32::from(std::string(32, fill)); }

// One file of a commit: content, or none for a deletion.
struct Edit {
  std::string path;
  std::optional<std::string> content;
};

// Ways to spoil a commit before it is sealed, uploaded or published.
struct Spoil {
  // Runs after `tree_id` is computed and before the extra packs are listed, so a changed file list
  // keeps the old tree id unless the hook replaces that too.
  std::function<void(CommitBody&)> body;                      // before sealing
  std::function<void(std::string&)> body_plaintext;           // the written body text
  // The body is already sealed and uploaded by then, so a field changed here disagrees with the
  // one the body was sealed with.
  std::function<void(client::PublishCommitInput&)> header;    // before publishing
  // The body already holds each file's hash and size, so content altered here no longer matches
  // them. Not called for a commit without content.
  std::function<void(std::vector<PackEntryInput>&)> entries;  // before packing
  std::function<void(std::string&)> pack_kind;                // the sealed pack's kind
  std::vector<size_t> extra_packs;  // more packs named by the commit, each one entry of this many zero bytes
};

inline std::string kind_text(SyncCommitKind k) { return *commit_kind_text(k); }

// Publishes commits to one workspace as one device, keeping the tree it published.
class Author {
 public:
  Author(std::shared_ptr<client::ConnectSyncClient> c, std::shared_ptr<const ObjectTransferQueue> q, std::string ws,
         std::string device, Key32 key = test_key())
      : client_(std::move(c)), queue_(std::move(q)), ws_(std::move(ws)), device_(std::move(device)), key_(key) {}

  // Empty before the first commit. The next commit names it as parent and as expected head, so a
  // second author on the same workspace needs it set by the test.
  std::string head;
  // Raised before anything can fail: a refused publish uses up its number, and the next attempt
  // gets a different commit id.
  int64_t seq = 0;
  // `last_pack_id` is the first content pack only, and is empty when the commit carried no
  // content.
  std::string last_body_id, last_pack_id;
  // The tree as the edits describe it; what a `Spoil` hook changed in a published commit is not
  // reflected here.
  WorkingTree tree;
  size_t entries_per_pack = 0;  // files per pack, in path order; 0 puts them all in one pack

  // Publishes the edits; a checkpoint names every file of the resulting tree.
  SyncResult<std::string> publish(std::vector<Edit> edits, SyncCommitKind kind = SyncCommitKind::SYNC_COMMIT_KIND_INCREMENTAL,
                                  const Spoil& spoil = {}) {
    const std::string kt = kind_text(kind);
    const std::string commit_id = "commit_" + blake3_hex(ws_ + device_ + std::to_string(++seq) + head).substr(0, 32);
    const bool checkpoint = kind == SyncCommitKind::SYNC_COMMIT_KIND_CHECKPOINT;
    const std::string pack_kind = checkpoint ? "checkpoint_pack" : "content_pack";
    auto pack_obj_kind = checkpoint ? SyncObjectKind::SYNC_OBJECT_KIND_CHECKPOINT_PACK : SyncObjectKind::SYNC_OBJECT_KIND_CONTENT_PACK;
    // Sorted by normalized path, which fixes the order of the body's changes and of the pack
    // entries.
    std::map<std::string, std::optional<std::string>> files;  // normalized -> content (current state for checkpoints)
    std::map<std::string, std::string> paths;
    if (checkpoint) {
      // The tree holds only hashes, so the text comes from `contents_`. `at` throws for a tree
      // entry that no publish of this author put there.
      for (const auto& [id, e] : tree) {
        files[e.normalized_path] = contents_.at(e.normalized_path);
        paths[e.normalized_path] = paths_.at(e.normalized_path);
      }
    }
    // Edits are laid over the checkpoint's files, and a later edit of the same path wins. A path
    // that cannot be normalized is used as written, so a test can publish an invalid one.
    for (const auto& e : edits) {
      auto n = normalize_vault_relative_path(e.path);
      std::string norm = n ? *n : e.path;
      files[norm] = e.content;
      paths[norm] = e.path;
    }
    const size_t contents = static_cast<size_t>(
        std::count_if(files.begin(), files.end(), [](const auto& f) { return f.second.has_value(); }));
    const bool has_pack = contents > 0;
    // At least 1, so that the divisions below hold for a commit of deletions only.
    const size_t per_pack = entries_per_pack ? entries_per_pack : std::max<size_t>(contents, 1);
    // Rounded up: 5 files at 2 per pack give (5 + 1) / 2 = 3 packs.
    const size_t pack_count = has_pack ? (contents + per_pack - 1) / per_pack : 0;
    // The order of this list is the index scheme for `ids` below: the body at 0, the content packs
    // from 1, the extra packs after them.
    std::vector<client::ObjectReservationInput> res = {{"body", SyncObjectKind::SYNC_OBJECT_KIND_COMMIT_BODY}};
    for (size_t k = 0; k < pack_count; ++k) res.push_back({pack_kind + "-" + std::to_string(k), pack_obj_kind});
    for (size_t i = 0; i < spoil.extra_packs.size(); ++i) res.push_back({"extra-" + std::to_string(i), pack_obj_kind});
    auto ids = client_->reserve_object_ids(ws_, device_, res);
    if (!ids) return std::unexpected(ids.error());
    const std::string body_id = (*ids)[0].object_id;
    const std::string pack_id = has_pack ? (*ids)[1].object_id : "";
    // With 2 files per pack, entry 3 gives 1 + 3 / 2 = 2, the second content pack.
    auto pack_id_of = [&](size_t entry) { return (*ids)[1 + entry / per_pack].object_id; };

    CommitBody body;
    body.commit_id = commit_id;
    body.commit_kind = kt;
    if (!head.empty()) body.parent_commit_ids = {head};
    // A checkpoint starts empty because `files` already holds everything it keeps; an incremental
    // commit changes a copy of the current tree.
    WorkingTree next = checkpoint ? WorkingTree{} : tree;
    std::vector<PackEntryInput> entries;
    size_t n = 0;
    for (const auto& [norm, content] : files) {
      const std::string fid = file_id_for_normalized_path(norm);
      if (content) {
        // Taken before `n` is raised, so that the pack and the entry id describe the same entry.
        // Deletions do not advance `n`.
        const std::string in_pack = pack_id_of(n);
        std::string eid = "e" + std::to_string(n++);
        entries.push_back({eid, *content});
        body.changes.push_back(CommitBodyUpsert{fid, paths[norm], norm, blake3_hex(*content),
                                                static_cast<int64_t>(content->size()), {in_pack, eid}});
        next[fid] = {commit_id, fid, norm, blake3_hex(*content), in_pack, eid, "markdown"};
      } else {
        body.changes.push_back(CommitBodyDelete{fid, paths[norm], norm});
        next.erase(fid);
      }
    }
    // The last pack declares what is left: of 5 files at 2 per pack, the third holds 5 - 4 = 1.
    // These counts are fixed before the `entries` hook runs.
    for (size_t k = 0; k < pack_count; ++k)
      body.packs.push_back({pack_kind + "-" + std::to_string(k), (*ids)[1 + k].object_id, pack_kind, k,
                            std::min(per_pack, entries.size() - k * per_pack)});
    body.tree_id = remote_tree_identity(next).tree_id;
    if (spoil.body) spoil.body(body);

    std::vector<ReservedEncryptedUploadObject> uploads;
    if (has_pack) {
      if (spoil.entries) spoil.entries(entries);
      std::string sealed_kind = pack_kind;
      if (spoil.pack_kind) spoil.pack_kind(sealed_kind);
      for (size_t k = 0; k < pack_count; ++k) {
        const std::string id = (*ids)[1 + k].object_id;
        // A single pack takes whatever the hook left, added entries included. With several packs
        // the slices keep their bounds, so a hook must leave at least k * per_pack entries for
        // each pack k.
        const size_t last = pack_count == 1 ? entries.size() : std::min(entries.size(), (k + 1) * per_pack);
        std::vector<PackEntryInput> part(entries.begin() + static_cast<std::ptrdiff_t>(k * per_pack),
                                         entries.begin() + static_cast<std::ptrdiff_t>(last));
        auto pack = encrypt_pack(key_, ws_, id, sealed_kind, commit_id, part);
        if (!pack) return std::unexpected(pack.error());
        uploads.push_back({id, pack->ciphertext, pack_obj_kind});
      }
    }
    // Extra packs are really sealed and uploaded, but no change in the body refers to them. They
    // are added even when the commit has no content pack.
    for (size_t i = 0; i < spoil.extra_packs.size(); ++i) {
      const std::string id = (*ids)[1 + pack_count + i].object_id;
      body.packs.push_back({"extra-" + std::to_string(i), id, pack_kind, i + 1, 1});
      auto pack = encrypt_pack(key_, ws_, id, pack_kind, commit_id, {{"pad", std::string(spoil.extra_packs[i], '\0'), ""}});
      if (!pack) return std::unexpected(pack.error());
      uploads.push_back({id, pack->ciphertext, pack_obj_kind});
    }
    // Written only now, so that the text includes the extra packs listed above.
    std::string text = write_commit_body(body);
    if (spoil.body_plaintext) spoil.body_plaintext(text);
    // The body is sealed under a subkey bound to the workspace, whereas `encrypt_pack` is handed
    // the workspace key itself.
    Key32 bkey = derive_subkey(key_, "tavo-sync-commit-body-v1", ws_);
    client::PublishCommitInput in;
    in.workspace_id = ws_;
    in.commit_id = commit_id;
    in.commit_kind = kind;
    in.expected_head_commit_id = head;
    in.parent_commit_ids = head.empty() ? std::vector<std::string>{} : std::vector<std::string>{head};
    in.author_device_id = device_;
    in.device_seq = seq;
    in.body_object_id = body_id;
    // Only packs are listed here; the body has its own field, `body_object_id`.
    for (size_t k = 0; k < pack_count; ++k) in.referenced_object_ids.push_back((*ids)[1 + k].object_id);
    for (size_t i = 0; i < spoil.extra_packs.size(); ++i)
      in.referenced_object_ids.push_back((*ids)[1 + pack_count + i].object_id);
    in.signature = client::Bytes(64, 1);
    // The associated data repeats the header's kind, parents, device, sequence number and body id,
    // so the pull must rebuild the same values to open the body.
    auto sealed = encrypt_commit_body(
        bkey, CommitBodyAad::make(ws_, commit_id, kt, in.parent_commit_ids, device_, seq, body_id), text);
    if (!sealed) return std::unexpected(sealed.error());
    // Hash and size describe the ciphertext, so they can be filled in only after sealing.
    auto [sha, size] = encrypted_blob_metadata(*sealed);
    in.body_ciphertext_sha256 = sha;
    in.body_size_bytes = static_cast<int64_t>(size);
    uploads.push_back({body_id, *sealed, SyncObjectKind::SYNC_OBJECT_KIND_COMMIT_BODY});
    auto up = queue_->upload_reserved_objects(ws_, device_, "attempt-" + commit_id, uploads);
    if (!up) return std::unexpected(up.error());
    if (spoil.header) spoil.header(in);
    auto pub = client_->publish_commit(in);
    if (!pub) return std::unexpected(pub.error());
    // Reached only once the commit is published. After any earlier failure, head, tree and
    // contents still describe the last published commit, and the next publish builds on that.
    head = commit_id;
    last_body_id = body_id;
    last_pack_id = pack_id;
    tree = std::move(next);
    for (const auto& [norm, content] : files) {
      if (content) {
        contents_[norm] = *content;
        paths_[norm] = paths[norm];
      } else {
        contents_.erase(norm);
        paths_.erase(norm);
      }
    }
    return commit_id;
  }

 private:
  std::shared_ptr<client::ConnectSyncClient> client_;
  std::shared_ptr<const ObjectTransferQueue> queue_;
  std::string ws_, device_;
  Key32 key_;
  // Both are keyed by normalized path and change together with `tree`; a checkpoint reads them to
  // pack unchanged files again.
  std::map<std::string, std::string> contents_, paths_;
};

// A vault folder with its own sync database, pulling from the workspace.
class Vault {
 public:
  // The database lies beside the vault folder, not in it, so neither `files` nor a scan of the
  // root meets it.
  Vault(std::string ws, std::string device) : ws_(std::move(ws)), device_(std::move(device)) {
    fs::create_directories(root());
    auto db = open_sync_db(dir_.path() / "sync.sqlite");
    EXPECT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  fs::path root() const { return dir_.path() / "vault"; }
  SyncDb& db() { return db_; }
  fs::path db_path() const { return dir_.path() / "sync.sqlite"; }
  const std::string& device() const { return device_; }

  void write(const std::string& rel, std::string_view text) const {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel, std::ios::binary) << text;
  }
  // None means the file could not be opened; an empty file gives an empty string.
  std::optional<std::string> read(const std::string& rel) const {
    std::ifstream in(root() / rel, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every file below the root except .tavo, as path -> content.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".tavo") {
        // Keeps the iterator from entering the folder; `continue` alone would skip just the
        // folder's own entry.
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) {
        // Forward slashes on every platform, so tests can compare the keys with literal paths.
        auto rel = fs::relative(it->path(), root()).generic_string();
        out[rel] = *read(rel);
      }
    }
    return out;
  }

  // The input refers to this vault's database, so it must not outlive the vault. The fixed default
  // time keeps results independent of the clock. Hooks not set here can be added to the returned
  // value before pulling with it.
  PullRemoteChangesInput input(int64_t now_ms = 1'735'787'045'000) {
    return PullRemoteChangesInput{.db = db_, .vault_id = "vault-1", .root = root(), .workspace_id = ws_,
                                  .device_id = device_, .workspace_key = test_key(), .ledger = ledger,
                                  .search = search, .now_ms = now_ms, .before_remote_change = {}};
  }
  SyncResult<PullRemoteChangesResult> pull(const SyncPullPipeline& p, int64_t now_ms = 1'735'787'045'000) {
    auto in = input(now_ms);
    in.before_remote_change = before_change;
    return p.pull_remote_changes(in);
  }

  // The outer result is dereferenced on the assumption that the query succeeded; an empty optional
  // means there is no such row.
  std::optional<SyncVaultRecord> row() { return *get_vault(db_, "vault-1"); }
  std::vector<SyncConflictRecord> conflicts() { return *list_open_conflicts(db_); }
  std::vector<SyncFileRecord> dirty() { return *list_dirty_files(db_); }
  bool is_dirty(const std::string& norm) {
    for (const auto& r : dirty())
      if (r.normalized_path == norm) return true;
    return false;
  }
  // A failed assertion leaves only this helper, and the calling test goes on.
  void sql(const std::string& statement) { ASSERT_EQ(sqlite3_exec(db_.handle(), statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK); }

  std::optional<vault::watcher::ExpectedMutationLedger> ledger;
  std::shared_ptr<vault::SearchService> search;
  std::function<void(std::string_view)> before_change;

 private:
  // Declared before `db_`, so the database handle is destroyed before the folder holding its file.
  testing::TempDir dir_;
  std::string ws_, device_;
  SyncDb db_;
};

class PullTest : public client::testing::StandinTest {
 protected:
  void SetUp() override {
    // The base class sets up first, as the next line already sends a request. A failed assertion
    // in here keeps the test body from running.
    StandinTest::SetUp();
    auto ws = client->create_workspace("tavo-sync-v1");
    ASSERT_TRUE(ws) << ws.error().message();
    workspace = ws->workspace_id;
    // A zero base delay, so that tests of failing transfers do not wait between retries.
    auto q = ObjectTransferQueue::create(client, std::make_shared<PresignedObjectTransferHttp>(),
                                         ObjectTransferConfig{.retry_base_delay = {}});
    ASSERT_TRUE(q);
    queue = std::make_shared<ObjectTransferQueue>(std::move(*q));
    pipeline = std::make_shared<SyncPullPipeline>(client, queue);
    author = std::make_unique<Author>(client, queue, workspace, "dev-a");
  }

  std::shared_ptr<client::ConnectSyncClient> client =
      std::make_shared<client::ConnectSyncClient>(std::string("Bearer tok-1"));
  std::shared_ptr<const ObjectTransferQueue> queue;
  std::shared_ptr<SyncPullPipeline> pipeline;
  std::unique_ptr<Author> author;
  std::string workspace;
};

// Gives success a text of its own, so a test can compare one string and see the actual error when
// it differs.
template <class T>
std::string message_of(const SyncResult<T>& r) {
  return r ? std::string("(success)") : r.error().message();
}

}  // namespace tavo::sync::pulltest

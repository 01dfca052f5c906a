#include "sync/engine/pull.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <future>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "sync/engine/applier.hpp"
#include "common/channel.hpp"
#include "common/fs.hpp"
#include "sync/engine/batch_write.hpp"
#include "sync/engine/download_ahead.hpp"
#include "sync/base/parallel.hpp"
#include "sync/scan/scanner.hpp"
#include "sync/base/types.hpp"
#include "sync/base/switches.hpp"
#include "vault/file_ops.hpp"
#include "vault/paths.hpp"

namespace tavo::sync {
namespace {

namespace fs = std::filesystem;
using client::SyncCommitHeader;
using client::SyncCommitKind;
using client::SyncObjectKind;

SyncError required(std::string_view field) { return SyncError::invalid_argument(fmt::format("{} is required", field)); }

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

struct ChangeIdentity {
  std::string_view file_id, path, normalized_path;
};

ChangeIdentity identity_of(const CommitBodyFileOp& op) {
  return std::visit([](const auto& c) { return ChangeIdentity{c.file_id, c.path, c.normalized_path}; }, op);
}

SyncResult<void> validate_remote_file_identity(const ChangeIdentity& c) {
  if (trimmed(c.file_id).empty()) return std::unexpected(required("file_id"));
  if (trimmed(c.path).empty()) return std::unexpected(required("path"));
  if (auto r = check_remote_path_text(c.path); !r) return r;
  if (auto r = check_remote_path_text(c.normalized_path); !r) return r;
  auto normalized = normalize_vault_relative_path(c.path);
  if (!normalized) return std::unexpected(normalized.error());
  if (*normalized != c.normalized_path)
    return std::unexpected(SyncError::integrity(fmt::format("remote file normalized path mismatch for {}", quoted_excerpt(c.path))));
  if (file_id_for_normalized_path(c.normalized_path) != c.file_id)
    return std::unexpected(SyncError::integrity(fmt::format("remote file id mismatch for {}", quoted_excerpt(c.normalized_path))));
  if (!is_markdown_name(c.path))
    return std::unexpected(SyncError::invalid_argument(fmt::format("remote file is not markdown: {}", quoted_excerpt(c.path))));
  return {};
}

// The entry's plaintext, its size and its hash checked against the change. The hash is the one the
// pack's opening computed of these bytes (and checked against the pack's index).
SyncResult<std::string_view> pack_entry_plaintext(const DecryptedCommit& commit, const CommitBodyUpsert& u) {
  auto pack = commit.packs.find(u.content_ref.object_id);
  if (pack == commit.packs.end())
    return std::unexpected(
        SyncError::integrity(fmt::format("content pack {} missing from commit", u.content_ref.object_id)));
  auto entry = pack->second.entries.find(u.content_ref.entry_id);
  if (entry == pack->second.entries.end())
    return std::unexpected(SyncError::integrity(
        fmt::format("content pack entry {} missing from {}", u.content_ref.entry_id, u.content_ref.object_id)));
  const std::string_view text = entry->second.bytes;
  if (u.size_bytes < 0 || text.size() != static_cast<uint64_t>(u.size_bytes))
    return std::unexpected(SyncError::integrity(fmt::format("remote file size mismatch: {}", quoted_excerpt(u.path))));
  if (entry->second.plaintext_hash() != u.plaintext_hash)
    return std::unexpected(SyncError::integrity(fmt::format("remote file plaintext hash mismatch: {}", quoted_excerpt(u.path))));
  return text;
}

SyncTreeEntryRecord tree_entry_of(const DecryptedCommit& commit, const CommitBodyUpsert& u) {
  return {.commit_id = commit.header.commit_id,
          .file_id = u.file_id,
          .normalized_path = u.normalized_path,
          .plaintext_hash = u.plaintext_hash,
          .content_object_id = u.content_ref.object_id,
          .pack_entry_id = u.content_ref.entry_id,
          .kind = "markdown"};
}

std::string pack_kind_of(SyncObjectKind kind) {
  switch (kind) {
    case SyncObjectKind::SYNC_OBJECT_KIND_CONTENT_PACK: return "content_pack";
    case SyncObjectKind::SYNC_OBJECT_KIND_CHECKPOINT_PACK: return "checkpoint_pack";
    default: return {};
  }
}

SyncResult<void> validate_commit_body(const SyncCommitHeader& header, std::string_view kind, const CommitBody& body) {
  if (body.format != "tavo.sync.commit-body")
    return std::unexpected(SyncError::serialization("unsupported sync commit body format"));
  if (body.version != 1) return std::unexpected(SyncError::unsupported_version(body.version));
  if (body.commit_id != header.commit_id) return std::unexpected(SyncError::integrity("commit body id mismatch"));
  if (body.commit_kind != kind) return std::unexpected(SyncError::integrity("commit body kind mismatch"));
  if (body.parent_commit_ids != header.parent_commit_ids)
    return std::unexpected(SyncError::integrity("commit body parents mismatch"));
  std::vector<std::string> named, referenced = header.referenced_object_ids;
  for (const auto& p : body.packs) named.push_back(p.object_id);
  std::sort(named.begin(), named.end());
  std::sort(referenced.begin(), referenced.end());
  if (named != referenced) return std::unexpected(SyncError::integrity("commit body referenced objects mismatch"));
  std::unordered_set<std::string> seen;
  for (const auto& p : body.packs) {
    if (trimmed(p.object_id).empty()) return std::unexpected(required("pack.object_id"));
    if (!seen.insert(p.object_id).second)
      return std::unexpected(SyncError::integrity(fmt::format("duplicate pack object in commit body: {}", quoted_excerpt(p.object_id))));
    if (p.pack_kind != "checkpoint_pack" && p.pack_kind != "content_pack")
      return std::unexpected(SyncError::invalid_argument(fmt::format("unsupported sync pack kind: {}", quoted_excerpt(p.pack_kind))));
  }
  return {};
}

// The vault row as the pull needs it: the service's head as remote head, this device, enabled.
SyncVaultRecord pull_vault_record(const PullRemoteChangesInput& input, const client::SyncHead& head,
                                  const std::optional<SyncVaultRecord>& existing) {
  std::optional<std::string> remote;
  if (!head.current_head_commit_id.empty()) remote = head.current_head_commit_id;
  SyncVaultRecord row;
  if (existing) {
    row = *existing;
    if (row.next_device_seq <= 0) row.next_device_seq = 1;
  } else {
    row.vault_id = input.vault_id;
    row.next_device_seq = 1;
    row.created_at_ms = input.now_ms;
  }
  row.root_path = vault_root_text(input.root);
  row.remote_workspace_id = input.workspace_id;
  row.remote_head_commit_id = remote;
  row.device_id = input.device_id;
  row.enabled = true;
  row.updated_at_ms = input.now_ms;
  return row;
}

// What the pull writes of the vault row: the binding and the service's head as remote head. The
// local head and the device sequence number stay as they stand when it is written, not as the
// pull read them before asking the service (another writer may have published meanwhile).
SyncResult<void> write_pull_vault_record(const PullRemoteChangesInput& input, const client::SyncHead& head) {
  return write_vault_binding(input.db, SyncVaultBinding{.vault_id = input.vault_id,
                                                        .root_path = vault_root_text(input.root),
                                                        .remote_workspace_id = input.workspace_id,
                                                        .device_id = input.device_id,
                                                        .enabled = true,
                                                        .remote_head = head.current_head_commit_id,
                                                        .new_local_head = std::nullopt,
                                                        .now_ms = input.now_ms});
}

// The tree a pull starts from. A cached tree is made into the working tree on a thread of its
// own while the first commit is fetched and checked, which needs only its size.
class StartTree {
 public:
  explicit StartTree(WorkingTree made) : size_(made.size()), tree_(std::move(made)) {}
  // The entries of a cached tree by file id, or the kept text of one.
  explicit StartTree(SharedTreeEntries entries)
      : StartTree(entries->size(), [entries](WorkingTree& tree) {
          for (const auto& e : *entries) tree.emplace_hint(tree.end(), e.file_id, e);
        }) {}
  explicit StartTree(SharedTreeText text)
      : StartTree(text->entries.size(), [text](WorkingTree& tree) {
          for (uint32_t i : text->by_file_id) tree.emplace_hint(tree.end(), text->entries[i].file_id, text->entries[i]);
        }) {}
  StartTree(size_t size, std::function<void(WorkingTree&)> fill) : size_(size) {
    auto build = [fill = std::move(fill)]() -> SyncResult<WorkingTree> {
      try {
        WorkingTree tree;
        fill(tree);
        return tree;
      } catch (const std::exception& e) {  // out of memory on the building thread
        return std::unexpected(SyncError::storage(fmt::format("failed to load the sync tree: {}", e.what())));
      }
    };
    try {
      building_ = std::async(std::launch::async, std::move(build));
    } catch (const std::system_error&) {
      tree_ = build();  // no thread: made here
    }
  }
  StartTree(const StartTree&) = delete;
  StartTree& operator=(const StartTree&) = delete;
  ~StartTree() {
    if (building_.valid()) building_.wait();
  }

  size_t size() const { return size_; }
  // The working tree, once made.
  SyncResult<WorkingTree>& tree() {
    if (building_.valid()) tree_ = building_.get();
    return tree_;
  }

 private:
  size_t size_;
  std::future<SyncResult<WorkingTree>> building_;
  SyncResult<WorkingTree> tree_ = WorkingTree{};
};

SyncResult<std::unique_ptr<StartTree>> initial_or_rematerialized_tree_entries(const SyncPullPipeline& pipeline,
                                                                              const PullRemoteChangesInput& input,
                                                                              const SyncVaultRecord& row,
                                                                              const std::vector<SyncCommitHeader>& all,
                                                                              int64_t listed_after) {
  if (!row.local_head_commit_id || row.local_head_commit_id->empty())
    return std::make_unique<StartTree>(WorkingTree{});
  const std::string& head = *row.local_head_commit_id;
  // The kept text of the head's tree holds its entries: none need copying on this thread.
  auto text = kept_tree_text(input.db, head);
  if (!text) return std::unexpected(text.error());
  if (*text && !(*text)->entries.empty()) return std::make_unique<StartTree>(std::move(*text));
  auto cached = shared_tree_entries(input.db, head);
  if (!cached) return std::unexpected(cached.error());
  if (*cached && !(*cached)->empty()) return std::make_unique<StartTree>(std::move(*cached));
  // Rebuilt from the first commit: a listing that started later is not enough.
  std::optional<SyncResult<std::vector<SyncCommitHeader>>> history;
  if (listed_after > 0) history.emplace(pipeline.list_all_commits(input.workspace_id));
  if (history && !*history) return std::unexpected(history->error());
  auto tree = rematerialize_tree_entries(pipeline, input.workspace_id, input.device_id, input.workspace_key,
                                         history ? **history : all, head);
  if (!tree) return std::unexpected(tree.error());
  return std::make_unique<StartTree>(std::move(*tree));
}

// Keeps the local state of the pull in step with what a decision left on disk: a later commit
// of the same pull then compares the file with what the pull itself wrote, and a file left
// different from the commit (merged, kept beside a copy) still counts as locally changed.
void note_applied(PullLocalState& local, const RemoteChange& change, bool synced, const AppliedFile& applied) {
  local.written.erase(change.file_id);
  auto record = [](std::string id, std::string path, std::string normalized, const std::optional<std::string>& hash) {
    SyncFileRecord r;
    r.file_id = std::move(id);
    r.path = std::move(path);
    r.normalized_path = std::move(normalized);
    r.kind = "markdown";
    r.plaintext_hash = hash;
    r.deleted = !hash;
    r.dirty = true;
    return r;
  };
  if (applied.hash) local.scanned.set(record(change.file_id, applied.path, change.normalized_path, applied.hash));
  else local.scanned.erase(change.file_id, change.normalized_path, change.path);
  if (synced) local.dirty.erase(change.file_id);
  else local.dirty[change.file_id] = record(change.file_id, applied.path, change.normalized_path, applied.hash);
  for (const auto& [copy, hash] : applied.copies) {
    auto normalized = normalize_vault_relative_path(copy);
    if (!normalized) continue;
    const std::string id = file_id_for_normalized_path(*normalized);
    local.written.erase(id);
    local.scanned.set(record(id, copy, *normalized, hash));
    local.dirty[id] = record(id, copy, *normalized, hash);
  }
}

// The packs of an applied commit stay open for the merges of later commits that use them as base.
void keep_opened_packs(PackCache& cache, DecryptedCommit& commit) {
  for (auto& [id, pack] : commit.packs) cache.offer(id, commit.header.commit_id, std::move(pack));
  commit.packs.clear();
}

// The scanned state of a file as this pull left it, or as its scan found it.
std::optional<SyncFileRecord> scanned_state(const PullLocalState& local, const RemoteChange& change) {
  if (auto found = local.scanned.find(change.file_id, change.normalized_path, change.path)) return found;
  auto it = local.written.find(change.file_id);
  if (it == local.written.end()) return std::nullopt;
  SyncFileRecord r;
  r.file_id = change.file_id;
  r.path = it->second.path;
  r.normalized_path = change.normalized_path;
  r.kind = "markdown";
  r.plaintext_hash = it->second.plaintext_hash;
  r.dirty = true;
  return r;
}

template <class Map>
std::optional<typename Map::mapped_type> find_in(const Map& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace

ScannedMap::ScannedMap(std::unordered_map<std::string, SyncFileRecord> records, std::shared_ptr<const KnownFiles> known,
                       std::vector<const KnownFile*> kept)
    : records_(std::move(records)), known_(std::move(known)), kept_(std::move(kept)) {
  if (kept_.empty()) return;
  is_kept_.assign(known_->size(), false);
  for (const KnownFile* k : kept_) is_kept_[known_->index_of(*k)] = true;
}

const KnownFile* ScannedMap::kept_row(std::string_view normalized_path, std::string_view path) const {
  if (kept_.empty() || (!gone_.empty() && gone_.contains(std::string(normalized_path)))) return nullptr;
  // Rows hold each normalized path once: the row found by the path, when it holds this one, is
  // the only candidate.
  if (!path.empty())
    if (const KnownFile* row = known_->find(path); row && row->normalized_path == normalized_path)
      return is_kept_[known_->index_of(*row)] ? row : nullptr;
  if (slots_.empty()) {
    size_t slots = 16;
    while (slots < kept_.size() * 2) slots *= 2;
    slots_.assign(slots, 0);
    const size_t mask = slots - 1;
    for (size_t k = 0; k < kept_.size(); ++k) {
      size_t i = std::hash<std::string_view>{}(kept_[k]->normalized_path) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<uint32_t>(k + 1);
    }
  }
  const size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<std::string_view>{}(normalized_path) & mask;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) return nullptr;
    if (kept_[slot - 1]->normalized_path == normalized_path) return kept_[slot - 1];
  }
}

std::optional<SyncFileRecord> ScannedMap::find(std::string_view file_id, std::string_view normalized_path,
                                               std::string_view path) const {
  if (auto it = records_.find(std::string(file_id)); it != records_.end()) return it->second;
  const KnownFile* k = kept_row(normalized_path, path);
  if (!k) return std::nullopt;
  SyncFileRecord r;
  r.file_id = std::string(file_id);
  r.path = std::string(k->path);
  r.normalized_path = std::string(k->normalized_path);
  r.kind = "markdown";
  r.plaintext_hash = std::string(k->plaintext_hash);
  r.size_bytes = k->size_bytes;
  r.mtime_ms = k->mtime_ms;  // the file's own, as it was kept as recorded
  return r;
}

bool ScannedMap::contains(std::string_view file_id, std::string_view normalized_path, std::string_view path) const {
  return records_.contains(std::string(file_id)) || kept_row(normalized_path, path);
}

void ScannedMap::set(SyncFileRecord record) {
  if (!kept_.empty()) gone_.erase(record.normalized_path);
  std::string id = record.file_id;
  records_.insert_or_assign(std::move(id), std::move(record));
}

void ScannedMap::erase(const std::string& file_id, std::string_view normalized_path, std::string_view path) {
  records_.erase(file_id);
  if (kept_row(normalized_path, path)) gone_.emplace(normalized_path);
}

SyncResult<WorkingTree> rematerialize_tree_entries(const SyncPullPipeline& pipeline, std::string_view workspace_id,
                                                   std::string_view device_id, const Key32& workspace_key,
                                                   const std::vector<SyncCommitHeader>& all,
                                                   std::string_view commit_id) {
  WorkingTree tree;
  for (const auto& header : all) {
    auto commit = pipeline.decrypt_commit(header, workspace_id, device_id, workspace_key);
    if (!commit) return std::unexpected(commit.error());
    if (auto r = materialize_remote_tree_only(*commit, tree); !r) return std::unexpected(r.error());
    if (header.commit_id == commit_id) return tree;
  }
  return std::unexpected(SyncError::transport(fmt::format("local head {} is not present in remote history", commit_id)));
}

TreeRebuild SyncPullPipeline::tree_rebuild(std::string workspace_id, std::string device_id,
                                             const Key32& workspace_key) const {
  return [pipeline = *this, ws = std::move(workspace_id), dev = std::move(device_id), key = workspace_key](
             SyncDb&, std::string_view commit_id) -> SyncResult<std::vector<SyncTreeEntryRecord>> {
    auto all = pipeline.list_all_commits(ws);
    if (!all) return std::unexpected(all.error());
    auto tree = rematerialize_tree_entries(pipeline, ws, dev, key, *all, commit_id);
    if (!tree) return std::unexpected(tree.error());
    return remote_tree_identity(*tree).entries;
  };
}

RemoteTreeIdentity remote_tree_identity(const WorkingTree& tree) {
  RemoteTreeIdentity out;
  out.entries.reserve(tree.size());
  for (const auto& [id, e] : tree) out.entries.push_back(e);
  std::sort(out.entries.begin(), out.entries.end(),
            [](const auto& a, const auto& b) { return a.normalized_path < b.normalized_path; });
  out.json = tree_entries_json(out.entries);
  out.tree_id = tree_id_for_json(out.json);
  return out;
}

SyncResult<void> append_commit_page(std::vector<SyncCommitHeader>& all, std::vector<SyncCommitHeader> page) {
  for (auto& c : page) {
    if (!all.empty() && c.server_seq <= all.back().server_seq)
      return std::unexpected(SyncError::transport("ListCommits returned non-increasing server_seq"));
    all.push_back(std::move(c));
  }
  return {};
}

namespace {
uint64_t commit_header_bytes(const SyncCommitHeader& c) {
  uint64_t n = sizeof(SyncCommitHeader) + c.commit_id.size() + c.expected_head_commit_id.size() +
               c.author_device_id.size() + c.body_object_id.size() + c.body_ciphertext_sha256.size() +
               c.signature.size();
  for (const auto& p : c.parent_commit_ids) n += sizeof(std::string) + p.size();
  for (const auto& r : c.referenced_object_ids) n += sizeof(std::string) + r.size();
  return n;
}
}  // namespace

SyncResult<std::vector<SyncCommitHeader>> SyncPullPipeline::list_all_commits(std::string_view workspace_id,
                                                                           int64_t after_server_seq) const {
  std::vector<SyncCommitHeader> all;
  uint64_t held = 0;
  int64_t cursor = after_server_seq;
  for (;;) {
    auto page = commits_->list_commits(workspace_id, cursor, 100);
    if (!page) return std::unexpected(page.error());
    // The whole listing stays within a bound on commits and on the bytes their headers hold,
    // and a page may not claim more without giving any.
    const bool empty = page->commits.empty();
    for (const auto& c : page->commits) held += commit_header_bytes(c);
    if (all.size() + page->commits.size() > kMaxListedCommits || held > kMaxListedHeaderBytes)
      return std::unexpected(SyncError::transport(
          fmt::format("ListCommits listed more than {} commits or {} MiB of commit headers", kMaxListedCommits,
                      kMaxListedHeaderBytes >> 20)));
    if (auto r = append_commit_page(all, std::move(page->commits)); !r) return std::unexpected(r.error());
    if (!page->has_more) return all;
    if (page->next_after_server_seq <= cursor)
      return std::unexpected(SyncError::transport("ListCommits did not advance pagination cursor"));
    if (empty) return std::unexpected(SyncError::transport("ListCommits returned an empty page that claims more"));
    cursor = page->next_after_server_seq;
  }
}

SyncResult<void> check_replay_history(const std::vector<SyncCommitHeader>& listed, const ReplaySelection& replay,
                                      std::string_view local_head,
                                      const std::unordered_set<std::string>& recorded) {
  std::unordered_set<std::string_view> ids;
  ids.reserve(listed.size());
  for (const auto& c : listed)
    if (!ids.insert(c.commit_id).second)
      return std::unexpected(SyncError::integrity(
          fmt::format("remote history lists commit {} twice", quoted_excerpt(c.commit_id))));
  std::string_view previous = local_head;
  for (const auto& c : replay.commits) {
    // A commit this device already holds, or one that does not follow the one before it, would
    // take the vault back to an older state.
    if (!local_head.empty() && recorded.contains(c.commit_id))
      return std::unexpected(SyncError::integrity(fmt::format(
          "remote history would roll back: commit {} is already applied on this device", quoted_excerpt(c.commit_id))));
    if (!previous.empty() &&
        std::find(c.parent_commit_ids.begin(), c.parent_commit_ids.end(), previous) == c.parent_commit_ids.end())
      return std::unexpected(SyncError::integrity(
          fmt::format("remote history would roll back: commit {} does not follow {}", quoted_excerpt(c.commit_id),
                      quoted_excerpt(previous))));
    previous = c.commit_id;
  }
  return {};
}

SyncResult<ReplaySelection> select_replay_commits(const SyncVaultRecord& vault, const client::SyncHead& head,
                                                  const std::vector<SyncCommitHeader>& commits,
                                                  bool listed_after_local_head) {
  const std::string local = vault.local_head_commit_id.value_or("");
  const std::string& h = head.current_head_commit_id;
  ReplaySelection out;
  if (local == h) return out;
  auto find = [&](const std::string& id) {
    return std::find_if(commits.begin(), commits.end(), [&](const auto& c) { return c.commit_id == id; });
  };
  if (!local.empty()) {
    auto it = find(local);
    if (it != commits.end()) {
      out.commits.assign(std::next(it), commits.end());
    } else if (listed_after_local_head) {
      out.commits = commits;
    } else {
      return std::unexpected(SyncError::transport(fmt::format("local head {} is not present in remote history", local)));
    }
  } else if (head.latest_checkpoint_commit_id.empty()) {
    out.commits = commits;
  } else {
    auto it = find(head.latest_checkpoint_commit_id);
    if (it == commits.end())
      return std::unexpected(SyncError::transport(
          fmt::format("latest checkpoint {} is missing from remote history", head.latest_checkpoint_commit_id)));
    out.commits.assign(it, commits.end());
  }
  // The head must be among the commits to replay; commits listed after it were published since
  // it was read and are replayed too.
  if (std::none_of(out.commits.begin(), out.commits.end(), [&](const auto& c) { return c.commit_id == h; }))
    return std::unexpected(SyncError::transport(fmt::format("remote history does not include head {}", h)));
  out.started_from_checkpoint = local.empty() && !head.latest_checkpoint_commit_id.empty();
  return out;
}

SyncResult<DownloadedObject> SyncPullPipeline::download_one(std::string_view workspace_id, std::string_view device_id,
                                                            std::string_view object_id) const {
  if (ahead_)
    if (auto got = ahead_->take(object_id)) return std::move(*got);
  auto got = transfers_->download_objects(workspace_id, device_id, {std::string(object_id)});
  if (!got) return std::unexpected(got.error());
  if (got->size() != 1)
    return std::unexpected(
        SyncError::transport(fmt::format("download response for {} returned {} objects", object_id, got->size())));
  return std::move(got->front());
}

SyncResult<DecryptedCommit> SyncPullPipeline::decrypt_commit(const SyncCommitHeader& header,
                                                             std::string_view workspace_id, std::string_view device_id,
                                                             const Key32& workspace_key) const {
  return open_commit(header, workspace_id, device_id, workspace_key, UINT64_MAX);
}

// Packs downloaded before their commit's body was read, each handed out once.
class PrefetchedPacks {
 public:
  explicit PrefetchedPacks(std::future<SyncResult<std::vector<DownloadedObject>>> download)
      : download_(std::move(download)) {}
  // The object `id` as downloaded, as fetch_packs takes a group's; none when the download failed
  // or holds no such object (fetched again then).
  std::optional<SyncResult<std::vector<DownloadedObject>>> take(std::string_view id) {
    std::lock_guard lock(mu_);
    if (!got_) got_ = download_.get();
    if (!*got_) return std::nullopt;
    auto& objects = **got_;
    auto it = std::find_if(objects.begin(), objects.end(), [&](const auto& o) { return o.object_id == id; });
    if (it == objects.end()) return std::nullopt;
    std::vector<DownloadedObject> one;
    one.push_back(std::move(*it));
    objects.erase(it);
    return one;
  }

 private:
  std::mutex mu_;
  std::future<SyncResult<std::vector<DownloadedObject>>> download_;
  std::optional<SyncResult<std::vector<DownloadedObject>>> got_;
};

SyncResult<DecryptedCommit> SyncPullPipeline::open_commit(const SyncCommitHeader& header,
                                                          std::string_view workspace_id, std::string_view device_id,
                                                          const Key32& workspace_key, uint64_t open_up_front) const {
  // The packs the listing names are fetched beside the body when they make one group. None is
  // opened before the body is checked, and they serve only when the body names exactly them.
  std::future<SyncResult<std::vector<DownloadedObject>>> packs_fetched;
  const auto& named = header.referenced_object_ids;
  const bool ahead = ahead_ && !named.empty() && ahead_->planned(named.front());
  if (!named.empty() && named.size() <= kPackDownloadGroup && open_up_front > 0 && !ahead) {
    try {
      packs_fetched = std::async(std::launch::async, [transfers = transfers_, ws = std::string(workspace_id),
                                                      device = std::string(device_id), ids = named] {
        return transfers->download_objects(ws, device, ids);
      });
    } catch (const std::exception&) {
      // no thread: fetched after the body
    }
  }
  auto body_obj = download_one(workspace_id, device_id, header.body_object_id);
  if (!body_obj) return std::unexpected(body_obj.error());
  if (body_obj->object_id != header.body_object_id)
    return std::unexpected(SyncError::integrity("commit body object id mismatch"));
  if (body_obj->kind != SyncObjectKind::SYNC_OBJECT_KIND_COMMIT_BODY)
    return std::unexpected(SyncError::integrity("commit body object kind mismatch"));
  if (body_obj->ciphertext_sha256 != header.body_ciphertext_sha256)
    return std::unexpected(SyncError::integrity("commit body ciphertext hash mismatch"));
  if (header.body_size_bytes < 0 || body_obj->bytes.size() != static_cast<uint64_t>(header.body_size_bytes))
    return std::unexpected(SyncError::integrity("commit body ciphertext size mismatch"));
  auto kind = commit_kind_text(header.commit_kind);
  if (!kind) return std::unexpected(kind.error());
  Key32 key = derive_subkey(workspace_key, "tavo-sync-commit-body-v1", workspace_id);
  auto aad = CommitBodyAad::make(std::string(workspace_id), header.commit_id, *kind, header.parent_commit_ids,
                                 header.author_device_id, header.device_seq, header.body_object_id);
  auto plain = decrypt_commit_body(key, aad, body_obj->bytes);
  if (!plain) return std::unexpected(plain.error());
  auto body = read_commit_body(*plain);
  if (!body) return std::unexpected(body.error());
  if (auto r = validate_commit_body(header, *kind, *body); !r) return std::unexpected(r.error());

  // What the commit may open is bounded whatever it names: the files' declared sizes first, then
  // the packs' opened archives as they are opened. Packs are fetched a few at a time and each
  // one's sealed bytes are dropped once it is open.
  // A commit applied as its packs arrive holds only those in flight: its bound is far larger, and
  // its packs may open only the declared bytes, their archives' headers and a little slack.
  const uint64_t whole_bound = max_commit_open_bytes_;
  const uint64_t streamed_bound = std::max(whole_bound, kMaxStreamedCommitBytes);
  uint64_t declared = 0, headers = 0;
  for (const auto& op : body->changes) {
    const auto* u = std::get_if<CommitBodyUpsert>(&op);
    if (!u) continue;
    if (u->size_bytes < 0)
      return std::unexpected(SyncError::integrity(fmt::format("remote file size mismatch: {}", quoted_excerpt(u->path))));
    declared += static_cast<uint64_t>(u->size_bytes);
    headers += 4096 + 2 * u->path.size();
    const uint64_t bound = declared > open_up_front ? streamed_bound : whole_bound;
    if (declared > bound)
      return std::unexpected(SyncError::integrity(fmt::format(
          "commit {} declares more than {} bytes of files, more than one commit may hold", quoted_excerpt(header.commit_id), bound)));
  }
  DecryptedCommit out{.header = header, .kind = *kind, .body = std::move(*body), .packs = {}};
  out.declared_bytes = declared;
  if (declared > open_up_front) {
    out.streamed = true;
    out.open_bound = std::max(whole_bound, declared + headers + 4096 * out.body.packs.size() + (uint64_t{16} << 20));
    if (packs_fetched.valid()) out.prefetched = std::make_shared<PrefetchedPacks>(std::move(packs_fetched));
    return out;
  }
  out.open_bound = whole_bound;
  // The body names the listing's packs (checked above), which make one group.
  std::optional<SyncResult<std::vector<DownloadedObject>>> fetched;
  if (packs_fetched.valid()) fetched = packs_fetched.get();
  if (auto r = fetch_packs(out.header, out.body.packs, 0, out.body.packs.size(), out.opened_bytes, out.packs,
                           workspace_id, device_id, workspace_key, out.open_bound, std::move(fetched));
      !r)
    return std::unexpected(r.error());
  return out;
}

SyncResult<std::vector<DownloadedObject>> SyncPullPipeline::download_group(std::string_view workspace_id,
                                                                          std::string_view device_id,
                                                                          std::vector<std::string> ids) const {
  if (!ahead_) return transfers_->download_objects(workspace_id, device_id, std::move(ids));
  std::vector<DownloadedObject> out;
  std::vector<std::string> left;
  for (auto& id : ids) {
    if (auto got = ahead_->take(id)) out.push_back(std::move(*got));
    else left.push_back(std::move(id));
  }
  if (left.empty()) return out;
  auto rest = transfers_->download_objects(workspace_id, device_id, std::move(left));
  if (!rest) return std::unexpected(rest.error());
  for (auto& o : *rest) out.push_back(std::move(o));
  return out;
}

SyncResult<void> SyncPullPipeline::fetch_packs(const SyncCommitHeader& header,
                                               const std::vector<CommitBodyPackRef>& refs, size_t from, size_t to,
                                               uint64_t& opened, std::map<std::string, UnpackedPack>& packs,
                                               std::string_view workspace_id, std::string_view device_id,
                                               const Key32& workspace_key, uint64_t bound,
                                               std::optional<SyncResult<std::vector<DownloadedObject>>> fetched) const {
  to = std::min(to, refs.size());
  for (size_t first = from; first < to; first += kPackDownloadGroup) {
    const size_t last = std::min(to, first + kPackDownloadGroup);
    std::vector<std::string> ids;
    for (size_t i = first; i < last; ++i) ids.push_back(refs[i].object_id);
    auto got = fetched ? std::move(*fetched) : download_group(workspace_id, device_id, std::move(ids));
    fetched.reset();
    if (!got) return std::unexpected(got.error());
    std::map<std::string, DownloadedObject> by_id;
    for (auto& o : *got) by_id.emplace(o.object_id, std::move(o));
    got->clear();
    // The group's packs are opened one after another, each within what the ones before it left,
    // so that what is open never passes the bound by more than one archive (a commit opened whole
    // is small; a large one comes here a pack at a time). What they opened is then counted in body
    // order, the first pack past the bound refusing the commit.
    const uint64_t room = bound - std::min(bound, opened);
    uint64_t used = 0;
    struct Opened {
      std::optional<SyncResult<UnpackedPack>> pack;
      size_t archive = 0;
      uint64_t room = 0;  // what it might open
    };
    std::vector<Opened> open(last - first);
    for (size_t k = 0; k < open.size(); ++k) {
      const auto& p = refs[first + k];
      auto it = by_id.find(p.object_id);
      if (it == by_id.end() || it->second.object_id != p.object_id ||
          (p.pack_kind != "checkpoint_pack" && p.pack_kind != "content_pack") ||
          pack_kind_of(it->second.kind) != p.pack_kind)
        break;  // refused below, in order
      open[k].room = room - std::min(room, used);
      const size_t limit = static_cast<size_t>(std::min<uint64_t>(open[k].room, kMaxPackArchiveBytes));
      try {
        open[k].pack = decrypt_pack(workspace_key, workspace_id, p.object_id, p.pack_kind, header.commit_id,
                                    std::move(it->second.bytes), limit, &open[k].archive);
      } catch (const std::exception& e) {  // out of memory
        open[k].pack = std::unexpected(SyncError::storage(fmt::format("failed to open sync pack: {}", e.what())));
      }
      it->second.bytes.clear();
      it->second.bytes.shrink_to_fit();
      if (!*open[k].pack) break;  // refused below, in order
      used += open[k].archive;
    }
    for (size_t i = first; i < last; ++i) {
      const auto& p = refs[i];
      auto it = by_id.find(p.object_id);
      if (it == by_id.end())
        return std::unexpected(
            SyncError::transport(fmt::format("download response missing pack object {}", quoted_excerpt(p.object_id))));
      const DownloadedObject& obj = it->second;
      if (obj.object_id != p.object_id) return std::unexpected(SyncError::integrity("pack object id mismatch"));
      if (p.pack_kind != "checkpoint_pack" && p.pack_kind != "content_pack")
        return std::unexpected(
            SyncError::invalid_argument(fmt::format("unsupported sync pack kind: {}", quoted_excerpt(p.pack_kind))));
      if (pack_kind_of(obj.kind) != p.pack_kind) return std::unexpected(SyncError::integrity("pack object kind mismatch"));
      auto past_bound = [&] {
        return std::unexpected(SyncError::integrity(
            fmt::format("commit {} opens more than {} bytes of packs, more than one commit may hold",
                        quoted_excerpt(header.commit_id), bound)));
      };
      auto& pack = *open[i - first].pack;
      if (!pack) {
        if (open[i - first].room < kMaxPackArchiveBytes && pack.error().is(SyncError::Kind::Storage) &&
            pack.error().text().starts_with("pack exceeds"))
          return past_bound();
        return std::unexpected(pack.error());
      }
      opened += open[i - first].archive;
      if (opened > bound) return past_bound();
      if (pack->entries.size() != p.entry_count)
        return std::unexpected(
            SyncError::integrity(fmt::format("pack {} entry count mismatch", quoted_excerpt(p.object_id))));
      packs.emplace(p.object_id, std::move(*pack));
    }
  }
  return {};
}

SyncResult<void> materialize_remote_tree_only(const DecryptedCommit& commit, WorkingTree& tree) {
  if (commit.kind == "checkpoint") tree.clear();
  for (const auto& op : commit.body.changes) {
    if (auto r = validate_remote_file_identity(identity_of(op)); !r) return r;
    if (const auto* u = std::get_if<CommitBodyUpsert>(&op)) {
      auto text = pack_entry_plaintext(commit, *u);
      if (!text) return std::unexpected(text.error());
      tree[u->file_id] = tree_entry_of(commit, *u);
    } else {
      tree.erase(std::get<CommitBodyDelete>(op).file_id);
    }
  }
  return {};
}

namespace {

// The scan's rows; a scan that would leave every row as it is writes nothing. Rows the scan kept
// as recorded are not written either, unless that cannot be told without them: then they are
// made into records and every file's row is written.
SyncResult<void> record_scan_rows(SyncDb& db, KnownScan& scan, int64_t now_ms) {
  if (scan.known && scan_keeps_rows(scan)) return {};
  if (!scan.kept.empty()) {
    auto written = record_sparse_scan_rows(db, file_input_views(scan.files), now_ms, *scan.known, scan.kept.size());
    if (!written) return std::unexpected(written.error());
    if (*written) return {};
    if (auto r = add_kept_records(scan); !r) return r;
  }
  return sync::record_scan_rows(db, file_input_views(scan.files), now_ms);
}

}  // namespace

ScanAheadOfRows start_run_scan(SyncDb& db, std::string_view vault_id, const fs::path& root) {
  if (!kept_on(KeptPiece::ScanAhead)) return {};
  auto row = get_vault(db, vault_id);
  if (!row || !*row || (*row)->local_head_commit_id.value_or("").empty()) return {};
  ScanAheadOfRows scan;
  try {
    scan = ScanAheadOfRows(root, ScanMode::HashOnly, scan_start_marker(db));
  } catch (const std::exception&) {
    return {};  // out of memory
  }
  auto known = known_files(db);
  scan.give_rows(known ? std::move(*known) : nullptr);
  return scan;
}

namespace {

// The scan ahead when the rows it was given are still the database's; else the vault scanned now.
SyncResult<KnownScan> take_current(ScanAheadOfRows& ahead, SyncDb& db, const fs::path& root) {
  if (auto taken = std::move(ahead).take_if_current(db)) return std::move(*taken);
  return scan_vault_with_known(root, ScanMode::HashOnly, db);
}

// The scanned state by file id: path and hash as the scan found them (all the decisions read).
ScannedMap scanned_map(KnownScan scan) {
  std::unordered_map<std::string, SyncFileRecord> out;
  out.reserve(scan.files.size());
  for (auto& f : scan.files) {
    SyncFileRecord r;
    r.file_id = f.file_id;
    r.path = std::move(f.path);
    r.normalized_path = std::move(f.normalized_path);
    r.kind = "markdown";
    r.plaintext_hash = std::move(f.plaintext_hash);
    r.size_bytes = f.size_bytes;
    r.mtime_ms = f.mtime_ms;
    out.emplace(std::move(f.file_id), std::move(r));
  }
  return ScannedMap(std::move(out), std::move(scan.known), std::move(scan.kept));
}

// What a commit left at each path it touched, by normalized path: the rows recorded after it.
struct TouchedFile {
  std::string path;                 // vault-relative, letter case as on disk
  std::optional<std::string> hash;  // of the bytes the pull left there; none when it left none
  std::optional<FileStamp> stamp;   // when known to tell a later change by stat alone
  bool recorded = false;            // its row, as `stamp` has it, is written already
};
using TouchedMap = std::map<std::string, TouchedFile>;

// The row of a file that holds `hash` as stamped.
PulledFileRow stamped_row(std::string path, std::string normalized_path, std::string hash, const FileStamp& stamp) {
  return {.path = std::move(path),
          .normalized_path = std::move(normalized_path),
          .plaintext_hash = std::move(hash),
          .size_bytes = stamp.look.size,
          .mtime_ms = mtime_ms_of(stamp.look.stat.mtime_ns / 1'000'000'000, stamp.look.stat.mtime_ns % 1'000'000'000)};
}

class DatabaseAhead;

// The files of `touched` are looked at again for their rows. With `written`, the tree is written
// there already (or being written), and waited for instead of written here.
SyncResult<void> persist_applied_tree(const PullRemoteChangesInput& input, const DecryptedCommit& commit,
                                      std::string_view tree_id, std::string_view tree_json,
                                      std::span<const SyncTreeEntryRecord* const> entries,
                                      std::span<const WrittenFile> synced, TouchedMap& touched,
                                      DatabaseAhead* written = nullptr);

// The commit recorded as applied: its record, the vault's heads, and this device's sequence
// number past it when it is one of this device's.
SyncResult<void> record_applied_commit(const PullRemoteChangesInput& input, const DecryptedCommit& commit);

// The names of a vault-relative path, without empty and "." parts.
std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") out.push_back(name);
    start = end + 1;
  }
  return out;
}

std::string joined(std::span<const std::string_view> names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += '/';
    out += names[i];
  }
  return out;
}

// Whether every change of the commit can be carried out on this vault, asked before the first
// write: each name fits the file system's name limit, and no path needs a file where a folder
// is or a folder where a file is, within the commit or on disk.
// What lstat tells of each path asked (0 nothing, 1 a file or other item, 2 a folder, 3 a link),
// asked once per commit check: the folders that many files share are looked at once.
// It may be asked from several threads at once.
class DiskKinds {
 public:
  int of(const std::string& abs) {
    {
      std::lock_guard lock(mu_);
      if (auto it = kinds_.find(abs); it != kinds_.end()) return it->second;
    }
    int kind = 0;
    struct stat st {};
    if (::lstat(abs.c_str(), &st) == 0) kind = S_ISLNK(st.st_mode) ? 3 : S_ISDIR(st.st_mode) ? 2 : 1;
    std::lock_guard lock(mu_);
    return kinds_.try_emplace(abs, kind).first->second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int> kinds_;
};

// resolve_remote_path, with each component's lstat answered by `kinds`.
SyncResult<void> check_remote_path(const fs::path& root, std::string_view path, DiskKinds& kinds) {
  if (auto r = check_remote_path_text(path); !r) return r;
  if (vault::should_ignore_path(path))
    return std::unexpected(
        SyncError::invalid_argument(fmt::format("remote path is ignored by the vault: {}", quoted_excerpt(path))));
  const std::string root_text = root.string();
  auto resolved = vault::resolve_vault_path(root_text, path);
  if (!resolved) return std::unexpected(SyncError::invalid_argument(quoted_excerpt(resolved.error(), 400)));
  if (!vault::path_starts_with(*resolved, root_text))
    return std::unexpected(SyncError::invalid_argument(
        quoted_excerpt(fmt::format("Path not within vault: {}", *resolved), 400)));
  if (path.empty()) return {};
  const std::string below = vault::canonical_relative_path(root_text, *resolved);
  std::string probe = root_text;
  for (std::string_view name : path_names(below)) {
    if (probe.empty() || probe.back() != '/') probe += '/';
    probe += name;
    if (kinds.of(probe) == 3)
      return std::unexpected(SyncError::invalid_argument(
          quoted_excerpt(fmt::format("Symlinks are not allowed in the vault: {}", probe), 400)));
  }
  return {};
}

SyncResult<void> check_commit_applicable(const fs::path& root, const DecryptedCommit& commit, DiskKinds& kinds) {
  errno = 0;
  long limit = ::pathconf(root.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;
  std::unordered_set<std::string> files, folders, deleted;
  // The path each file of the commit is written at, by normalized path: one file written under
  // two letter cases would be two notes of one identity on a case-sensitive volume.
  std::unordered_map<std::string_view, std::string_view> written_as;
  auto kind_on_disk = [&](const std::string& rel) {
    const int kind = kinds.of((root / rel).string());
    return kind == 0 ? 0 : kind == 2 ? 2 : 1;
  };
  for (const auto& op : commit.body.changes) {
    const std::string_view path = identity_of(op).path;
    if (std::holds_alternative<CommitBodyUpsert>(op)) {
      const auto [at, added] = written_as.try_emplace(identity_of(op).normalized_path, path);
      if (!added && at->second != path)
        return std::unexpected(SyncError::invalid_argument(
            fmt::format("remote commit writes one file under two names: '{}' and '{}'", quoted_excerpt(at->second),
                        quoted_excerpt(path))));
    }
    const auto names = path_names(path);
    for (auto name : names)
      if (name.size() > static_cast<size_t>(limit))
        return std::unexpected(SyncError::invalid_argument(fmt::format(
            "remote path has a name longer than the file system's {} bytes: '{}'", limit, quoted_excerpt(path))));
    const std::string rel = joined(names);
    if (std::holds_alternative<CommitBodyDelete>(op)) {
      // A folder there is not the note: the note is gone already, and the deletion leaves the folder.
      deleted.insert(rel);
      continue;
    }
    if (folders.contains(rel) || kind_on_disk(rel) == 2)
      return std::unexpected(SyncError::invalid_argument(
          fmt::format("remote commit needs a file where a folder is: '{}'", quoted_excerpt(path))));
    // A folder once passed stays passed (no file of the commit may take its path later, and what
    // the disk holds is asked once), and so do the folders above it: a file in a known folder
    // needs no further look.
    if (names.size() > 1 && folders.contains(joined(std::span(names).first(names.size() - 1)))) {
      files.insert(rel);
      continue;
    }
    for (size_t n = 1; n < names.size(); ++n) {
      const std::string folder = joined(std::span(names).first(n));
      if (files.contains(folder) || (!deleted.contains(folder) && kind_on_disk(folder) == 1))
        return std::unexpected(SyncError::invalid_argument(fmt::format(
            "remote commit needs a folder where a file is: '{}' (for '{}')", quoted_excerpt(folder), quoted_excerpt(path))));
      folders.insert(folder);
    }
    files.insert(rel);
  }
  return {};
}

// The tree a commit leads to, as references into the tree before it and the commit's entries.
struct PreviewTree {
  // By file id, each once (its last change); none = deleted.
  std::vector<std::pair<std::string_view, std::optional<SyncTreeEntryRecord>>> changed;
  std::vector<const SyncTreeEntryRecord*> entries;  // sorted by normalized path
  std::string json, tree_id;
  std::vector<size_t> ends;  // of the entries' objects in `json`
  // Spliced into the kept text of the tree of `base_commit_id`, which holds the entries kept:
  // what differs from it.
  SharedTreeText base;
  std::string base_commit_id;
  std::vector<const SyncTreeEntryRecord*> delta_changed, delta_removed;
};

// The tree's id from its text, refused unless it is the one the commit names.
SyncResult<PreviewTree> checked_tree_id(PreviewTree tree, const DecryptedCommit& commit) {
  tree.tree_id = tree_id_for_json(tree.json);
  if (tree.tree_id != commit.body.tree_id)
    return std::unexpected(SyncError::integrity(
        fmt::format("commit tree id mismatch: expected {}, got {}", commit.body.tree_id, tree.tree_id)));
  return tree;
}

// The identity of the tree the commit leads to from `tree`, checking each change as
// materialize_remote_tree_only does, without copying the tree: its entries and the commit's
// changes are merged in file id order, the order a materialized tree would give. With `text`,
// the kept text of `tree`, the entries the commit leaves keep their text.
// `tree_of` gives the tree (of `tree_size` entries) when the text does not serve; none when it
// could not be made.
SyncResult<PreviewTree> preview_tree_identity(const PullRemoteChangesInput& input, size_t tree_size,
                                              const std::function<SyncResult<const WorkingTree*>()>& tree_of,
                                              const DecryptedCommit& commit, SharedTreeText text = nullptr,
                                              std::string_view text_commit_id = {}) {
  PreviewTree out;
  auto& changed = out.changed;
  // A streamed commit's contents are checked as its packs arrive; here only that each names one of its packs.
  std::unordered_set<std::string_view> pack_ids;
  if (commit.streamed)
    for (const auto& p : commit.body.packs) pack_ids.insert(p.object_id);
  // The identities are checked on a few threads; the first failure in body order is then told
  // again, in its place among the content checks.
  const auto& changes = commit.body.changes;
  std::vector<uint8_t> refused(changes.size(), 0);
  parallel_for(changes.size(), std::min<size_t>(kBatchWriteThreads, (changes.size() + 1023) / 1024), [&](size_t i) {
    refused[i] = validate_remote_file_identity(identity_of(changes[i])) ? 0 : 1;
  });
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& op = changes[i];
    if (refused[i])
      if (auto r = validate_remote_file_identity(identity_of(op)); !r) return std::unexpected(r.error());
    if (const auto* u = std::get_if<CommitBodyUpsert>(&op)) {
      if (commit.streamed) {
        if (!pack_ids.contains(u->content_ref.object_id))
          return std::unexpected(
              SyncError::integrity(fmt::format("content pack {} missing from commit", u->content_ref.object_id)));
        continue;
      }
      auto text = pack_entry_plaintext(commit, *u);
      if (!text) return std::unexpected(text.error());
    }
  }
  {
    // The last change of each file id, in file id order; the entries are made on a few threads.
    std::vector<std::string_view> ids(changes.size());
    for (size_t i = 0; i < changes.size(); ++i) ids[i] = identity_of(changes[i]).file_id;
    std::vector<uint32_t> order(changes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
    std::vector<uint32_t> last;
    last.reserve(order.size());
    for (size_t k = 0; k < order.size(); ++k)
      if (k + 1 == order.size() || ids[order[k]] != ids[order[k + 1]]) last.push_back(order[k]);
    changed.resize(last.size());
    parallel_for(last.size(), std::min<size_t>(kBatchWriteThreads, (last.size() + 1023) / 1024), [&](size_t k) {
      const auto& op = changes[last[k]];
      const auto* u = std::get_if<CommitBodyUpsert>(&op);
      changed[k] = {ids[last[k]], u ? std::optional(tree_entry_of(commit, *u)) : std::nullopt};
    });
  }
  {
    // The paths are checked on a few threads too, the first refused one in body order told again.
    DiskKinds kinds;
    parallel_for(changes.size(), std::min<size_t>(kBatchWriteThreads, (changes.size() + 1023) / 1024), [&](size_t i) {
      refused[i] = check_remote_path(input.root, identity_of(changes[i]).path, kinds) ? 0 : 1;
    });
    for (size_t i = 0; i < changes.size(); ++i)
      if (refused[i])
        if (auto p = check_remote_path(input.root, identity_of(changes[i]).path, kinds); !p)
          return std::unexpected(p.error());
    if (auto r = check_commit_applicable(input.root, commit, kinds); !r) return std::unexpected(r.error());
  }

  const bool checkpoint = commit.kind == "checkpoint";
  if (!checkpoint && text && text->entries.size() == tree_size) {
    std::vector<TreeChange> changes;
    changes.reserve(changed.size());
    for (const auto& [id, e] : changed) changes.push_back({id, e ? &*e : nullptr});
    if (auto spliced = splice_tree_text(*text, changes)) {
      out.entries = std::move(spliced->entries);
      out.json = std::move(spliced->json);
      out.ends = std::move(spliced->ends);
      out.delta_changed = std::move(spliced->changed);
      out.delta_removed = std::move(spliced->removed);
      out.base = std::move(text);
      out.base_commit_id = std::string(text_commit_id);
      return checked_tree_id(std::move(out), commit);
    }
  }
  auto made = tree_of();
  if (!made) return std::unexpected(made.error());
  const WorkingTree& tree = **made;
  out.entries.reserve((checkpoint ? 0 : tree.size()) + changed.size());
  auto t = checkpoint ? tree.end() : tree.begin();
  auto c = changed.begin();
  while (t != tree.end() || c != changed.end()) {
    if (c == changed.end() || (t != tree.end() && std::string_view(t->first) < c->first)) {
      out.entries.push_back(&t->second);
      ++t;
      continue;
    }
    if (t != tree.end() && std::string_view(t->first) == c->first) ++t;
    if (c->second) out.entries.push_back(&*c->second);
    ++c;
  }
  {
    // Sorted as keys beside the entries, which are then put in that order.
    std::vector<std::pair<std::string_view, const SyncTreeEntryRecord*>> order;
    order.reserve(out.entries.size());
    for (const auto* e : out.entries) order.emplace_back(e->normalized_path, e);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < order.size(); ++i) out.entries[i] = order[i].second;
  }
  out.json = tree_entries_json(out.entries, &out.ends);
  return checked_tree_id(std::move(out), commit);
}

SyncResult<PreviewTree> preview_tree_identity(const PullRemoteChangesInput& input, const WorkingTree& tree,
                                              const DecryptedCommit& commit, SharedTreeText text = nullptr,
                                              std::string_view text_commit_id = {}) {
  return preview_tree_identity(
      input, tree.size(), [&]() -> SyncResult<const WorkingTree*> { return &tree; }, commit, std::move(text),
      text_commit_id);
}

// Database work of a commit done on a thread of its own while its files are written, one piece
// after another in the order given: its checked tree first, then the rows of each batch of new
// files once they are durable. The cache holds the trees of commits whatever the vault holds, and
// a row records a file as on disk, dirty: only the commit's record and the rows marked synced,
// written once every file is durable, make them the vault's, and a pull run again writes them
// afresh. Until `wait`, that thread has the database to itself: every other use of it while a
// commit is applied waits first. Its pages are not kept beside the packs being written.
class DatabaseAhead {
 public:
  explicit DatabaseAhead(SyncDb& db) : db_(db) {}
  DatabaseAhead(const DatabaseAhead&) = delete;
  DatabaseAhead& operator=(const DatabaseAhead&) = delete;
  ~DatabaseAhead() {
    if (last_.valid()) last_.wait();
    give_back();
  }

  // `job` runs once the work before it is done, and only when all of that succeeded. A `held`
  // job waits for `start` (or the next job): when the caller's next step is `wait`, it runs on the
  // caller's thread instead, in the same place in the order.
  void then(std::function<SyncResult<void>()> job, bool held = false) {
    if (!done_) return;
    start();
    if (held) {
      held_ = std::move(job);
      return;
    }
    std::shared_future<SyncResult<void>> before;
    if (last_.valid()) before = last_.share();
    auto run = [&db = db_, before, job = std::move(job)]() -> SyncResult<void> {
      if (before.valid())
        if (auto r = before.get(); !r) return r;
      return run_job(db, job);
    };
    try {
      if (kept_on(KeptPiece::DatabaseAhead)) {
        last_ = std::async(std::launch::async, run);
        if (!lent_) db_.lend_ahead();
        lent_ = true;
        return;
      }
    } catch (const std::system_error&) {
      // no thread
    }
    // Done here, once the work before it is done and the database is this one's again.
    if (before.valid()) before.wait();
    give_back();
    std::promise<SyncResult<void>> now;
    now.set_value(run());
    last_ = now.get_future();
  }

  // A held job goes to its thread.
  void start() {
    if (!held_) return;
    auto job = std::move(held_);
    held_ = nullptr;
    then(std::move(job));
  }

  // Everything given so far done; the first failure, if any, from then on.
  SyncResult<void> wait() {
    if (last_.valid()) done_ = last_.get();
    give_back();
    if (held_) {
      auto job = std::move(held_);
      held_ = nullptr;
      if (done_) done_ = run_job(db_, job);
    }
    return done_;
  }

 private:
  static constexpr int64_t kCacheKiB = 8192;

  static SyncResult<void> run_job(SyncDb& db, const std::function<SyncResult<void>()>& job) {
    try {
      SyncDbCacheBound lean(db, kCacheKiB);
      return job();
    } catch (const std::exception& e) {  // out of memory on the writing thread
      return std::unexpected(SyncError::storage(fmt::format("failed to write sync database: {}", e.what())));
    }
  }

  void give_back() {
    if (lent_) db_.take_back();
    lent_ = false;
  }

  bool lent_ = false;  // to a thread, since the first job given after a wait
  SyncDb& db_;
  std::future<SyncResult<void>> last_;
  std::function<SyncResult<void>()> held_;  // not started yet
  SyncResult<void> done_;
};

// The text of a tree not spliced into a kept one, with a copy of its entries; none when it makes
// no text or memory runs out.
SharedTreeText tree_text_copy(const PreviewTree& tree) {
  if (!tree_text_is_kept(tree.entries.size())) return nullptr;
  try {
    std::vector<SyncTreeEntryRecord> entries;
    entries.reserve(tree.entries.size());
    for (const auto* e : tree.entries) entries.push_back(*e);
    if (auto text = tree_text_of(std::move(entries), tree.json, tree.ends))
      return share_tree_text(std::move(*text));
  } catch (const std::exception&) {
    // the next commit's tree is written whole
  }
  return nullptr;
}

// Keeps the text of a spliced tree for the next commit on it, once the commit's tree is written.
// It is made on a loop helper from what it takes over of the check `tree` (its base and text, and
// copies of the commit's entries, which the working tree takes next) while the run goes on; the
// first one to ask for it waits for it. Nothing reads the check's entries afterwards.
void keep_spliced_text(PreviewTree& tree, SyncDb& db, std::string_view commit_id, std::string_view tree_id,
                       int64_t created_at_ms) {
  if (!tree.base || !tree_text_is_kept(tree.entries.size())) return;
  struct Taken {
    SharedTreeText base;
    std::vector<const SyncTreeEntryRecord*> entries;
    std::vector<SyncTreeEntryRecord> own;  // the entries not of the base
    std::string json;
    std::vector<size_t> ends;
  };
  try {
    auto taken = std::make_unique<Taken>();
    taken->base = std::move(tree.base);  // nothing reads the check's base after it is written
    const SyncTreeEntryRecord* first = taken->base->entries.data();
    const SyncTreeEntryRecord* last = first + taken->base->entries.size();
    size_t others = 0;
    for (const auto* e : tree.entries) others += e >= first && e < last ? 0 : 1;
    taken->own.reserve(others);
    taken->entries.reserve(tree.entries.size());
    for (const auto* e : tree.entries) {
      if (e >= first && e < last) {
        taken->entries.push_back(e);
      } else {
        taken->own.push_back(*e);
        taken->entries.push_back(&taken->own.back());
      }
    }
    taken->json = std::move(tree.json);
    taken->ends = std::move(tree.ends);
    // What it took goes once the text is made: the task's state lives as long as the kept text does.
    std::packaged_task<SharedTreeText()> make([taken = std::move(taken)]() mutable -> SharedTreeText {
      const std::unique_ptr<Taken> held = std::move(taken);
      try {
        // A base that nothing else holds (the kept text it was has been replaced) gives its
        // entries up instead of having them copied. Tree texts are never made const.
        TreeText* spent = held->base.use_count() == 1 ? const_cast<TreeText*>(held->base.get()) : nullptr;
        if (auto text = tree_text_from(*held->base, held->entries, std::move(held->json), std::move(held->ends),
                                       spent))
          return share_tree_text(std::move(*text));
      } catch (const std::exception&) {
        // out of memory: the next commit's tree is written whole
      }
      return nullptr;
    });
    keep_tree_text_later(db, commit_id, tree_id, created_at_ms, make.get_future().share());
    run_later(std::move(make));
  } catch (const std::exception&) {
    // out of memory: none kept, and the next commit's tree is written whole
  }
}

// `tree` written to the cache as the commit's, ahead of the files new to the vault (held until
// the first of them: a change carried out on its own waits for the database first).
void write_tree_ahead(DatabaseAhead& ahead, const PullRemoteChangesInput& input, const DecryptedCommit& commit,
                      const PreviewTree& tree) {
  ahead.then(
      [&input, &commit, &tree]() -> SyncResult<void> {
        const TreeDelta delta{tree.base_commit_id, tree.delta_changed, tree.delta_removed};
        if (auto r = persist_tree_cache_refs(input.db, commit.header.commit_id, tree.tree_id, tree.json, "remote",
                                             input.now_ms, tree.entries, tree.base ? &delta : nullptr);
            !r)
          return r;
        // A tree not spliced into a kept text has its text kept here (see keep_spliced_text).
        if (!tree.base)
          if (auto text = tree_text_copy(tree)) keep_tree_text(input.db, commit.header.commit_id, tree.tree_id,
                                                               input.now_ms, std::move(text));
        return {};
      },
      /*held=*/true);
}

}  // namespace

namespace {

// Every file of a streamed commit whose pack is open now: its entry, size and hash, checked
// before any of them is written; the first failure in body order decides.
SyncResult<void> check_open_entries(const DecryptedCommit& commit) {
  for (const auto& op : commit.body.changes)
    if (const auto* u = std::get_if<CommitBodyUpsert>(&op); u && commit.packs.contains(u->content_ref.object_id))
      if (auto text = pack_entry_plaintext(commit, *u); !text) return std::unexpected(text.error());
  return {};
}

void touch(TouchedMap& touched, const RemoteChange& change, const AppliedFile& applied) {
  touched[change.normalized_path] = {applied.path.empty() ? change.path : applied.path, applied.hash, std::nullopt};
  for (const auto& [copy, hash] : applied.copies)
    if (auto normalized = normalize_vault_relative_path(copy); normalized)
      touched[*normalized] = {copy, hash, std::nullopt};
}

// One change decided and carried out on its own (read, merge, exchange or copy as needed).
// `remote`: the upsert's bytes when they are no longer in an open pack.
SyncResult<void> apply_one_change(const SyncPullPipeline& pipeline, const PullRemoteChangesInput& input,
                                  WorkingTree& tree, PullLocalState& local, const DecryptedCommit& commit,
                                  const CommitBodyFileOp& op, std::vector<WrittenFile>& synced, TouchedMap& touched,
                                  const std::string* remote = nullptr) {
  const auto id = identity_of(op);
  RemoteChange change{std::string(id.file_id), std::string(id.path), std::string(id.normalized_path)};
  auto dirty = find_in(local.dirty, change.file_id);
  auto scanned = scanned_state(local, change);
  SyncResult<bool> ok = false;
  AppliedFile applied;
  if (const auto* u = std::get_if<CommitBodyUpsert>(&op)) {
    auto text = remote ? SyncResult<std::string_view>(*remote) : pack_entry_plaintext(commit, *u);
    if (!text) return std::unexpected(text.error());
    auto base = find_in(tree, change.file_id);
    ok = merge_remote_upsert(pipeline, input, change, *text, commit.header.commit_id, base, dirty, scanned, &applied);
    if (ok) tree[u->file_id] = tree_entry_of(commit, *u);
  } else {
    ok = merge_remote_delete(input, change, commit.header.commit_id, dirty, scanned, &applied);
    if (ok) tree.erase(change.file_id);
  }
  if (!ok) return std::unexpected(ok.error());
  if (*ok) synced.push_back({change.file_id, applied.hash});
  if (applied.rechecked) local.rechecked_writes = true;
  note_applied(local, change, *ok, applied);
  touch(touched, change, applied);
  return {};
}

// New files of one commit, written as batches (see commit_temporaries): files the pull knows
// nothing of locally, neither dirty nor seen by its scan. Their temporaries are written while
// their packs are open; they take their names together, a few packs' worth at a time.
struct NewFiles {
  struct File {
    const CommitBodyFileOp* op;
    const CommitBodyUpsert* upsert;
  };
  std::vector<File> pending, staged;  // waiting for their temporaries; temporaries written
  std::vector<BatchFile> pending_batch, staged_batch;
  std::unordered_set<std::string_view> ids;  // of both
  uint64_t pending_bytes = 0, staged_bytes = 0;
  // Written under their names; their tree entries are made before the next change carried out on
  // its own, or taken from the commit's check at its end.
  std::vector<const CommitBodyUpsert*> written;

  NewFiles() = default;
  NewFiles(const NewFiles&) = delete;
  NewFiles& operator=(const NewFiles&) = delete;
  // Temporaries never renamed (the pull failed) are removed.
  ~NewFiles() {
    for (auto& f : staged_batch)
      if (!f.temporary.empty()) ::unlink(f.temporary.c_str());
  }
};

// Temporaries are written once this many bytes wait, and before their packs are dropped; they
// take their names once this many bytes of them are written, before a change carried out on its
// own, and at the commit's end.
constexpr size_t kBatchMaxFiles = 16384;
constexpr uint64_t kBatchMaxBytes = uint64_t{64} << 20;
constexpr uint64_t kStagedMaxBytes = uint64_t{512} << 20;

// The folder a new file goes into, made once per pull: checked for links below the root, then
// made (announced to the ledger).
SyncResult<void> make_parent_folder(const PullRemoteChangesInput& input, PullLocalState& local,
                                    const std::string& root, std::string_view path) {
  const std::string folder = vault::parent_of(path);
  if (folder.empty() || local.folders_made.contains(folder)) return {};
  auto abs = vault::resolve_vault_path_strict(root, folder);
  if (!abs) return std::unexpected(SyncError::invalid_argument(quoted_excerpt(abs.error(), 400)));
  auto made = input.ledger ? vault::create_dirs(*abs, vault::FolderLedger{root, *input.ledger})
                           : vault::create_dirs(*abs);
  if (!made)
    return std::unexpected(
        SyncError::storage(fmt::format("failed to create sync parent directory: {}", made.error().message())));
  local.folders_made.insert(folder);
  return {};
}

SyncResult<void> stage_new_files(const PullRemoteChangesInput& input, PullLocalState& local, NewFiles& files) {
  if (files.pending.empty()) return {};
  const std::string root = input.root.string();
  // Each folder once: checked for links below the root, then made (announced to the ledger).
  for (const auto& f : files.pending) {
    if (auto r = make_parent_folder(input, local, root, f.upsert->path); !r) return r;
  }
  write_temporaries(files.pending_batch, kBatchWriteThreads);
  std::optional<SyncError> failed;
  for (size_t i = 0; i < files.pending.size(); ++i) {
    files.staged.push_back(files.pending[i]);
    files.staged_batch.push_back(std::move(files.pending_batch[i]));
    BatchFile& b = files.staged_batch.back();
    if (b.outcome == BatchFile::Outcome::Failed && !failed)
      failed = SyncError::storage(fmt::format("failed to apply remote file {}: {}", b.target, b.error.message()));
  }
  files.staged_bytes += files.pending_bytes;
  files.pending.clear();
  files.pending_batch.clear();
  files.pending_bytes = 0;
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

// The staged files take their names; each is then recorded as written, or, when a file was
// created at its path meanwhile, weighed on its own against it.
SyncResult<void> commit_new_files(const SyncPullPipeline& pipeline, const PullRemoteChangesInput& input,
                                  WorkingTree& tree, PullLocalState& local, const DecryptedCommit& commit,
                                  NewFiles& files, std::vector<WrittenFile>& synced, TouchedMap& touched,
                                  DatabaseAhead& database) {
  if (auto r = stage_new_files(input, local, files); !r) return r;
  if (files.staged.empty()) return {};
  auto& batch = files.staged_batch;
  const int root_fd = ::open(input.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0)
    return std::unexpected(SyncError::storage(
        fmt::format("failed to apply remote file {}: {}", batch.front().target, std::strerror(errno))));
  std::vector<uint64_t> entries(batch.size(), 0);
  const auto ec = commit_temporaries(
      root_fd, batch, kBatchWriteThreads,
      [&](size_t i) {
        if (input.before_remote_write) input.before_remote_write(files.staged[i].upsert->path);
        if (input.ledger) {
          vault::watcher::ExpectedMutationLedger handle = *input.ledger;
          entries[i] =
              handle.record(vault::watcher::MutationKind::Write, files.staged[i].upsert->path, std::nullopt, false);
        }
      },
      [&](size_t i) {
        if (batch[i].outcome != BatchFile::Outcome::Written && input.ledger && entries[i] != 0) {
          vault::watcher::ExpectedMutationLedger handle = *input.ledger;
          handle.cancel(entries[i]);
        }
      },
      scan_start_marker(input.db));
  ::close(root_fd);
  if (ec)
    return std::unexpected(
        SyncError::storage(fmt::format("failed to apply remote file {}: {}", batch.front().target, ec.message())));
  const std::vector<NewFiles::File> staged = std::move(files.staged);
  std::vector<BatchFile> done = std::move(files.staged_batch);
  files.staged.clear();
  files.staged_batch.clear();
  files.staged_bytes = 0;
  files.ids.clear();
  // Temporaries kept for files found in place are removed whatever happens below.
  struct Kept {
    std::vector<BatchFile>& files;
    ~Kept() {
      for (auto& f : files)
        if (!f.temporary.empty()) ::unlink(f.temporary.c_str());
    }
  } kept{done};
  // The rows of the files written, as stamped, are written ahead once they are known; a file
  // that may change unseen is looked at again with the commit's other files.
  std::vector<PulledFileRow> rows;
  for (size_t i = 0; i < staged.size(); ++i) {
    const CommitBodyUpsert& u = *staged[i].upsert;
    switch (done[i].outcome) {
      case BatchFile::Outcome::Written: {
        if (input.search)
          if (auto n = input.search->notify_written(u.path, kRemoteApplySource); !n)
            return std::unexpected(SyncError::storage(n.error()));
        // What note_applied would keep of it, in less room: a fresh file has no dirty or scanned entry.
        synced.push_back({u.file_id, u.plaintext_hash});
        local.written.insert_or_assign(u.file_id, PullLocalState::Written{u.path, u.plaintext_hash});
        if (done[i].racy) {
          touched[u.normalized_path] = {u.path, u.plaintext_hash, std::nullopt};
        } else {
          touched[u.normalized_path] = {u.path, u.plaintext_hash, done[i].stamp, true};
          rows.push_back(stamped_row(u.path, u.normalized_path, u.plaintext_hash, done[i].stamp));
        }
        files.written.push_back(&u);
        break;
      }
      case BatchFile::Outcome::Exists: {
        // Created meanwhile: weighed as a local file, never replaced unseen. The remote bytes are
        // those of its temporary (its pack may be closed by now).
        auto remote = read_file(done[i].temporary);
        if (!remote)
          return std::unexpected(SyncError::storage(fmt::format("failed to apply remote file {}: {}", done[i].target,
                                                                remote.error().message())));
        ::unlink(done[i].temporary.c_str());
        done[i].temporary.clear();
        if (remote->size() != static_cast<size_t>(u.size_bytes) || blake3_hex(*remote) != u.plaintext_hash)
          return std::unexpected(SyncError::storage(
              fmt::format("failed to apply remote file {}: its written bytes changed", done[i].target)));
        if (auto r = database.wait(); !r) return r;
        for (const auto* w : files.written) tree[w->file_id] = tree_entry_of(commit, *w);
        files.written.clear();
        if (auto r = apply_one_change(pipeline, input, tree, local, commit, *staged[i].op, synced, touched, &*remote);
            !r)
          return r;
        break;
      }
      default:
        return std::unexpected(SyncError::storage(
            fmt::format("failed to apply remote file {}: {}", done[i].target, done[i].error.message())));
    }
  }
  if (!rows.empty())
    database.then([&db = input.db, rows = std::move(rows), now_ms = input.now_ms] {
      return record_pulled_files(db, rows, now_ms);
    });
  return {};
}

// The packs of a streamed commit fetched and opened ahead of their use, each on a thread of its
// own. It refers to the commit, and waits for its threads when it goes.
class PacksAhead {
 public:
  struct Fetched {
    SyncResult<void> result;
    std::map<std::string, UnpackedPack> packs;
    uint64_t opened = 0;  // the commit's opened bytes at the start, then with this pack's
    uint64_t start = 0;
  };

  PacksAhead(const SyncPullPipeline& pipeline, const PullRemoteChangesInput& input, const DecryptedCommit& commit)
      : pipeline_(pipeline), input_(input), commit_(commit) {}
  PacksAhead(const PacksAhead&) = delete;
  PacksAhead& operator=(const PacksAhead&) = delete;

  // Pack `index`, fetched and opened on this thread, counted from `opened` bytes.
  Fetched fetch(size_t index, uint64_t opened) const {
    Fetched out{.result = {}, .packs = {}, .opened = opened, .start = opened};
    try {
      std::optional<SyncResult<std::vector<DownloadedObject>>> fetched;
      if (commit_.prefetched && index < commit_.body.packs.size())
        fetched = commit_.prefetched->take(commit_.body.packs[index].object_id);
      out.result = pipeline_.fetch_packs(commit_.header, commit_.body.packs, index, index + 1, out.opened, out.packs,
                                         input_.workspace_id, input_.device_id, input_.workspace_key,
                                         commit_.open_bound, std::move(fetched));
    } catch (const std::exception& e) {  // out of memory on the fetching thread
      out.result = std::unexpected(SyncError::storage(fmt::format("failed to open sync packs: {}", e.what())));
    }
    return out;
  }
  // Packs [from, to) not fetched yet start on threads of their own.
  void start(size_t from, size_t to, uint64_t opened) {
    for (size_t next = from; next < std::min(to, commit_.body.packs.size()); ++next) {
      if (ahead.contains(next)) continue;
      try {
        ahead.emplace(next, std::async(std::launch::async, [this, next, opened] { return fetch(next, opened); }));
      } catch (const std::system_error&) {
        break;  // no thread to fetch on: fetched when needed
      }
    }
  }
  void wait() {
    for (auto& [index, f] : ahead) f.wait();
  }

  std::map<size_t, std::future<Fetched>> ahead;  // by pack index

 private:
  const SyncPullPipeline& pipeline_;
  const PullRemoteChangesInput& input_;
  const DecryptedCommit& commit_;
};

// The first packs of a streamed commit start on their way before the commit is checked.
std::unique_ptr<PacksAhead> packs_ahead_of(const SyncPullPipeline& pipeline, const PullRemoteChangesInput& input,
                                           const DecryptedCommit& commit) {
  if (!commit.streamed || !kept_on(KeptPiece::DownloadAhead)) return nullptr;
  auto out = std::make_unique<PacksAhead>(pipeline, input, commit);
  out->start(0, kPackDownloadGroup, commit.opened_bytes);
  return out;
}

// Applies a commit whose check `identity` (preview_tree_identity of this tree and commit) was
// made before: the tree has not changed since. `prefetched`: its packs on their way, if any. Files new to this vault are written in batches,
// one durability point each; every other change is carried out on its own, in body order.
SyncResult<std::vector<std::string>> apply_checked_commit(const SyncPullPipeline& pipeline,
                                                          const PullRemoteChangesInput& input, WorkingTree& tree,
                                                          PullLocalState& local, DecryptedCommit& commit,
                                                          SyncResult<PreviewTree>& identity,
                                                          PacksAhead* prefetched = nullptr) {
  if (!identity) return std::unexpected(identity.error());
  const auto set_aside = arriving_conflict_copies(tree, commit);
  if (commit.kind == "checkpoint") tree.clear();
  std::vector<WrittenFile> synced;
  TouchedMap touched;
  NewFiles fresh_files;
  DatabaseAhead database(input.db);
  write_tree_ahead(database, input, commit, *identity);
  auto stage = [&]() -> SyncResult<void> { return stage_new_files(input, local, fresh_files); };
  auto flush = [&]() -> SyncResult<void> {
    return commit_new_files(pipeline, input, tree, local, commit, fresh_files, synced, touched, database);
  };
  // A streamed commit holds the pack being applied, and the next few are fetched and opened
  // meanwhile, each on a thread of its own: a change whose pack is not open stages the files
  // written from the open one, which then makes room for its own (fetched ahead, or fetched now).
  std::unordered_map<std::string_view, size_t> pack_index;
  if (commit.streamed)
    for (size_t i = 0; i < commit.body.packs.size(); ++i) pack_index.emplace(commit.body.packs[i].object_id, i);
  using Fetched = PacksAhead::Fetched;
  PacksAhead own(pipeline, input, commit);
  PacksAhead& fetches = prefetched ? *prefetched : own;
  auto& ahead = fetches.ahead;
  auto wait_ahead = [&] { fetches.wait(); };
  const uint64_t bound = commit.open_bound;
  auto ensure_pack = [&](const CommitBodyUpsert& u) -> SyncResult<void> {
    if (!commit.streamed || commit.packs.contains(u.content_ref.object_id)) return {};
    auto at = pack_index.find(u.content_ref.object_id);
    if (at == pack_index.end()) return {};  // refused by the entry's lookup
    if (auto r = stage(); !r) return r;
    if (fresh_files.staged_bytes >= kStagedMaxBytes)
      if (auto r = flush(); !r) return r;
    // A dropped pack is not kept for later merges: what a streamed commit holds stays within its
    // packs in flight.
    commit.packs.clear();
    // The allocator gives the dropped pack's pages back: the packs are opened on threads of their
    // own, whose free lists would otherwise keep every pack's worth of pages.
    ::malloc_trim(0);
    const size_t index = at->second;
    // Packs fetched ahead of one needed earlier count what they opened, as if opened in order.
    Fetched got;
    for (auto it = ahead.begin(); it != ahead.end();) {
      if (it->first > index) break;
      Fetched f = it->second.get();
      if (it->first == index) got = std::move(f);
      else if (f.result) commit.opened_bytes += f.opened - f.start;
      it = ahead.erase(it);
    }
    if (got.packs.empty() && got.result) got = fetches.fetch(index, commit.opened_bytes);
    if (!got.result) return got.result;
    commit.opened_bytes += got.opened - got.start;
    if (commit.opened_bytes > bound)
      return std::unexpected(SyncError::integrity(
          fmt::format("commit {} opens more than {} bytes of packs, more than one commit may hold",
                      quoted_excerpt(commit.header.commit_id), bound)));
    commit.packs = std::move(got.packs);
    if (auto r = check_open_entries(commit); !r) return r;
    fetches.start(index + 1, index + 1 + kStreamedPacksAhead, commit.opened_bytes);
    return {};
  };
  // Every identity was checked with the commit.
  const std::string root_text = input.root.string();
  for (auto& op : commit.body.changes) {
    const auto id = identity_of(op);
    const auto* u = std::get_if<CommitBodyUpsert>(&op);
    if (u)
      if (auto r = ensure_pack(*u); !r) return std::unexpected(r.error());
    const std::string file_id(id.file_id);
    const bool fresh =
        u && !local.dirty.contains(file_id) && !local.scanned.contains(file_id, id.normalized_path, id.path) &&
        !local.written.contains(file_id);
    if (fresh) {
      database.start();  // the tree is written while the new files are
      auto text = pack_entry_plaintext(commit, *u);
      if (!text) return std::unexpected(text.error());
      auto& f = fresh_files;
      if (f.ids.contains(u->file_id) || f.staged.size() + f.pending.size() >= kBatchMaxFiles)
        if (auto r = flush(); !r) return std::unexpected(r.error());
      if (f.pending_bytes + text->size() > kBatchMaxBytes)
        if (auto r = stage(); !r) return std::unexpected(r.error());
      auto target = vault::resolve_vault_path(root_text, u->path);
      if (!target) return std::unexpected(SyncError::invalid_argument(quoted_excerpt(target.error(), 400)));
      if (input.before_remote_change) input.before_remote_change(u->path);
      f.pending.push_back({&op, u});
      f.pending_batch.push_back(BatchFile{.target = std::move(*target), .bytes = *text});
      f.ids.insert(u->file_id);
      f.pending_bytes += text->size();
      continue;
    }
    if (auto r = flush(); !r) return std::unexpected(r.error());
    wait_ahead();  // the transfers are asked one thing at a time
    if (auto r = database.wait(); !r) return std::unexpected(r.error());
    for (const auto* w : fresh_files.written) tree[w->file_id] = tree_entry_of(commit, *w);
    fresh_files.written.clear();
    if (auto r = apply_one_change(pipeline, input, tree, local, commit, op, synced, touched); !r)
      return std::unexpected(r.error());
  }
  if (auto r = flush(); !r) return std::unexpected(r.error());
  if (input.before_commit_recorded) input.before_commit_recorded(commit.header.commit_id);
  if (auto r = persist_applied_tree(input, commit, identity->tree_id, identity->json, identity->entries, synced,
                                    touched, &database);
      !r)
    return std::unexpected(r.error());
  if (auto r = record_arriving_conflict_copies(input, set_aside, commit.header.commit_id); !r)
    return std::unexpected(r.error());
  keep_spliced_text(*identity, input.db, commit.header.commit_id, identity->tree_id, input.now_ms);
  // The tree is now the checked one: the changes carried out on their own left it so, and the
  // entries of the files written in batches are moved in from the check (in file id order).
  auto at = tree.begin();
  for (auto& [id, entry] : identity->changed) {
    if (entry) {
      at = std::next(tree.insert_or_assign(at, std::string(id), std::move(*entry)));
    } else if (auto gone = tree.find(std::string(id)); gone != tree.end()) {
      at = tree.erase(gone);
    }
  }
  std::vector<std::string> ids;
  ids.reserve(synced.size());
  for (auto& f : synced) ids.push_back(std::move(f.file_id));
  return ids;
}

}  // namespace

SyncResult<std::vector<std::string>> apply_decrypted_commit(const SyncPullPipeline& pipeline,
                                                            const PullRemoteChangesInput& input, WorkingTree& tree,
                                                            PullLocalState& local, DecryptedCommit& commit) {
  // The whole commit is checked before its first change reaches the vault: every file's
  // identity, content and path, and the tree it leads to. Every change that follows either
  // fails the call or updates the tree as the check did, so the checked identity is the one stored.
  auto identity = preview_tree_identity(input, tree, commit);
  return apply_checked_commit(pipeline, input, tree, local, commit, identity);
}

namespace {

// Touched files read on one thread: as many as are read on the caller's thread.
constexpr size_t kTouchedReadHere = 64;

// Each touched file as it is now, read on a few threads: a file whose stamp is unchanged still
// holds what the pull wrote (and needs no row when its row is written already); any other is
// read and hashed again (a save may have landed on it). The rows take the paths and hashes out
// of `touched`.
std::vector<PulledFileRow> touched_rows(const fs::path& root, TouchedMap& touched) {
  std::vector<std::pair<const std::string, TouchedFile>*> items;
  items.reserve(touched.size());
  for (auto& item : touched) items.push_back(&item);
  std::vector<PulledFileRow> rows(items.size());
  std::vector<uint8_t> needed(items.size(), 1);
  const size_t workers = std::min<size_t>(kBatchWriteThreads, (items.size() + kTouchedReadHere - 1) / kTouchedReadHere);
  parallel_for(items.size(), workers, [&](size_t i) {
    auto& [normalized, t] = *items[i];
    PulledFileRow& row = rows[i];
    const std::string abs = (root / t.path).string();
    const FileStamp now = t.stamp ? stamp_of(abs) : FileStamp{};
    if (kept_on(KeptPiece::WriteStamps) && t.stamp && t.hash && now.dev == t.stamp->dev &&
        row_describes_file(t.stamp->look.size, t.stamp->look.stat, now.look)) {
      if (t.recorded) needed[i] = 0;
      else row = stamped_row(std::move(t.path), normalized, std::move(*t.hash), *t.stamp);
      return;
    }
    row.path = std::move(t.path);
    row.normalized_path = normalized;
    const int fd = ::open(abs.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // Absent, or not a file the scan would list; one that cannot be opened keeps its row.
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) needed[i] = 0;
      return;
    }
    struct stat st {};
    std::string bytes;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
      ::close(fd);
      return;  // a folder (or other item) at the path: no note there
    }
    if (ok) {
      char buf[1 << 16];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = n == 0;
          break;
        }
        bytes.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    if (!ok) {
      // Unreadable now: its row stays as it was, for the next scan to look at again.
      needed[i] = 0;
      return;
    }
    row.plaintext_hash = blake3_hex(bytes);
    row.size_bytes = static_cast<int64_t>(bytes.size());
    row.mtime_ms = mtime_ms_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  });
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!needed[i]) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return rows;
}

SyncResult<void> persist_applied_tree(const PullRemoteChangesInput& input, const DecryptedCommit& commit,
                                      std::string_view tree_id, std::string_view tree_json,
                                      std::span<const SyncTreeEntryRecord* const> entries,
                                      std::span<const WrittenFile> synced, TouchedMap& touched,
                                      DatabaseAhead* written) {
  if (tree_id != commit.body.tree_id)
    return std::unexpected(SyncError::integrity(
        fmt::format("commit tree id mismatch: expected {}, got {}", commit.body.tree_id, tree_id)));
  const std::string& id = commit.header.commit_id;
  // Only the files the commit touched are looked at again, as they are now, while the tree (and
  // the rows written ahead) are written; their rows are written after those.
  auto read_rows = [&root = input.root, &touched]() -> SyncResult<std::vector<PulledFileRow>> {
    try {
      auto rows = touched_rows(root, touched);
      touched.clear();
      return rows;
    } catch (const std::exception& e) {  // out of memory on the reading thread
      return std::unexpected(SyncError::storage(fmt::format("failed to read sync files: {}", e.what())));
    }
  };
  std::future<SyncResult<std::vector<PulledFileRow>>> reading;
  // A few files are read here once the tree is written: a thread of their own would cost more.
  const bool here = written && touched.size() <= kTouchedReadHere;
  try {
    if (!here) reading = std::async(std::launch::async, read_rows);
  } catch (const std::system_error&) {
    std::promise<SyncResult<std::vector<PulledFileRow>>> now;  // no thread: read here
    now.set_value(read_rows());
    reading = now.get_future();
  }
  auto tree_written = written ? written->wait()
                              : persist_tree_cache_refs(input.db, id, tree_id, tree_json, "remote", input.now_ms, entries);
  if (here) {
    std::promise<SyncResult<std::vector<PulledFileRow>>> now;
    now.set_value(tree_written ? read_rows() : SyncResult<std::vector<PulledFileRow>>{});
    reading = now.get_future();
  }
  auto rows = reading.get();
  if (!tree_written) return tree_written;
  if (!rows) return std::unexpected(rows.error());
  if (auto r = record_pulled_files(input.db, *rows, input.now_ms); !r) return r;
  // A save may have landed after a write: only rows that hold the bytes the pull wrote are
  // clean, any other stays dirty for the push.
  if (auto r = mark_files_synced_as_written(input.db, id, synced); !r) return r;
  return record_applied_commit(input, commit);
}

SyncCommitRecord applied_commit_record(const PullRemoteChangesInput& input, const DecryptedCommit& commit) {
  const std::string& id = commit.header.commit_id;
  std::string parents = "[";
  for (size_t i = 0; i < commit.header.parent_commit_ids.size(); ++i) {
    if (i) parents += ',';
    append_json_string(parents, commit.header.parent_commit_ids[i]);
  }
  parents += ']';
  return {.commit_id = id,
          .parent_commit_ids_json = parents,
          .commit_kind = commit.kind,
          .direction = "remote",
          .status = "applied",
          .created_at_ms = input.now_ms,
          .applied_at_ms = input.now_ms,
          .error = std::nullopt,
          .server_seq = commit.header.server_seq};
}

// Each commit's record through one statement, then the heads and this device's sequence number
// once: what recording the commits one after another leaves. A commit of this device (its publish
// reply was lost) still uses up its sequence number.
SyncResult<void> record_applied_commits(const PullRemoteChangesInput& input,
                                        std::span<const DecryptedCommit* const> commits) {
  std::vector<SyncCommitRecord> records;
  records.reserve(commits.size());
  int64_t next_seq = -1;
  for (const DecryptedCommit* c : commits) {
    records.push_back(applied_commit_record(input, *c));
    if (c->header.author_device_id == input.device_id) next_seq = std::max(next_seq, c->header.device_seq + 1);
  }
  if (records.empty()) return {};
  if (auto r = upsert_local_commits(input.db, records); !r) return r;
  if (auto r = update_vault_after_pull(input.db, input.vault_id, records.back().commit_id, input.now_ms); !r)
    return r;
  if (next_seq >= 0)
    if (auto r = raise_next_device_seq(input.db, input.vault_id, next_seq); !r) return r;
  return {};
}

SyncResult<void> record_applied_commit(const PullRemoteChangesInput& input, const DecryptedCommit& commit) {
  const DecryptedCommit* one = &commit;
  return record_applied_commits(input, std::span(&one, 1));
}


// ---- Windows of commits carried out together ----
//
// Consecutive commits whose every change is a file the pull may write over unseen (its row clean
// and the file as its row has it) or create (nothing known of it), on paths no other commit of
// the window touches, are carried out together with one durability point: every temporary is
// written and made durable (each flushed, or by one flush of the file system when there are
// many), each file then takes its place (an exchange checked
// against the bytes it was decided on, or a rename that replaces nothing), each touched folder is
// flushed once, and the window's commits are recorded in order in one transaction. A window
// closes before a commit it cannot take (a checkpoint, a streamed commit, a deletion, a file
// with a local change, a conflict copy arriving, a path already in it). Anything found otherwise
// when a file takes its place (a save landed since the decision) is weighed on its own there, as
// a change carried out on its own would be. The crash-safety order: sync/DESIGN.md, "The pull's
// order".

constexpr size_t kWindowCommits = 1024;
// Threads that check what the window's exchanges displaced (see carry_out_window).
constexpr size_t kExchangeCheckThreads = 3;
constexpr size_t kWindowFiles = 16384;
constexpr uint64_t kWindowBytes = uint64_t{64} << 20;
// A window of at least this many files is carried out while the next commit is still on its way.
constexpr size_t kEarlyWindowFiles = 128;
// Temporaries of a window flushed each rather than by one flush of the file system.
constexpr size_t kFlushEachFiles = 512;

struct WindowFile {
  size_t commit = 0;  // in the window
  const CommitBodyUpsert* upsert = nullptr;
  std::optional<SyncTreeEntryRecord> base;  // the tree's entry before its commit
  std::string target;                       // absolute
  std::optional<std::string> decided;       // the existing file's bytes it was decided on; none: created
  bool same = false;                        // the file holds the commit's bytes already
  std::string temporary;
};

struct WindowCommit {
  std::unique_ptr<DecryptedCommit> commit;
  // Its check, which keeps the entries it changed (its text and its references into the tree
  // before it are given up to `text`).
  PreviewTree identity;
  SharedTreeText text;  // of its tree, for the next commit's check
  std::vector<WrittenFile> synced;
  TouchedMap touched;
};

// How the window changed one file id's entry of the tree before it.
struct WindowTreeChange {
  std::optional<SyncTreeEntryRecord> before;  // in the tree before the window
  const SyncTreeEntryRecord* now = nullptr;   // into a commit's check; none: not in the last tree
};

struct CommitWindow {
  std::vector<WindowCommit> commits;
  std::vector<WindowFile> files;
  std::unordered_set<std::string_view> paths;  // normalized, into the commits' bodies
  uint64_t bytes = 0;
  // Only the last commit's tree is recorded, against the tree before the window: that of
  // `start` (the local head when the window began), at `start_depth` in its chain (none: not
  // cached, and the last tree is written whole), and the window's changes to it by file id.
  std::string start;
  std::optional<int64_t> start_depth;
  std::unordered_map<std::string, WindowTreeChange> changes;

  CommitWindow() = default;
  CommitWindow(const CommitWindow&) = delete;
  CommitWindow& operator=(const CommitWindow&) = delete;
  ~CommitWindow() { clear(); }
  bool empty() const { return commits.empty(); }
  // Temporaries never used (the pull failed) are removed.
  void clear() {
    for (auto& f : files)
      if (!f.temporary.empty()) ::unlink(f.temporary.c_str());
    files.clear();
    paths.clear();
    commits.clear();
    bytes = 0;
    start.clear();
    start_depth.reset();
    changes.clear();
  }
};

// Whether the window may take a commit of this kind and these changes at all (before the files
// are looked at), and whether it has room for it.
bool window_may_take(const PullRemoteChangesInput& input, const DecryptedCommit& commit) {

  if (commit.kind == "checkpoint" || commit.streamed || input.exchange_unsupported_for_test) return false;
  return std::all_of(commit.body.changes.begin(), commit.body.changes.end(),
                     [](const auto& op) { return std::holds_alternative<CommitBodyUpsert>(op); });
}

bool window_has_room(const CommitWindow& window, const DecryptedCommit& commit) {
  if (window.commits.size() >= kWindowCommits) return false;
  if (window.files.size() + commit.body.changes.size() > kWindowFiles) return false;
  if (window.bytes + commit.declared_bytes > kWindowBytes) return false;
  for (const auto& op : commit.body.changes)
    if (window.paths.contains(std::get<CommitBodyUpsert>(op).normalized_path)) return false;
  return true;
}

// Takes the checked commit into the window when every change is one it can carry out: the
// decisions are made now, from the files as they are (nothing is written). False, and nothing
// taken, otherwise. `before`: the commit whose tree `tree` is.
bool take_into_window(const PullRemoteChangesInput& input, WorkingTree& tree, const PullLocalState& local,
                      CommitWindow& window, std::unique_ptr<DecryptedCommit>& commit, PreviewTree& identity,
                      std::string_view before) {
  if (!arriving_conflict_copies(tree, *commit).empty()) return false;
  std::vector<WindowFile> files;
  std::unordered_set<std::string_view> paths;
  const std::string root = input.root.string();
  for (const auto& op : commit->body.changes) {
    const auto& u = std::get<CommitBodyUpsert>(op);
    if (!paths.insert(u.normalized_path).second) return false;
    if (local.dirty.contains(u.file_id)) return false;
    const RemoteChange change{u.file_id, u.path, u.normalized_path};
    auto target = resolve_remote_path(input.root, u.path);
    if (!target) return false;  // refused on its own, in its place
    WindowFile f{.commit = window.commits.size(), .upsert = &u, .base = find_in(tree, u.file_id),
                 .target = target->string(), .decided = std::nullopt, .same = false, .temporary = {}};
    struct stat st {};
    const bool exists = ::lstat(f.target.c_str(), &st) == 0;
    const bool absent = !exists && errno == ENOENT;
    if (auto scanned = scanned_state(local, change)) {
      // Written over only while it is as its row has it, under the same name.
      if (!scanned->plaintext_hash || scanned->path != u.path || !exists || !S_ISREG(st.st_mode)) return false;
      auto bytes = read_file(f.target);
      if (!bytes || blake3_hex(*bytes) != *scanned->plaintext_hash) return false;
      f.same = *bytes == pack_entry_plaintext(*commit, u).value_or(std::string_view());
      f.decided = std::move(*bytes);
    } else if (!absent) {
      return false;  // an item the pull knows nothing of: weighed on its own
    }
    files.push_back(std::move(f));
  }
  if (window.empty()) {
    window.start = std::string(before);
    if (!before.empty())
      if (auto depth = cached_tree_depth(input.db, before)) window.start_depth = *depth;  // a failed read: whole
  }
  window.bytes += commit->declared_bytes;
  for (auto& f : files) {
    window.paths.insert(f.upsert->normalized_path);
    window.files.push_back(std::move(f));
  }
  WindowCommit taken;
  // The tree is now the checked one (its entries copied: the check keeps its own for the record
  // of the window's changes, with a copy of each entry the window found before it).
  for (const auto& [id, entry] : identity.changed) {
    auto [change, first] = window.changes.try_emplace(std::string(id));
    auto was = tree.lower_bound(change->first);
    const bool found = was != tree.end() && was->first == change->first;
    if (first && found) change->second.before = was->second;
    change->second.now = entry ? &*entry : nullptr;
    if (entry) tree.insert_or_assign(was, change->first, *entry);
    else if (found) tree.erase(was);
  }
  // The text of its tree for the next commit's check, made from the one it was checked on; that
  // one gives up its entries when nothing else holds it any more (the commit before it in the
  // window needs only its own record).
  SharedTreeText base = std::move(identity.base);
  if (!window.empty() && window.commits.back().text == base) window.commits.back().text.reset();
  try {
    if (!base) {
      taken.text = tree_text_copy(identity);
    } else if (tree_text_is_kept(identity.entries.size())) {
      // Tree texts are never made const (see keep_spliced_text).
      TreeText* spent = base.use_count() == 1 ? const_cast<TreeText*>(base.get()) : nullptr;
      if (auto text = tree_text_from(*base, identity.entries, std::move(identity.json), std::move(identity.ends), spent))
        taken.text = share_tree_text(std::move(*text));
    }
  } catch (const std::exception&) {
    // out of memory: the next commit's tree is made the long way
  }
  base.reset();
  identity.entries.clear();
  identity.delta_removed.clear();
  identity.json.clear();
  identity.ends.clear();
  taken.commit = std::move(commit);
  taken.identity = std::move(identity);
  window.commits.push_back(std::move(taken));
  return true;
}

// A file the window could not carry out as decided (a save landed, or an item was created at its
// path), weighed on its own as a change carried out on its own is.
SyncResult<void> weigh_window_file(const SyncPullPipeline& pipeline, const PullRemoteChangesInput& input,
                                   PullLocalState& local, WindowFile& f, WindowCommit& c, std::string_view remote) {
  const CommitBodyUpsert& u = *f.upsert;
  const RemoteChange change{u.file_id, u.path, u.normalized_path};
  AppliedFile applied;
  auto ok = merge_remote_upsert(pipeline, input, change, remote, c.commit->header.commit_id, f.base,
                                find_in(local.dirty, u.file_id), scanned_state(local, change), &applied);
  if (!ok) return std::unexpected(ok.error());
  if (*ok) c.synced.push_back({u.file_id, applied.hash});
  if (applied.rechecked) local.rechecked_writes = true;
  note_applied(local, change, *ok, applied);
  touch(c.touched, change, applied);
  return {};
}

// The tree of the window's last commit (`tree`), into the transaction its commits are recorded
// in: as its changes against the tree before the window when the chain rule allows, else whole.
// The commits before it get none; no reader asks for the tree of a commit no head names.
SyncResult<void> record_window_tree(const PullRemoteChangesInput& input, const WorkingTree& tree,
                                    const CommitWindow& window) {
  const WindowCommit& last = window.commits.back();
  const std::string& id = last.commit->header.commit_id;
  std::vector<const SyncTreeEntryRecord*> changed, removed;
  for (const auto& [file_id, c] : window.changes) {
    if (c.now) changed.push_back(c.now);
    else if (c.before) removed.push_back(&*c.before);  // one the window added and removed is no change
  }
  if (window.start_depth &&
      tree_written_as_changes(tree.size(), *window.start_depth, changed.size() + removed.size())) {
    // In key order, so the table's key index grows at its end.
    auto by_id = [](const auto* a, const auto* b) { return a->file_id < b->file_id; };
    std::sort(changed.begin(), changed.end(), by_id);
    std::sort(removed.begin(), removed.end(), by_id);
    const TreeChangesToWrite changes{.commit_id = id,
                                     .tree_id = last.identity.tree_id,
                                     .base_commit_id = window.start,
                                     .base_depth = *window.start_depth,
                                     .changed = changed,
                                     .removed = removed};
    return persist_tree_changes(input.db, std::span(&changes, 1), "remote", input.now_ms);
  }
  if (last.text) {
    assert(last.text->entries.size() == tree.size() && "the window's last text is not its tree");
    std::vector<const SyncTreeEntryRecord*> refs;
    refs.reserve(last.text->entries.size());
    for (const auto& e : last.text->entries) refs.push_back(&e);
    return persist_tree_whole(input.db, id, last.identity.tree_id, last.text->json, "remote", input.now_ms, refs);
  }
  // No text kept of it (a tree too small or too large for one): made from the working tree, in
  // text order, and recorded only as the tree its commit was checked to lead to.
  std::vector<const SyncTreeEntryRecord*> entries;
  entries.reserve(tree.size());
  for (const auto& [file_id, e] : tree) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->normalized_path < b->normalized_path; });
  const std::string json = tree_entries_json(entries);
  const bool same = tree_id_for_json(json) == last.identity.tree_id;
  assert(same && "the working tree is not the window's last tree");
  if (!same) return {};  // not cached: rebuilt from the history when asked for
  return persist_tree_whole(input.db, id, last.identity.tree_id, json, "remote", input.now_ms, entries);
}

// Carries out the window's files (see above) and records its commits, in order. `tree`: the
// tree of its last commit.
SyncResult<void> carry_out_window(const SyncPullPipeline& pipeline, const PullRemoteChangesInput& input,
                                  PullLocalState& local, const WorkingTree& tree, CommitWindow& window,
                                  PullRemoteChangesResult& result) {
  if (window.empty()) return {};
  const std::string root = input.root.string();
  auto failed = [&](const WindowFile& f, std::string_view what) {
    return std::unexpected(SyncError::storage(fmt::format("failed to apply remote file {}: {}", f.target, what)));
  };
  auto bytes_of = [&](const WindowFile& f) {
    return pack_entry_plaintext(*window.commits[f.commit].commit, *f.upsert).value_or(std::string_view());
  };
  // Folders of new files, each once (announced to the ledger), then every temporary on a few threads.
  for (const auto& f : window.files) {
    if (f.decided) continue;
    if (auto r = make_parent_folder(input, local, root, f.upsert->path); !r) return r;
  }
  std::vector<std::error_code> errors(window.files.size());
  std::vector<BatchFile> created(window.files.size());
  parallel_for(window.files.size(), kBatchWriteThreads, [&](size_t i) {
    WindowFile& f = window.files[i];
    if (f.same) return;
    if (f.decided) {
      auto tmp = vault::write_exchange_temporary(f.target, bytes_of(f));
      if (tmp) f.temporary = std::move(*tmp);
      else errors[i] = tmp.error();
      return;
    }
    created[i].target = f.target;
    created[i].bytes = bytes_of(f);
    write_temporaries(std::span(&created[i], 1), 1);
    if (created[i].outcome == BatchFile::Outcome::Failed) errors[i] = created[i].error;
    else f.temporary = std::move(created[i].temporary);
  });
  for (size_t i = 0; i < errors.size(); ++i)
    if (errors[i]) return failed(window.files[i], errors[i].message());
  // Every temporary's bytes are durable before any takes its place: up to kFlushEachFiles are
  // flushed each, on a few threads; more by one flush of the file system, which also waits for
  // every other writer's data on it.
  std::vector<std::string_view> temporaries(window.files.size());
  size_t count = 0;
  for (size_t i = 0; i < window.files.size(); ++i) {
    temporaries[i] = window.files[i].temporary;
    count += temporaries[i].empty() ? 0 : 1;
  }
  if (count > 0) {
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return failed(window.files.front(), std::error_code(errno, std::system_category()).message());
    size_t at = SIZE_MAX;
    const std::error_code ec =
        flush_temporaries(root_fd, temporaries, kBatchWriteThreads, count <= kFlushEachFiles, &at);
    ::close(root_fd);
    if (ec) return failed(at == SIZE_MAX ? window.files.front() : window.files[at], ec.message());
  }
  // Each file takes its place, in the order of the commits. What an exchange displaced is
  // checked against the bytes it was decided on (and put back when a save landed) on a few
  // threads while the next files take their places; each such file's outcome is then taken in
  // order, once every check has ended.
  auto done = [&](WindowFile& f) {
    WindowCommit& c = window.commits[f.commit];
    const CommitBodyUpsert& u = *f.upsert;
    const RemoteChange change{u.file_id, u.path, u.normalized_path};
    c.synced.push_back({u.file_id, u.plaintext_hash});
    note_applied(local, change, true, AppliedFile{.path = u.path, .hash = u.plaintext_hash, .copies = {}});
    touch(c.touched, change, AppliedFile{.path = u.path, .hash = u.plaintext_hash, .copies = {}});
  };
  auto notify = [&](const WindowFile& f) -> SyncResult<void> {
    if (!input.search) return {};
    if (auto n = input.search->notify_written(f.upsert->path, kRemoteApplySource); !n)
      return std::unexpected(SyncError::storage(n.error()));
    return {};
  };
  using Settled = std::expected<vault::ReplaceOutcome, vault::ReplaceFailure>;
  std::vector<std::optional<Settled>> settled(window.files.size());
  std::vector<size_t> exchanged;  // in order
  auto settle = [&](size_t k, const std::string& held) {
    const WindowFile& f = window.files[k];
    settled[k] = vault::settle_staged(f.target, held, *f.decided, bytes_of(f), [&input, &f] {
      if (input.ledger)
        (void)vault::watcher::ExpectedMutationLedger(*input.ledger)
            .record(vault::watcher::MutationKind::Write, f.upsert->path, std::nullopt, false);
    });
  };
  struct ToCheck {
    size_t file;
    std::string held;
  };
  Channel<ToCheck> to_check;
  // Joined before anything below reads what they checked (or on the way out of a failure, once
  // they have checked every exchange made).
  struct Checkers {
    Channel<ToCheck>& work;
    std::vector<std::jthread> threads;
    ~Checkers() { join(); }
    void join() {
      work.close();
      threads.clear();
    }
  } checkers{to_check, {}};
  {
    size_t exchanges = 0;
    for (const auto& f : window.files) exchanges += f.decided && !f.same ? 1 : 0;
    if (exchanges > 1 && kept_on(KeptPiece::ExchangeChecks)) {
      for (size_t t = 0; t < std::min<size_t>(kExchangeCheckThreads, exchanges); ++t) {
        try {
          checkers.threads.emplace_back([&to_check, &settle](std::stop_token) {
            while (auto item = to_check.recv()) settle(item->file, item->held);
          });
        } catch (const std::system_error&) {
          break;  // fewer threads, or the checks made here
        }
      }
    }
  }
  std::vector<std::string> folders;
  std::unordered_set<std::string> seen;
  for (size_t k = 0; k < window.files.size(); ++k) {
    WindowFile& f = window.files[k];
    WindowCommit& c = window.commits[f.commit];
    const CommitBodyUpsert& u = *f.upsert;
    if (input.before_remote_change) input.before_remote_change(u.path);
    const std::string_view remote = bytes_of(f);
    if (f.same) {
      done(f);
      continue;
    }
    if (std::string folder = vault::parent_of(f.target); seen.insert(folder).second) folders.push_back(std::move(folder));
    if (input.before_remote_write) input.before_remote_write(u.path);
    const uint64_t entry = input.ledger ? vault::watcher::ExpectedMutationLedger(*input.ledger)
                                              .record(vault::watcher::MutationKind::Write, u.path, std::nullopt, false)
                                        : 0;
    auto cancel = [&] {
      if (input.ledger && entry != 0) vault::watcher::ExpectedMutationLedger(*input.ledger).cancel(entry);
    };
    const std::string temporary = std::exchange(f.temporary, std::string());
    if (!f.decided) {
      if (auto r = vault::rename_noreplace(temporary, f.target); !r) {
        cancel();
        if (r.error() != std::errc::file_exists) {
          ::unlink(temporary.c_str());
          return failed(f, r.error().message());
        }
        // Created meanwhile: weighed as a local file, never replaced unseen.
        ::unlink(temporary.c_str());
        if (auto w = weigh_window_file(pipeline, input, local, f, c, remote); !w) return w;
        continue;
      }
      if (auto n = notify(f); !n) return n;
      done(f);
      continue;
    }
    auto held = vault::exchange_staged(temporary, f.target);
    if (!held) {
      cancel();
      // Not exchanged (the file system cannot, or the file went): weighed on its own.
      if (vault::is_exchange_unsupported(held.error()) || held.error() == std::errc::no_such_file_or_directory) {
        if (auto w = weigh_window_file(pipeline, input, local, f, c, remote); !w) return w;
        continue;
      }
      return failed(f, held.error().message());
    }
    exchanged.push_back(k);
    if (!checkers.threads.empty() && to_check.send(ToCheck{k, *held})) continue;
    settle(k, *held);
  }
  checkers.join();
  using Step = vault::ReplaceFailure::Step;
  for (size_t k : exchanged) {
    WindowFile& f = window.files[k];
    const Settled& replaced = *settled[k];
    if (!replaced && replaced.error().step == Step::PutBack)
      return std::unexpected(SyncError::storage(fmt::format("failed to put back local file {} (its bytes are in {}): {}",
                                                            f.target, replaced.error().held,
                                                            replaced.error().code.message())));
    if (auto n = notify(f); !n) return n;
    if (!replaced)
      return std::unexpected(SyncError::storage(
          fmt::format("failed to read local merge file {}: {}", f.target, replaced.error().code.message())));
    if (replaced->kept) {
      // A save landed since the decision and is in place again: weighed on its own against it.
      if (auto w = weigh_window_file(pipeline, input, local, f, window.commits[f.commit], bytes_of(f)); !w) return w;
      continue;
    }
    done(f);
  }
  // The new names are durable once their folders are: before anything is recorded.
  const std::vector<std::error_code> folder_errors = flush_folders(folders, kBatchWriteThreads);
  for (size_t k = 0; k < folders.size(); ++k)
    if (folder_errors[k])
      return std::unexpected(SyncError::storage(
          fmt::format("failed to apply remote file {}: {}", folders[k], folder_errors[k].message())));
  window.files.clear();
  window.paths.clear();

  for (auto& c : window.commits)
    if (input.before_commit_recorded) input.before_commit_recorded(c.commit->header.commit_id);
  // The touched files as they are now (a save may have landed since), then every record in one
  // transaction, commit after commit as each would be recorded on its own.
  std::vector<PulledFileRow> rows;
  try {
    TouchedMap touched;
    for (auto& c : window.commits) touched.merge(c.touched);
    rows = touched_rows(input.root, touched);
  } catch (const std::exception& e) {  // out of memory
    return std::unexpected(SyncError::storage(fmt::format("failed to read sync files: {}", e.what())));
  }
  SyncWriteTxn txn(input.db);
  if (auto r = txn.begin(); !r) return r;
  if (auto r = record_pulled_files(input.db, rows, input.now_ms); !r) return r;
  if (auto r = record_window_tree(input, tree, window); !r) return r;
  {
    // Commit after commit as each would be recorded on its own: its files marked, then the commit.
    std::vector<CommitWrittenFiles> marks;
    marks.reserve(window.commits.size());
    for (const auto& c : window.commits) marks.push_back({c.commit->header.commit_id, c.synced});
    if (auto r = mark_files_synced_as_written(input.db, marks); !r) return r;
  }
  {
    std::vector<const DecryptedCommit*> commits;
    commits.reserve(window.commits.size());
    for (const auto& c : window.commits) commits.push_back(c.commit.get());
    if (auto r = record_applied_commits(input, commits); !r) return r;
  }
  if (auto r = txn.commit(); !r) return r;
  WindowCommit& last = window.commits.back();
  if (last.text)
    keep_tree_text(input.db, last.commit->header.commit_id, last.identity.tree_id, input.now_ms, std::move(last.text));
  for (auto& c : window.commits) {
    result.applied_commit_ids.push_back(c.commit->header.commit_id);
    keep_opened_packs(*input.pack_cache, *c.commit);
    free_later(std::move(c.identity), std::move(c.text));
  }
  window.clear();
  return {};
}

}  // namespace

SyncResult<PullRemoteChangesResult> SyncPullPipeline::pull_remote_changes(const PullRemoteChangesInput& given) const {
  PullRemoteChangesInput input = given;
  if (!input.pack_cache) input.pack_cache = std::make_shared<PackCache>();
  if (trimmed(input.vault_id).empty()) return std::unexpected(required("vault_id"));
  if (trimmed(input.workspace_id).empty()) return std::unexpected(required("workspace_id"));
  if (trimmed(input.device_id).empty()) return std::unexpected(required("device_id"));
  auto head = commits_->get_head(input.workspace_id);
  if (!head) return std::unexpected(head.error());
  PullRemoteChangesResult result;
  result.head_commit_id = head->current_head_commit_id;
  if (head->current_head_commit_id.empty()) {
    if (auto r = write_pull_vault_record(input, *head); !r) return std::unexpected(r.error());
    return result;
  }
  // The listing and the first commit are checked before anything is written: a listing or a
  // first commit that is refused changes nothing.
  auto stored = get_vault(input.db, input.vault_id);
  if (!stored) return std::unexpected(stored.error());
  const SyncVaultRecord row = pull_vault_record(input, *head, *stored);
  const std::string local_head = row.local_head_commit_id.value_or("");
  // The service's head is the commit this vault was last brought in step with: nothing to list.
  if (local_head == head->current_head_commit_id) {
    if (auto r = write_pull_vault_record(input, *head); !r) return std::unexpected(r.error());
    return result;
  }
  // Listed after the last commit of the vault's history whose place on the service is known here,
  // so a run reads what is new rather than the whole history (all of it without a local head).
  ListingCursor cursor;
  if (!local_head.empty()) {
    auto found = listing_cursor(input.db, local_head);
    if (!found) return std::unexpected(found.error());
    cursor = *found;
  }
  auto all = list_all_commits(input.workspace_id, cursor.after_server_seq);
  if (!all) return std::unexpected(all.error());
  auto replay = select_replay_commits(row, *head, *all, cursor.at_commit);
  if (!replay) return std::unexpected(replay.error());
  // Commits of this device listed up to its local head: their places, recorded with the writes.
  std::vector<std::pair<std::string_view, int64_t>> seen_places;
  {
    auto recorded = list_recorded_commit_ids(input.db);
    if (!recorded) return std::unexpected(recorded.error());
    if (auto r = check_replay_history(*all, *replay, local_head, *recorded); !r) return std::unexpected(r.error());
    const size_t before_replay = all->size() - replay->commits.size();
    for (size_t i = 0; i < before_replay; ++i)
      if (recorded->contains((*all)[i].commit_id)) seen_places.emplace_back((*all)[i].commit_id, (*all)[i].server_seq);
  }
  if (replay->commits.empty()) {
    if (auto r = write_pull_vault_record(input, *head); !r) return std::unexpected(r.error());
    return result;
  }
  // The listing may go on past the head the service gave a moment before (a commit published in
  // between): the replay takes it, and the vault ends at its last commit.
  result.head_commit_id = replay->commits.back().commit_id;
  // The commits' bodies, and the packs their listing names when they make one group, are fetched
  // ahead of their turn while the commits before them are applied.
  struct AheadScope {
    const SyncPullPipeline& pipeline;
    ~AheadScope() { pipeline.ahead_.reset(); }
  } ahead_scope{*this};
  {
    std::vector<std::vector<std::string>> groups;
    groups.reserve(replay->commits.size());
    for (const auto& c : replay->commits) {
      auto& g = groups.emplace_back();
      g.push_back(c.body_object_id);
      if (open_up_front_bytes_ > 0 && c.referenced_object_ids.size() <= kPackDownloadGroup)
        g.insert(g.end(), c.referenced_object_ids.begin(), c.referenced_object_ids.end());
    }
    ahead_ = std::make_shared<DownloadAhead>(transfers_, input.workspace_id, input.device_id, groups);
  }

  // The vault is read while the start tree is loaded and the first commit fetched and checked
  // (none of which reads the files' rows or writes anything); the row and the scan's rows are
  // written after those checks, before the dirty rows are read and before anything reaches the
  // vault. The failures keep their order: scan, tree, commit, its check, then the writes.
  PullLocalState local;
  // Files unchanged since their rows were written are not read again; the vault is walked while
  // the rows are listed. The run's scan ahead serves instead while its rows are still current.
  ScanAheadOfRows own;
  if (!input.scanned_ahead || !*input.scanned_ahead) {
    own = ScanAheadOfRows(input.root, ScanMode::HashOnly, scan_start_marker(input.db));
    auto known = known_files(input.db);
    if (!known) return std::unexpected(known.error());
    own.give_rows(*known);
  }
  auto start = initial_or_rematerialized_tree_entries(*this, input, row, *all, cursor.after_server_seq);
  // The kept text of the tree each commit builds on; none makes its text whole.
  auto text_of = [&](std::string_view commit_id) -> SharedTreeText {
    if (commit_id.empty()) return nullptr;
    auto text = kept_tree_text(input.db, commit_id);
    return text ? *text : nullptr;
  };
  std::optional<SyncResult<DecryptedCommit>> commit;
  std::optional<SyncResult<PreviewTree>> checked;
  std::unique_ptr<PacksAhead> packs_ahead;  // of `commit`, gone before it
  if (start) {
    commit = open_commit(replay->commits.front(), input.workspace_id, input.device_id, input.workspace_key,
                         open_up_front_bytes_);
    if (*commit) {
      packs_ahead = packs_ahead_of(*this, input, **commit);
      StartTree& made = **start;
      checked.emplace(preview_tree_identity(
          input, made.size(),
          [&made]() -> SyncResult<const WorkingTree*> {
            auto& t = made.tree();
            if (!t) return std::unexpected(t.error());
            return &*t;
          },
          **commit, text_of(local_head), local_head));
    }
  }
  auto files = own ? std::move(own).take() : take_current(*input.scanned_ahead, input.db, input.root);
  if (!files) return std::unexpected(files.error());
  if (!start) return std::unexpected(start.error());
  if (!*commit) return std::unexpected(commit->error());
  if (!*checked) return std::unexpected(checked->error());
  if (auto r = write_pull_vault_record(input, *head); !r) return std::unexpected(r.error());
  if (auto r = record_server_seqs(input.db, seen_places); !r) return std::unexpected(r.error());
  if (auto r = record_scan_rows(input.db, *files, input.now_ms); !r) return std::unexpected(r.error());
  result.unreadable_files = std::move(files->unreadable);
  local.scanned = scanned_map(std::move(*files));
  auto dirty = list_dirty_files(input.db);
  if (!dirty) return std::unexpected(dirty.error());
  for (auto& r : *dirty) local.dirty.emplace(r.file_id, std::move(r));
  auto& tree = (*start)->tree();
  if (!tree) return std::unexpected(tree.error());

  // Commits the window can take are carried out together (see carry_out_window); one it cannot
  // take is carried out on its own once the window before it is. A failure carries out the window
  // before it first, as commits carried out one by one would have been.
  CommitWindow window;
  auto fail = [&](const SyncError& e) -> SyncResult<PullRemoteChangesResult> {
    if (auto r = carry_out_window(*this, input, local, *tree, window, result); !r) return std::unexpected(r.error());
    return std::unexpected(e);
  };
  for (size_t i = 0; i < replay->commits.size(); ++i) {
    const auto& header = replay->commits[i];
    ahead_->advance(i);
    // The window taken so far is carried out while the next commit's objects are on their way,
    // so that its writes and record go on beside the transfers rather than after the last one.
    if (i > 0 && window.files.size() >= kEarlyWindowFiles && kept_on(KeptPiece::EarlyWindows) &&
        !(ahead_->arrived(header.body_object_id) &&
          std::all_of(header.referenced_object_ids.begin(), header.referenced_object_ids.end(),
                      [&](const std::string& id) { return ahead_->arrived(id); })))
      if (auto r = carry_out_window(*this, input, local, *tree, window, result); !r) return std::unexpected(r.error());
    if (i > 0) {
      checked.reset();
      packs_ahead.reset();
      commit = open_commit(header, input.workspace_id, input.device_id, input.workspace_key, open_up_front_bytes_);
      if (*commit) packs_ahead = packs_ahead_of(*this, input, **commit);
    }
    if (!*commit) return fail(commit->error());
    if (!checked) {
      const std::string& before = replay->commits[i - 1].commit_id;
      checked.emplace(preview_tree_identity(input, *tree, **commit,
                                            window.empty() ? text_of(before) : window.commits.back().text, before));
    }
    if (*checked && window_may_take(input, **commit)) {
      if (!window_has_room(window, **commit))
        if (auto r = carry_out_window(*this, input, local, *tree, window, result); !r) return std::unexpected(r.error());
      auto taken = std::make_unique<DecryptedCommit>(std::move(**commit));
      if (take_into_window(input, *tree, local, window, taken, **checked, i > 0 ? replay->commits[i - 1].commit_id : local_head)) {
        checked.reset();
        continue;
      }
      **commit = std::move(*taken);
    }
    if (auto r = carry_out_window(*this, input, local, *tree, window, result); !r) return std::unexpected(r.error());
    if (auto r = apply_checked_commit(*this, input, *tree, local, **commit, *checked, packs_ahead.get()); !r)
      return std::unexpected(r.error());
    packs_ahead.reset();
    // Its tree and text are not needed any more; the text it was spliced from may be the last
    // copy of the tree before, which takes a while to free.
    free_later(std::move(*checked));
    checked.reset();
    result.applied_commit_ids.push_back(header.commit_id);
    keep_opened_packs(*input.pack_cache, **commit);
  }
  if (auto r = carry_out_window(*this, input, local, *tree, window, result); !r) return std::unexpected(r.error());
  result.started_from_checkpoint = replay->started_from_checkpoint;
  result.rechecked_writes = local.rechecked_writes;
  // The tree and the local state of a large vault take a while to free; the run goes on meanwhile.
  free_later(std::move(*tree), std::move(local));
  return result;
}

}  // namespace tavo::sync

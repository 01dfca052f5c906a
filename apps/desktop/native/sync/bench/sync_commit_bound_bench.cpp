// Peak memory of pulling one commit that names many packs, each a few kilobytes on the wire and
// one note of 200 MiB of zeros when opened (published with the workspace key to the loopback
// stand-in). Such a commit is applied as its packs arrive; a child process pulls each commit into
// an empty vault, so that its peak resident memory is its own. The figures for 4, 8 and 16 packs
// are printed beside the bound on what a commit applied that way holds. With
// TAVO_BENCH_BOUND_LOCAL set, notes of the same names are in the vault already (merged, not new).
#include <fmt/core.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_fixture.hpp"
#include "bench_support.hpp"
#include "standin/standin.hpp"
#include "sync/format/commit_body.hpp"
#include "sync/engine/pull.hpp"
#include "sync/base/types.hpp"

using namespace tavo::sync::bench;
using namespace tavo::sync;
using client::SyncObjectKind;
namespace fs = std::filesystem;

namespace {

constexpr size_t kPackZeros = 200u << 20;
// What a commit applied as its packs arrive holds at most: the packs in flight, each archive opened
// within kMaxPackArchiveBytes (the texts staged between packs lie in them or on disk).
constexpr uint64_t kStreamedHeldBound = uint64_t{kPackDownloadGroup} * kMaxPackArchiveBytes;

std::shared_ptr<ObjectTransferQueue> make_queue(std::shared_ptr<client::ConnectSyncClient> c) {
  return std::make_shared<ObjectTransferQueue>(
      *ObjectTransferQueue::create(c, std::make_shared<PresignedObjectTransferHttp>(), {}));
}

// Publishes one incremental commit naming `packs` packs of zeros; answers its id.
std::optional<std::string> publish_zero_packs(PipelineFixture& fx, const std::string& ws, const std::string& dev,
                                              size_t packs, const std::string& head) {
  auto& client = fx.client;
  auto queue = make_queue(client);
  std::vector<client::ObjectReservationInput> res = {{"body", SyncObjectKind::SYNC_OBJECT_KIND_COMMIT_BODY}};
  for (size_t i = 0; i < packs; ++i) res.push_back({fmt::format("p{}", i), SyncObjectKind::SYNC_OBJECT_KIND_CONTENT_PACK});
  auto ids = client->reserve_object_ids(ws, dev, res);
  if (!ids) return std::nullopt;
  const std::string commit_id = fmt::format("commit_zeros_{}", packs);
  CommitBody body;
  body.commit_id = commit_id;
  body.commit_kind = "incremental";
  if (!head.empty()) body.parent_commit_ids = {head};
  std::vector<ReservedEncryptedUploadObject> uploads;
  client::PublishCommitInput in;
  WorkingTree tree;
  for (size_t i = 0; i < packs; ++i) {
    const std::string id = (*ids)[1 + i].object_id;
    body.packs.push_back({fmt::format("p{}", i), id, "content_pack", i, 1});
    const std::string zeros(kPackZeros, '\0');
    const std::string path = fmt::format("zeros/{:02}.md", i);
    const std::string hash = blake3_hex(zeros);
    body.changes.push_back(CommitBodyUpsert{file_id_for_normalized_path(path), path, path, hash,
                                            static_cast<int64_t>(kPackZeros), {id, "zeros"}});
    tree[file_id_for_normalized_path(path)] = {commit_id, file_id_for_normalized_path(path), path, hash, id, "zeros",
                                               "markdown"};
    auto pack = encrypt_pack(fx.key, ws, id, "content_pack", commit_id, {{"zeros", zeros, hash}});
    if (!pack) return std::nullopt;
    uploads.push_back({id, pack->ciphertext, SyncObjectKind::SYNC_OBJECT_KIND_CONTENT_PACK});
    in.referenced_object_ids.push_back(id);
  }
  body.tree_id = remote_tree_identity(tree).tree_id;
  const std::string body_id = (*ids)[0].object_id;
  auto sealed = encrypt_commit_body(derive_subkey(fx.key, "tavo-sync-commit-body-v1", ws),
                                    CommitBodyAad::make(ws, commit_id, "incremental", body.parent_commit_ids, dev, 1,
                                                        body_id),
                                    write_commit_body(body));
  if (!sealed) return std::nullopt;
  auto [sha, size] = encrypted_blob_metadata(*sealed);
  uploads.push_back({body_id, *sealed, SyncObjectKind::SYNC_OBJECT_KIND_COMMIT_BODY});
  if (!queue->upload_reserved_objects(ws, dev, "attempt-" + commit_id, std::move(uploads))) return std::nullopt;
  in.workspace_id = ws;
  in.commit_id = commit_id;
  in.commit_kind = client::SyncCommitKind::SYNC_COMMIT_KIND_INCREMENTAL;
  in.expected_head_commit_id = head;
  in.parent_commit_ids = body.parent_commit_ids;
  in.author_device_id = dev;
  in.device_seq = 1;
  in.body_object_id = body_id;
  in.body_ciphertext_sha256 = sha;
  in.body_size_bytes = static_cast<int64_t>(size);
  in.signature = client::Bytes(64, 1);
  if (!client->publish_commit(in)) return std::nullopt;
  return commit_id;
}

// The peak resident memory of this process image (not what the forking parent held).
long vm_hwm_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6) / 1024;
  return peak_rss_mib();
}

// The child: pulls the workspace into an empty vault under `dest` and prints its peak memory and
// the outcome.
int pull_child(const std::string& ws, const std::string& key_hex, const fs::path& dest) {
  std::string raw(32, '\0');
  for (size_t i = 0; i < 32; ++i) raw[i] = static_cast<char>(std::stoi(key_hex.substr(2 * i, 2), nullptr, 16));
  auto client = std::make_shared<client::ConnectSyncClient>(std::string("Bearer tok-bench"));
  SyncPullPipeline pipeline(client, make_queue(client));
  fs::create_directories(dest / "vault");
  if (std::getenv("TAVO_BENCH_BOUND_LOCAL"))  // notes of these names already here: merged, not new
    for (size_t i = 0; i < 16; ++i) {
      fs::create_directories(dest / "vault" / "zeros");
      std::ofstream(dest / "vault" / fmt::format("zeros/{:02}.md", i)) << "local\n";
    }
  auto db = open_sync_db(dest / "sync.sqlite");
  if (!db) return 1;
  PullRemoteChangesInput input{.db = *db, .vault_id = "bench-bound", .root = dest / "vault", .workspace_id = ws,
                               .device_id = "dev-pull", .workspace_key = *Key32::from(raw), .ledger = std::nullopt,
                               .search = nullptr, .now_ms = 1, .before_remote_change = {}};
  auto r = pipeline.pull_remote_changes(input);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest / "vault"))
    files += e.is_regular_file() && e.file_size() == kPackZeros;
  fmt::print("{} {}\n", vm_hwm_mib(),
             r ? fmt::format("{} notes of {} MiB written", files, kPackZeros >> 20) : r.error().message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ensure_crypto();
  if (argc == 5 && std::strcmp(argv[1], "--pull") == 0) return pull_child(argv[2], argv[3], argv[4]);
  PipelineFixture fx;
  if (!fx.ready()) return 1;
  fmt::print("streamed_commit_bound: {} MiB (packs in flight and what is staged between them, {} packs of at most "
             "{} MiB opened)\n",
             kStreamedHeldBound >> 20, kPackDownloadGroup, kMaxPackArchiveBytes >> 20);
  for (size_t packs : {4u, 8u, 16u}) {
    auto ws = fx.new_workspace();
    if (!ws) return 1;
    auto id = publish_zero_packs(fx, ws->workspace_id, ws->device_id, packs, "");
    if (!id) {
      fmt::print(stderr, "publish failed\n");
      return 1;
    }
    const std::string key_hex = to_hex(std::span<const uint8_t>(fx.key.data(), fx.key.size()));
    const fs::path dest = make_temp("bound", "pull");
    const std::string line = run_self(argv[0], {"--pull", ws->workspace_id, key_hex, dest.string()});
    fs::remove_all(dest);
    const auto space = line.find(' ');
    fmt::print("commit_of_{}_zero_packs_pull_peak_rss: {} MiB (bound {} MiB over the process's own; {})\n", packs,
               line.substr(0, space), kStreamedHeldBound >> 20,
               space == std::string::npos ? "child failed" : line.substr(space + 1));
  }
  fx.standin.stop();
  return 0;
}

// Peak memory of opening one commit that names many packs, each a few kilobytes on the wire and
// 200 MiB of zeros when opened (published with the workspace key to the loopback stand-in).
// A child process opens each commit, so that its peak resident memory is its own; the figures
// for 2, 4 and 8 packs are printed beside the per-commit bound.
#include <fmt/core.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_fixture.hpp"
#include "bench_support.hpp"
#include "standin/standin.hpp"
#include "sync/commit_body.hpp"
#include "sync/pull.hpp"

using namespace tavo::sync::bench;
using namespace tavo::sync;
using client::SyncObjectKind;

namespace {

constexpr size_t kPackZeros = 200u << 20;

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
  for (size_t i = 0; i < packs; ++i) {
    const std::string id = (*ids)[1 + i].object_id;
    body.packs.push_back({fmt::format("p{}", i), id, "content_pack", i, 1});
    auto pack = encrypt_pack(fx.key, ws, id, "content_pack", commit_id, {{"zeros", std::string(kPackZeros, '\0'), ""}});
    if (!pack) return std::nullopt;
    uploads.push_back({id, pack->ciphertext, SyncObjectKind::SYNC_OBJECT_KIND_CONTENT_PACK});
    in.referenced_object_ids.push_back(id);
  }
  body.tree_id = remote_tree_identity({}).tree_id;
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

// The child: opens the listed commit with this id and prints its outcome and peak memory.
int open_child(const std::string& ws, const std::string& key_hex, const std::string& commit_id) {
  std::string raw(32, '\0');
  for (size_t i = 0; i < 32; ++i) raw[i] = static_cast<char>(std::stoi(key_hex.substr(2 * i, 2), nullptr, 16));
  auto client = std::make_shared<client::ConnectSyncClient>(std::string("Bearer tok-bench"));
  SyncPullPipeline pipeline(client, make_queue(client));
  auto all = pipeline.list_all_commits(ws);
  if (!all) return 1;
  for (const auto& h : *all) {
    if (h.commit_id != commit_id) continue;
    auto opened = pipeline.decrypt_commit(h, ws, "dev-open", *Key32::from(raw));
    fmt::print("{} {}\n", peak_rss_mib(), opened ? std::string("opened") : opened.error().message());
    return 0;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ensure_crypto();
  if (argc == 5 && std::strcmp(argv[1], "--open") == 0) return open_child(argv[2], argv[3], argv[4]);
  PipelineFixture fx;
  if (!fx.ready()) return 1;
  fmt::print("commit_open_bound: {} MiB\n", kMaxCommitOpenBytes >> 20);
  for (size_t packs : {2u, 4u, 8u}) {
    auto ws = fx.new_workspace();
    if (!ws) return 1;
    auto id = publish_zero_packs(fx, ws->workspace_id, ws->device_id, packs, "");
    if (!id) {
      fmt::print(stderr, "publish failed\n");
      return 1;
    }
    const std::string key_hex = to_hex(std::span<const uint8_t>(fx.key.data(), fx.key.size()));
    const std::string line = run_self(argv[0], {"--open", ws->workspace_id, key_hex, *id});
    fmt::print("commit_of_{}_zero_packs_peak_rss: {} MiB ({})\n", packs, line.substr(0, line.find(' ')),
               line.find(' ') == std::string::npos ? "child failed" : line.substr(line.find(' ') + 1));
  }
  fx.standin.stop();
  return 0;
}

// Checkpoint push of a vault of corpus notes (1 GiB, or TAVO_BENCH_PUSH_MIB mebibytes) to the
// loopback stand-in, beside bare zstd + XChaCha20-Poly1305 over the same bytes, one piece per pack
// in the pack's order (and, for comparison, in path order), with the push's peak resident memory
// and its stages on their own (the upload beside the CPU time the stand-in spent on it, which
// shows when the stand-in is the limit).
#include <fmt/core.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "standin/standin.hpp"
#include "sync/push.hpp"
#include "sync/packer.hpp"
#include "sync/planner.hpp"
#include "sync/scanner.hpp"
#include "testing/corpus.hpp"
#include "bench_fixture.hpp"
#include "bench_support.hpp"

using namespace tavo::sync::bench;
using namespace tavo::sync;
namespace fs = std::filesystem;

namespace {

// CPU seconds used so far by this process's child processes that are still running (the
// stand-in's node process), from /proc.
double children_cpu_s() {
  double total = 0;
  const long tick = ::sysconf(_SC_CLK_TCK);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream in(e.path() / "stat");
    std::string text{std::istreambuf_iterator<char>(in), {}};
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::string skip;
    for (int i = 0; i < 9; ++i) rest >> skip;  // pgrp .. cmajflt
    unsigned long long utime = 0, stime = 0;
    rest >> utime >> stime;
    total += static_cast<double>(utime + stime) / static_cast<double>(tick);
  }
  return total;
}

}  // namespace

int main() {
  ensure_crypto();
  int64_t mib = 1024;
  if (const char* v = std::getenv("TAVO_BENCH_PUSH_MIB")) mib = std::max<int64_t>(1, std::atoll(v));
  const uint64_t target = static_cast<uint64_t>(mib) << 20;

  fs::path dir = fs::temp_directory_path() / fmt::format("tavo-push-bench-{}", ::getpid());
  fs::path vault = dir / "vault";
  fs::remove_all(dir);
  // The generated vault goes on every way out, a failed push included.
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_dir{dir};
  write_corpus_vault(vault, target);
  const long rss_before = peak_rss_mib();

  PipelineFixture fx;
  if (!fx.ready()) return 1;
  auto& [standin, client, key, signing] = fx;

  // Each run pushes the vault as a checkpoint into a fresh workspace with a fresh database.
  std::vector<double> runs;
  size_t objects = 0;
  for (int run = 0; run < 3; ++run) {
    // Each run starts with nothing left to write back: not the generated vault, not the last
    // run's database.
    ::sync();
    auto ws = fx.new_workspace();
    if (!ws) return 1;
    fs::path db_file = dir / fmt::format("sync-{}.sqlite", run);
    auto db = *open_sync_db(db_file);
    auto queue = *ObjectTransferQueue::create(client, std::make_shared<PresignedObjectTransferHttp>(), {});
    SyncPushPipeline pipeline{client, client, kMaxPackPlaintextBytes, std::move(queue)};
    PushLocalChangesInput input{db, "bench-vault", vault, ws->workspace_id, ws->device_id, key, signing, 1};
    auto t0 = Clock::now();
    auto pushed = push_local_changes(pipeline, input);
    runs.push_back(seconds_since(t0));
    if (!pushed || !pushed->published) {
      fmt::print(stderr, "push failed: {}\n", pushed ? "nothing published" : pushed.error().message());
      return 1;
    }
    objects = pushed->uploaded_object_ids.size();
  }
  std::sort(runs.begin(), runs.end());
  const double push_s = runs[runs.size() / 2];
  const long rss_push = peak_rss_mib();

  // Stages on their own, for reading the figure below: the sealing as the push does it, and the
  // upload of its objects to the stand-in (a node process that hashes every body twice).
  double scan_s = 0, apply_s = 0, seal_s = 0, upload_s = 0, standin_cpu_s = 0;
  uint64_t sealed_bytes = 0;
  {
    auto t = Clock::now();
    auto scanned = *scan_vault(vault);
    scan_s = seconds_since(t);
    auto scratch = *open_sync_db(dir / "scratch.sqlite");
    std::vector<SyncFileInput> inputs;
    for (const auto& f : scanned) inputs.push_back(f.file_input());
    t = Clock::now();
    (void)apply_scan(scratch, inputs, 1);
    apply_s = seconds_since(t);
    auto plan = *plan_checkpoint(scanned, kMaxPackPlaintextBytes);
    std::vector<ScannedFile>().swap(scanned);
    const auto made = fx.new_workspace();
    if (!made) return 1;
    const auto& ws = *made;
    auto queue = *ObjectTransferQueue::create(client, std::make_shared<PresignedObjectTransferHttp>(), {});
    SyncPushPipeline pipeline{client, client, kMaxPackPlaintextBytes, std::move(queue)};
    auto reserved = *reserve_commit_objects(pipeline, ws.workspace_id, ws.device_id, plan);
    t = Clock::now();
    auto objects = *encrypted_uploads(key, ws.workspace_id, "commit_stage", "checkpoint", {}, ws.device_id, 1,
                                      reserved, plan, CommitBody{});
    seal_s = seconds_since(t);
    for (const auto& o : objects) sealed_bytes += o.ciphertext.size();
    const double standin_cpu0 = children_cpu_s();
    t = Clock::now();
    auto uploaded = pipeline.queue.upload_reserved_objects(ws.workspace_id, ws.device_id, "upload_stage", std::move(objects));
    upload_s = seconds_since(t);
    standin_cpu_s = children_cpu_s() - standin_cpu0;
    if (!uploaded) fmt::print(stderr, "stage upload failed: {}\n", uploaded.error().message());
  }

  // The same bytes through bare zstd and XChaCha20-Poly1305, one piece per pack: each pack's
  // notes joined in the order the pack holds them (by entry id). The same notes joined in path
  // order are measured too: the generated notes of one folder repeat each other's text, so zstd
  // runs several times faster on that order than on the packs' own.
  auto files = *scan_vault(vault, ScanMode::HashOnly);
  auto shards = *checkpoint_shards(files, kMaxPackPlaintextBytes);
  std::unordered_map<std::string_view, const ScannedFile*> by_path;
  for (const auto& f : files) by_path.emplace(f.normalized_path, &f);
  auto read_note = [&](const ScannedFile& f) {
    std::ifstream in(vault / f.path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  uint64_t bytes = 0;
  std::string out, nonce(24, '\0');
  auto seal_piece = [&](const std::string& piece) {
    auto t = Clock::now();
    out.resize(ZSTD_compressBound(piece.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), piece.data(), piece.size(), 0));
    randombytes_buf(nonce.data(), nonce.size());
    (void)aead_encrypt(key, nonce, "aad", out);
    return seconds_since(t);
  };
  double bare_s = 0, bare_path_s = 0;
  for (auto& shard : shards) {
    std::sort(shard.entries.begin(), shard.entries.end(),
              [](const auto& a, const auto& b) { return a.entry_id < b.entry_id; });
    std::string by_entry, by_path_order;
    for (const auto& e : shard.entries) by_entry += read_note(*by_path.at(e.normalized_path));
    // The shard's notes in path order are the scan's files in a row.
    std::vector<const ScannedFile*> in_path;
    for (const auto& e : shard.entries) in_path.push_back(by_path.at(e.normalized_path));
    std::sort(in_path.begin(), in_path.end(),
              [](const auto* a, const auto* b) { return a->normalized_path < b->normalized_path; });
    for (const auto* f : in_path) by_path_order += read_note(*f);
    bytes += by_entry.size();
    bare_s += seal_piece(by_entry);
    bare_path_s += seal_piece(by_path_order);
  }

  const double mb = static_cast<double>(bytes) / 1e6;
  fmt::print("checkpoint_push_{}mib: {:.0f} MB/s ({} files, {} objects, median {:.2f} s of 3)\n", mib, mb / push_s,
             files.size(), objects, push_s);
  fmt::print("checkpoint_push_stages: scan {:.2f} s, apply_scan {:.2f} s, sealing {:.2f} s, upload {:.2f} s of {} MB sealed\n",
             scan_s, apply_s, seal_s, upload_s, sealed_bytes / 1000000);
  fmt::print("checkpoint_push_standin_cpu: {:.2f} s of the {:.2f} s upload in the stand-in's own process\n",
             standin_cpu_s, upload_s);
  fmt::print("bare_zstd_xchacha_{}mib: {:.0f} MB/s ({:.2f} s, one thread, each pack's notes in pack order)\n", mib,
             mb / bare_s, bare_s);
  fmt::print("bare_zstd_xchacha_path_order_{}mib: {:.0f} MB/s ({:.2f} s, the same notes in path order)\n", mib,
             mb / bare_path_s, bare_path_s);
  fmt::print("checkpoint_push_ratio: {:.2f}x the bare throughput (goal at least 0.5x); {:.2f}x of the path-order figure\n",
             bare_s / push_s, bare_path_s / push_s);
  fmt::print("checkpoint_push_peak_rss: {} MiB ({} MiB before the push)\n", rss_push, rss_before);
  standin.stop();
  return 0;
}

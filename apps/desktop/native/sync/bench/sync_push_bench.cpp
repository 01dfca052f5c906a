// Checkpoint push of a vault of corpus notes (256 MiB, or TAVO_BENCH_PUSH_MIB mebibytes) to the
// loopback stand-in, beside bare zstd + XChaCha20-Poly1305 over the same files (read from disk,
// one piece per pack in the pack's order) on as many threads as the push packs on, with the
// push's peak resident memory beside its bound (256 MiB and the packs in flight) and its stages on
// their own (the upload beside the CPU time the stand-in spent on it, which shows when the
// stand-in is the limit).
#include <fmt/core.h>
#include <fmt/ranges.h>
#include <malloc.h>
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

#include "common/memory.hpp"
#include "standin/standin.hpp"
#include "sync/engine/push.hpp"
#include "sync/format/packer.hpp"
#include "sync/base/parallel.hpp"
#include "sync/engine/planner.hpp"
#include "sync/scan/scanner.hpp"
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

// The peak resident memory since the last reset_peak_rss (VmHWM), in MiB; the whole process's
// peak where the kernel cannot reset it.
// Memory a previous run freed is handed back first, so that it does not count.
void reset_peak_rss() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}
long peak_rss_since_reset_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6) / 1024;
  return peak_rss_mib();
}

}  // namespace

int main() {
  tavo::keep_freed_memory_for_reuse();  // as the application's processes run
  ensure_crypto();
  int64_t mib = 256;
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
  reset_peak_rss();
  const long rss_before = peak_rss_since_reset_mib();

  PipelineFixture fx;
  if (!fx.ready()) return 1;
  auto& [standin, client, key, signing] = fx;

  // Each run pushes the vault as a checkpoint into a fresh workspace with a fresh database.
  std::vector<double> runs;
  size_t objects = 0;
  std::vector<long> rss_runs;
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
    reset_peak_rss();
    auto t0 = Clock::now();
    auto pushed = push_local_changes(pipeline, input);
    runs.push_back(seconds_since(t0));
    rss_runs.push_back(peak_rss_since_reset_mib());
    if (!pushed || !pushed->published) {
      fmt::print(stderr, "push failed: {}\n", pushed ? "nothing published" : pushed.error().message());
      return 1;
    }
    objects = pushed->uploaded_object_ids.size();
  }
  std::sort(runs.begin(), runs.end());
  const double push_s = runs[runs.size() / 2];
  const long rss_push = *std::max_element(rss_runs.begin(), rss_runs.end());

  auto files = *scan_vault(vault, ScanMode::HashOnly);
  auto shards = *checkpoint_shards(files, kMaxPackPlaintextBytes);
  const size_t threads = push_pack_threads(shards.size());
  // A pack in flight holds at most its plaintext and its compressed or sealed bytes.
  const long bound_mib = 256 + static_cast<long>(threads * 2 * (kMaxPackPlaintextBytes >> 20));
  auto read_note = [&](std::string_view path) {
    std::ifstream in(vault / path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  for (auto& shard : shards)
    std::sort(shard.entries.begin(), shard.entries.end(),
              [](const auto& a, const auto& b) { return a.entry_id < b.entry_id; });

  // Stages on their own, for reading the figure above: the scan and its rows, the packs read,
  // compressed and sealed as the push does it on its threads, and the upload of its objects to the
  // stand-in (a node process that hashes every body twice).
  double scan_s = 0, apply_s = 0, seal_s = 0, upload_s = 0, standin_cpu_s = 0;
  uint64_t sealed_bytes = 0;
  {
    auto t = Clock::now();
    auto scanned = *scan_vault(vault, ScanMode::HashOnly);
    scan_s = seconds_since(t);
    auto scratch = *open_sync_db(dir / "scratch.sqlite");
    std::vector<SyncFileInput> inputs;
    for (const auto& f : scanned) inputs.push_back(f.file_input());
    t = Clock::now();
    (void)apply_scan(scratch, inputs, 1);
    apply_s = seconds_since(t);
    const auto made = fx.new_workspace();
    if (!made) return 1;
    const auto& ws = *made;
    auto queue = *ObjectTransferQueue::create(client, std::make_shared<PresignedObjectTransferHttp>(), {});
    SyncPushPipeline pipeline{client, client, kMaxPackPlaintextBytes, std::move(queue)};
    SyncPlan wanted;
    for (const auto& shard : shards) wanted.pack_shards.push_back({shard.id, shard.pack_kind, {}, shard.shard_index, 0});
    auto reserved = *reserve_commit_objects(pipeline, ws.workspace_id, ws.device_id, wanted);
    std::vector<ReservedEncryptedUploadObject> sealed(shards.size());
    t = Clock::now();
    parallel_for(shards.size(), threads, [&](size_t i) {
      std::vector<PackEntryInput> entries;
      for (const auto& e : shards[i].entries) entries.push_back({e.entry_id, read_note(e.path), e.plaintext_hash});
      const std::string& id = reserved.pack_objects.at(shards[i].id);
      auto compressed = *compress_pack_entries(id, std::move(entries));
      auto pack = *seal_compressed_pack(key, ws.workspace_id, id, "checkpoint_pack", "commit_stage", compressed);
      sealed[i] = {id, std::move(pack.ciphertext), client::SyncObjectKind::SYNC_OBJECT_KIND_CHECKPOINT_PACK,
                   std::move(pack.ciphertext_sha256)};
    });
    seal_s = seconds_since(t);
    for (const auto& o : sealed) sealed_bytes += o.ciphertext.size();
    const double standin_cpu0 = children_cpu_s();
    t = Clock::now();
    auto uploaded = pipeline.queue.upload_reserved_objects(ws.workspace_id, ws.device_id, "upload_stage", std::move(sealed));
    upload_s = seconds_since(t);
    standin_cpu_s = children_cpu_s() - standin_cpu0;
    if (!uploaded) fmt::print(stderr, "stage upload failed: {}\n", uploaded.error().message());
  }

  // The same files read and put through bare zstd and XChaCha20-Poly1305, one piece per pack:
  // each pack's notes joined in the order the pack holds them (by entry id); on the push's threads
  // and on one.
  uint64_t bytes = 0;
  for (const auto& f : files) bytes += static_cast<uint64_t>(f.size_bytes);
  auto seal_piece = [&](const std::string& piece) {
    std::string out(ZSTD_compressBound(piece.size()), '\0'), nonce(24, '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), piece.data(), piece.size(), 0));
    randombytes_buf(nonce.data(), nonce.size());
    return aead_encrypt(key, nonce, "aad", out).has_value();
  };
  auto bare_pack = [&](size_t i) {
    std::string piece;
    for (const auto& e : shards[i].entries) piece += read_note(e.path);
    (void)seal_piece(piece);
  };
  auto t = Clock::now();
  parallel_for(shards.size(), threads, bare_pack);
  const double bare_s = seconds_since(t);
  t = Clock::now();
  for (size_t i = 0; i < shards.size(); ++i) bare_pack(i);
  const double bare_one_s = seconds_since(t);

  const double mb = static_cast<double>(bytes) / 1e6;
  fmt::print("checkpoint_push_{}mib: {:.0f} MB/s ({} files, {} objects, median {:.2f} s of 3)\n", mib, mb / push_s,
             files.size(), objects, push_s);
  fmt::print("checkpoint_push_stages: scan {:.2f} s, rows {:.2f} s, read+compress+seal on {} threads {:.2f} s, "
             "upload {:.2f} s of {} MB sealed\n",
             scan_s, apply_s, threads, seal_s, upload_s, sealed_bytes / 1000000);
  fmt::print("checkpoint_push_standin_cpu: {:.2f} s of the {:.2f} s upload in the stand-in's own process\n",
             standin_cpu_s, upload_s);
  fmt::print("bare_read_zstd_xchacha_{}mib: {:.0f} MB/s ({:.2f} s on {} threads, each pack's notes in pack order); "
             "{:.2f} s on one thread\n",
             mib, mb / bare_s, bare_s, threads, bare_one_s);
  fmt::print("checkpoint_push_ratio: {:.2f}x the bare time on {} threads (goal at most 2x); {:.2f}x the one-thread "
             "bare time\n",
             push_s / bare_s, threads, push_s / bare_one_s);
  fmt::print("checkpoint_push_peak_rss: {} MiB, bound {} MiB (256 MiB and {} packs in flight of at most {} MiB); "
             "runs {} MiB; {} MiB held before them\n",
             rss_push, bound_mib, threads, 2 * (kMaxPackPlaintextBytes >> 20), fmt::join(rss_runs, ", "), rss_before);
  standin.stop();
  return 0;
}

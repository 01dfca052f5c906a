// Checkpoint push of a vault of corpus notes (256 MiB, or TAVO_BENCH_PUSH_MIB mebibytes) to the
// loopback stand-in, beside its anchor: the same files read with read(2), each hashed once with
// BLAKE3 (the hash every entry carries), put through the push's zstd level and XChaCha20-Poly1305,
// one frame per pack in the pack's order, and each sealed pack's SHA-256 (the digest its upload
// carries), on as many threads as the push packs on. With the push's own stages as it ran them, the CPU time the
// stand-in spent meanwhile (which shows when the stand-in is the limit), and the push's peak
// resident memory beside its bound (256 MiB and the packs in flight).
#include <fmt/core.h>
#include <fmt/ranges.h>
#include <malloc.h>
#include <sodium.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/memory.hpp"
#include "standin/standin.hpp"
#include "sync/engine/push.hpp"
#include "sync/format/packer.hpp"
#include "sync/base/parallel.hpp"
#include "sync/base/types.hpp"
#include "sync/keys/crypto.hpp"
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

// CPU seconds this process has used so far, on all its threads.
double process_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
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
  struct Run {
    double seconds = 0, cpu_s = 0, standin_cpu_s = 0;
    long peak_mib = 0;
    PushStageTimes stages;
  };
  std::vector<Run> runs;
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
    reset_peak_rss();
    const double standin_cpu0 = children_cpu_s(), cpu0 = process_cpu_s();
    auto t0 = Clock::now();
    auto pushed = push_local_changes(pipeline, input);
    Run r{seconds_since(t0), process_cpu_s() - cpu0, children_cpu_s() - standin_cpu0, peak_rss_since_reset_mib(), {}};
    if (!pushed || !pushed->published) {
      fmt::print(stderr, "push failed: {}\n", pushed ? "nothing published" : pushed.error().message());
      return 1;
    }
    r.stages = pushed->stages;
    runs.push_back(r);
    objects = pushed->uploaded_object_ids.size();
  }
  std::vector<long> rss_runs;
  for (const auto& r : runs) rss_runs.push_back(r.peak_mib);
  const long rss_push = *std::max_element(rss_runs.begin(), rss_runs.end());
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  const Run& median = runs[runs.size() / 2];
  const double push_s = median.seconds;

  auto files = *scan_vault(vault, ScanMode::HashOnly);
  auto shards = *checkpoint_shards(files, kMaxPackPlaintextBytes);
  const size_t threads = push_pack_threads(shards.size());
  // A pack being made holds at most its plaintext and its compressed or sealed bytes; a sealed one
  // handed to the uploads (at most two per upload at once: one uploading, one waiting) its sealed
  // bytes.
  const long pack_mib = static_cast<long>(kMaxPackPlaintextBytes >> 20);
  const long uploads = static_cast<long>(ObjectTransferConfig{}.max_upload_concurrency);
  const long bound_mib = 256 + static_cast<long>(threads) * 2 * pack_mib + 2 * uploads * pack_mib;
  for (auto& shard : shards)
    std::sort(shard.entries.begin(), shard.entries.end(),
              [](const auto& a, const auto& b) { return a.entry_id < b.entry_id; });

  // The anchor: the same files read with read(2) into one buffer per thread that is used again and
  // each hashed once with BLAKE3, one zstd frame per pack at the push's level over each pack's notes
  // in the order the pack holds them (by entry id), sealed with XChaCha20-Poly1305 and the sealed
  // bytes hashed with SHA-256; on the push's threads and on one. The push cannot do less: every
  // entry carries its BLAKE3 and every upload its SHA-256. Nothing of it is allocated per pack
  // beyond the hashes' hex.
  uint64_t bytes = 0;
  for (const auto& f : files) bytes += static_cast<uint64_t>(f.size_bytes);
  struct BareBuffers {
    std::vector<char> plain, packed, sealed;
    ZSTD_CCtx* zstd = ZSTD_createCCtx();
    ~BareBuffers() { ZSTD_freeCCtx(zstd); }
  };
  std::vector<BareBuffers> buffers(threads);
  for (auto& b : buffers) {
    b.plain.resize(static_cast<size_t>(kMaxPackPlaintextBytes));
    b.packed.resize(ZSTD_compressBound(b.plain.size()));
    b.sealed.resize(b.packed.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  }
  bool bare_ok = true;
  auto bare_pack = [&](BareBuffers& b, size_t i) {
    size_t at = 0;
    for (const auto& e : shards[i].entries) {
      const int fd = ::open((vault / e.path).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        bare_ok = false;
        return;
      }
      const size_t from = at;
      for (ssize_t r; at < b.plain.size() && (r = ::read(fd, b.plain.data() + at, b.plain.size() - at)) > 0;)
        at += static_cast<size_t>(r);
      ::close(fd);
      if (blake3_hex({b.plain.data() + from, at - from}) != e.plaintext_hash) bare_ok = false;
    }
    const size_t packed = ZSTD_compressCCtx(b.zstd, b.packed.data(), b.packed.size(), b.plain.data(), at, 0);
    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    randombytes_buf(nonce, sizeof nonce);
    unsigned long long sealed = 0;
    if (ZSTD_isError(packed) ||
        crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(b.sealed.data()), &sealed,
                                                   reinterpret_cast<const unsigned char*>(b.packed.data()), packed,
                                                   reinterpret_cast<const unsigned char*>("aad"), 3, nullptr, nonce,
                                                   key.data()) != 0 ||
        sha256_hex({b.sealed.data(), static_cast<size_t>(sealed)}).size() != 64)
      bare_ok = false;
  };
  // Pack i goes to the thread that takes it next, as in the push.
  auto bare_on = [&](size_t n) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t w = 0; w < n; ++w)
      pool.emplace_back([&, w] {
        for (size_t i; (i = next.fetch_add(1)) < shards.size();) bare_pack(buffers[w], i);
      });
    for (auto& t : pool) t.join();
  };
  std::vector<double> bare_runs, bare_cpu;
  for (int run = 0; run < 3; ++run) {
    auto t = Clock::now();
    const double cpu0 = process_cpu_s();
    bare_on(threads);
    bare_runs.push_back(seconds_since(t));
    bare_cpu.push_back(process_cpu_s() - cpu0);
  }
  std::sort(bare_cpu.begin(), bare_cpu.end());
  std::sort(bare_runs.begin(), bare_runs.end());
  const double bare_s = bare_runs[1];
  auto t = Clock::now();
  bare_on(1);
  const double bare_one_s = seconds_since(t);
  if (!bare_ok) {
    fmt::print(stderr, "the bare read, compress and seal failed\n");
    return 1;
  }

  const double mb = static_cast<double>(bytes) / 1e6;
  fmt::print("checkpoint_push_{}mib: {:.0f} MB/s ({} files, {} objects, median {:.2f} s of 3: {:.2f} s)\n", mib,
             mb / push_s, files.size(), objects, push_s, fmt::join(std::vector{runs[0].seconds, runs[1].seconds,
                                                                                runs[2].seconds}, ", "));
  // The median run's stages as the push ran them: from-to seconds since it began, and the time
  // summed over the threads a stage ran on.
  const PushStageTimes& st = median.stages;
  auto span = [](std::string_view name, const PushStageSpan& s) {
    return fmt::format("{} {:.2f}-{:.2f} s ({:.2f} s busy)", name, s.begin_s, s.end_s, s.busy_s);
  };
  fmt::print("checkpoint_push_stages: {}; {}; {}; {}\n", span("scan+hash", st.scan), span("rows", st.rows),
             span("plan", st.plan), span("reserve", st.reserve));
  fmt::print("checkpoint_push_packing: {}; {}; {}; on {} threads\n", span("read", st.read),
             span("hash+compress", st.compress), span("seal", st.seal), threads);
  fmt::print("checkpoint_push_commit: {}; {}; {}; {}; {}; total {:.2f} s\n", span("tree+id", st.tree),
             span("upload", st.upload), span("tree cache", st.cache), span("publish", st.publish),
             span("record", st.record), st.total_s);
  // What no packing can overlap: the scan, then the way to the commit id (the plan, the reservation,
  // the tree and the id; no pack is sealed or uploaded before it), the uploads, and the record after
  // the publish. The scan's rows are written beside the uploads; the publish waits for them too.
  const double scan_s = st.scan.end_s - st.scan.begin_s, to_id_s = st.tree.end_s - st.scan.end_s,
               record_s = st.record.end_s - st.record.begin_s, chain_s = scan_s + to_id_s + record_s;
  fmt::print("checkpoint_push_chain: scan+hash {:.2f} s, to the commit id {:.2f} s and the record {:.2f} s one after "
             "the other: {:.2f} s, {:.2f}x the bare time; uploads {:.2f} s after the commit id; the scan's rows "
             "{:.2f}-{:.2f} s beside them (the publish waited {:.2f} s for them)\n",
             scan_s, to_id_s, record_s, chain_s, chain_s / bare_s,
             st.upload.end_s - std::max(st.upload.begin_s, st.tree.end_s), st.rows.begin_s, st.rows.end_s,
             std::max(0.0, st.rows.end_s - st.upload.end_s));
  fmt::print("checkpoint_push_cpu: {:.2f} s on all threads ({:.2f}x the bare's {:.2f} s), and {:.2f} s in the "
             "stand-in's own process, during the {:.2f} s push\n",
             median.cpu_s, median.cpu_s / bare_cpu[1], bare_cpu[1], median.standin_cpu_s, push_s);
  fmt::print("bare_read_zstd_xchacha_{}mib: {:.0f} MB/s (median {:.2f} s of 3: {:.2f} s on {} threads; read(2) "
             "into buffers used again, BLAKE3 of each note, one frame per pack in pack order, SHA-256 of each "
             "sealed pack); {:.2f} s on one thread\n",
             mib, mb / bare_s, bare_s, fmt::join(bare_runs, ", "), threads, bare_one_s);
  fmt::print("checkpoint_push_ratio: {:.2f}x the bare time on {} threads (goal at most 2x); {:.2f}x the one-thread "
             "bare time\n",
             push_s / bare_s, threads, push_s / bare_one_s);
  fmt::print("checkpoint_push_peak_rss: {} MiB, bound {} MiB (256 MiB, {} packs being made of at most {} MiB and {} "
             "sealed ones handed to the uploads of at most {} MiB); runs {} MiB; {} MiB held before them\n",
             rss_push, bound_mib, threads, 2 * pack_mib, 2 * uploads, pack_mib, fmt::join(rss_runs, ", "), rss_before);
  standin.stop();
  return 0;
}

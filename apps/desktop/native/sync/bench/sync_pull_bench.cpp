// Pull of a checkpoint into an empty vault: a vault of corpus notes (256 MiB, or
// TAVO_BENCH_PULL_MIB mebibytes) is pushed as a checkpoint to the loopback stand-in, then pulled
// into an empty second vault by a child process (so that its peak resident memory is its own),
// beside a crash-safe batched writer of the same files (temporaries written on 8 threads, one
// file-system flush, renames, one fsync per folder) and bare XChaCha20-Poly1305 opening and zstd
// decompression of the same bytes.
#include <fcntl.h>
#include <fmt/core.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/memory.hpp"
#include "standin/standin.hpp"
#include "sync/engine/pull.hpp"
#include "sync/engine/push.hpp"
#include "sync/scan/scanner.hpp"
#include "testing/corpus.hpp"
#include "bench_fixture.hpp"
#include "bench_support.hpp"

using namespace tavo::sync::bench;
using namespace tavo::sync;
namespace fs = std::filesystem;

namespace {

// The peak resident memory of this process image: unlike getrusage's, it leaves out what the
// forking parent held before the child's exec.
long vm_hwm_mib() {
  // The status file is a list of labelled lines. Without a VmHWM line, or without the file itself,
  // the loop ends and the fallback below answers.
  std::ifstream in("/proc/self/status");
  std::string line;
  // The kernel gives the value in kB, and atol skips the blanks after the six-character label:
  // 262144 kB comes back as 256 MiB.
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6) / 1024;
  return peak_rss_mib();
}

// The child: pulls the workspace into `dest` and prints seconds and peak memory.
int pull_child(const std::string& ws, const std::string& key_hex, const fs::path& dest) {
  std::string raw(32, '\0');
  // Two hex digits make one byte, so "ff" becomes 255. The key must have at least 64 digits; a
  // shorter one makes substr or stoi throw.
  for (size_t i = 0; i < 32; ++i) raw[i] = static_cast<char>(std::stoi(key_hex.substr(2 * i, 2), nullptr, 16));
  auto client = std::make_shared<client::ConnectSyncClient>(std::string("Bearer tok-bench"));
  auto queue = ObjectTransferQueue::create(client, std::make_shared<PresignedObjectTransferHttp>(), {});
  if (!queue) return 1;
  SyncPullPipeline pipeline(client, std::make_shared<ObjectTransferQueue>(std::move(*queue)));
  // The database goes beside the vault folder, not in it, so the comparison of the two vaults at
  // the end doesn't meet it.
  fs::create_directories(dest / "vault");
  auto db = open_sync_db(dest / "sync.sqlite");
  if (!db) return 1;
  PullRemoteChangesInput input{.db = *db, .vault_id = "bench-pull", .root = dest / "vault", .workspace_id = ws,
                               .device_id = "dev-pull", .workspace_key = *Key32::from(raw), .ledger = std::nullopt,
                               .search = nullptr, .now_ms = 1, .before_remote_change = {}};
  const long before = vm_hwm_mib();
  auto t0 = Clock::now();
  auto r = pipeline.pull_remote_changes(input);
  const double s = seconds_since(t0);
  if (!r) {
    fmt::print(stderr, "pull failed: {}\n", r.error().message());
    return 1;
  }
  // The parent parses this line with sscanf, so the order and the number of fields must match
  // there. Errors go to stderr to stay out of it.
  fmt::print("{:.3f} {} {}\n", s, vm_hwm_mib(), before);
  return 0;
}

// The peer: the files written into `dest` as a crash-safe batched writer does, in seconds.
double batched_writer(const fs::path& dest, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(dest);
  auto t0 = Clock::now();
  std::vector<std::string> folders;
  for (const auto& [path, text] : files) {
    std::string folder = (dest / path).parent_path().string();
    // Comparing with just the last folder saves repeated calls for neighbouring files. A folder
    // met again later is listed twice; the sort and unique below drop the repeat, and unique needs
    // the sort because it removes only adjacent equals.
    if (folders.empty() || folders.back() != folder) {
      fs::create_directories(folder);
      folders.push_back(folder);
    }
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  std::atomic<size_t> next{0};
  auto write = [&] {
    // fetch_add gives each index to exactly one thread, so no two threads write the same
    // temporary.
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      const std::string tmp = (dest / (files[i].first + ".tmp")).string();
      // O_EXCL makes a leftover temporary an error, so `dest` has to be fresh for each round.
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      // A short write counts as a failure too: a partial file would make the peer look faster than
      // it is.
      if (fd < 0 || ::write(fd, files[i].second.data(), files[i].second.size()) !=
                        static_cast<ssize_t>(files[i].second.size()))
        std::abort();
      ::close(fd);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t) pool.emplace_back(write);
  for (auto& t : pool) t.join();
  const int root = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The contents must reach the disk before any rename. Otherwise a crash could leave a final name
  // on a file whose data was never written. One syncfs covers all the temporaries at once.
  if (root < 0 || ::syncfs(root) != 0) std::abort();
  ::close(root);
  for (const auto& [path, text] : files)
    if (::rename((dest / (path + ".tmp")).c_str(), (dest / path).c_str()) != 0) std::abort();
  // The eight writers leave the counter at files.size() + 8, so it must restart for the folders.
  // The joined threads are cleared as well, since joining one a second time throws.
  next = 0;
  pool.clear();
  for (int t = 0; t < 8; ++t)
    pool.emplace_back([&] {
      for (size_t k; (k = next.fetch_add(1)) < folders.size();) {
        int fd = ::open(folders[k].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Syncing the folder is what makes the renames in it durable; the earlier flush came
        // before them.
        if (fd < 0 || ::fsync(fd) != 0) std::abort();
        ::close(fd);
      }
    });
  for (auto& t : pool) t.join();
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  tavo::keep_freed_memory_for_reuse();  // as the application's processes run
  ensure_crypto();
  // The child branches off before any setup, so it generates no vault and builds no fixture. The
  // arguments are workspace id, key in hex and destination, as the parent passes them below.
  if (argc == 5 && std::strcmp(argv[1], "--pull") == 0) return pull_child(argv[2], argv[3], argv[4]);

  int64_t mib = 256;
  // Text that isn't a number reads as 0 and is raised to 1 MiB.
  if (const char* v = std::getenv("TAVO_BENCH_PULL_MIB")) mib = std::max<int64_t>(1, std::atoll(v));
  const uint64_t target = static_cast<uint64_t>(mib) << 20;
  fs::path dir = fs::temp_directory_path() / fmt::format("tavo-pull-bench-{}", ::getpid());
  fs::path vault = dir / "vault";
  fs::remove_all(dir);
  write_corpus_vault(vault, target);

  PipelineFixture fx;
  if (!fx.ready()) return 1;
  auto& [standin, client, key, signing] = fx;
  auto ws = fx.new_workspace();
  if (!ws) return 1;
  {
    auto db = *open_sync_db(dir / "push.sqlite");
    SyncPushPipeline pipeline{client, client, kMaxPackPlaintextBytes,
                              *ObjectTransferQueue::create(client, std::make_shared<PresignedObjectTransferHttp>(), {})};
    PushLocalChangesInput input{db, "bench-vault", vault, ws->workspace_id, ws->device_id, key, signing, 1};
    auto pushed = push_local_changes(pipeline, input);
    if (!pushed || !pushed->published) {
      fmt::print(stderr, "push failed: {}\n", pushed ? "nothing published" : pushed.error().message());
      return 1;
    }
  }

  // The peer's inputs, read before any timing.
  auto files = *scan_vault(vault, ScanMode::HashOnly);
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& f : files) {
    std::ifstream in(vault / f.path, std::ios::binary);
    texts.emplace_back(f.path, std::string{std::istreambuf_iterator<char>(in), {}});
  }

  // The pull and the batched writer, three rounds each, in turns; the medians count.
  std::vector<double> runs, peer_runs;
  long child_rss = 0;
  for (int run = 0; run < 3; ++run) {
    const fs::path peer = dir / fmt::format("peer-{}", run);
    peer_runs.push_back(batched_writer(peer, texts));
    fs::remove_all(peer);
    fs::path dest = dir / fmt::format("pulled-{}", run);
    // Hex, because a raw key may hold a zero byte, which would end a command-line argument early.
    const std::string key_hex = to_hex(std::span<const uint8_t>(key.data(), key.size()));
    bool ok = false;
    const std::string line = run_self(argv[0], {"--pull", ws->workspace_id, key_hex, dest.string()}, &ok);
    double s = 0;
    long rss = 0, before = 0;
    if (!ok || std::sscanf(line.c_str(), "%lf %ld %ld", &s, &rss, &before) != 3) {
      fmt::print(stderr, "pull child failed\n");
      standin.stop();
      fs::remove_all(dir);
      return 1;
    }
    runs.push_back(s);
    // Times are reported as medians, but memory as the worst of the three rounds.
    child_rss = std::max(child_rss, rss);
    // The first round's vault stays on disk for the comparison with the source at the end.
    if (run > 0) fs::remove_all(dest);
  }
  std::sort(runs.begin(), runs.end());
  std::sort(peer_runs.begin(), peer_runs.end());
  const double pull_s = runs[runs.size() / 2];
  const double peer_s = peer_runs[peer_runs.size() / 2];
  texts.clear();
  texts.shrink_to_fit();

  // The same bytes sealed in pack-sized pieces, then opened and decompressed bare.
  uint64_t bytes = 0;
  double bare_s = 0;
  std::string piece;
  // Compressing and sealing are preparation and stay outside the clock; opening, allocating the
  // output and decompressing are timed. The piece is emptied for the next notes.
  auto open_piece = [&] {
    std::string packed(ZSTD_compressBound(piece.size()), '\0');
    packed.resize(ZSTD_compress(packed.data(), packed.size(), piece.data(), piece.size(), 0));
    std::string nonce(24, '\0');
    randombytes_buf(nonce.data(), nonce.size());
    auto sealed = *aead_encrypt(key, nonce, "aad", packed);
    auto t = Clock::now();
    auto opened = aead_decrypt(key, nonce, "aad", sealed);
    // A one-shot ZSTD_compress records the content size in the frame, so the output can be sized
    // exactly.
    std::string plain(ZSTD_getFrameContentSize(opened->data(), opened->size()), '\0');
    plain.resize(ZSTD_decompress(plain.data(), plain.size(), opened->data(), opened->size()));
    bare_s += seconds_since(t);
    piece.clear();
  };
  for (const auto& f : files) {
    std::ifstream in(vault / f.path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    bytes += text.size();
    // A note is never split: one that would pass the limit starts the next piece, while one that
    // fills it exactly still fits.
    if (piece.size() + text.size() > static_cast<size_t>(kMaxPackPlaintextBytes)) open_piece();
    piece += text;
  }
  if (!piece.empty()) open_piece();
  // diff exits with 0 only when both trees hold the same files with the same contents.
  const bool same = std::system(fmt::format("diff -rq '{}' '{}' >/dev/null", vault.string(),
                                            (dir / "pulled-0" / "vault").string()).c_str()) == 0;

  // Decimal megabytes of the notes actually read: 256 MiB would be about 268 MB.
  const double mb = static_cast<double>(bytes) / 1e6;
  fmt::print("checkpoint_pull_{}mib: {:.0f} MB/s ({} files, median {:.2f} s of 3, vaults equal: {})\n", mib,
             mb / pull_s, files.size(), pull_s, same ? "yes" : "NO");
  fmt::print("bare_xchacha_zstd_open_{}mib: {:.0f} MB/s ({:.2f} s)\n", mib, mb / bare_s, bare_s);
  fmt::print("batched_writer_{}mib: {:.0f} MB/s (median {:.2f} s of 3: temporaries on 8 threads, syncfs, renames, "
             "one fsync per folder)\n",
             mib, mb / peer_s, peer_s);
  fmt::print("checkpoint_pull_vs_batched_writer: {:.2f}x the batched writer's time (goal <= 2x)\n", pull_s / peer_s);
  // Both throughputs share the same bytes, so their ratio reduces to the times inverted: 1 s bare
  // against a 4 s pull gives 0.250x.
  fmt::print("checkpoint_pull_ratio: {:.3f}x the bare opening throughput\n", bare_s / pull_s);
  fmt::print("checkpoint_pull_peak_rss: {} MiB, VmHWM of the pulling process (bound: 256 MiB + packs in flight {} MiB "
             "= {} MiB)\n",
             child_rss, kPullOpenUpFrontBytes >> 20, 256 + (kPullOpenUpFrontBytes >> 20));
  standin.stop();
  fs::remove_all(dir);
  // The exit status depends on equal vaults alone; the goal and the memory bound are just printed.
  return same ? 0 : 1;
}

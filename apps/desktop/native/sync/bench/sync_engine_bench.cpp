// Sync engine figures: scanning a 10,000-note vault beside b3sum over the same files (warm
// cache), the run's look for held copies in it, applying the scan to the database, a three-way merge of two 1 MB notes, and packing a
// 28 MiB shard beside bare zstd and XChaCha20-Poly1305 on the same bytes.
#include <fmt/core.h>
#include <sodium.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sync/engine/applier.hpp"
#include "sync/store/db.hpp"
#include "sync/engine/merge.hpp"
#include "sync/format/packer.hpp"
#include "sync/scan/scanner.hpp"
#include "testing/corpus.hpp"
#include "bench_support.hpp"

using namespace tavo::sync::bench;
using namespace tavo::sync;
namespace fs = std::filesystem;

namespace {

// Runs `f` the given number of times and takes the middle of the sorted times: index 2 of 5, index
// 10 of 21. An even count would give the upper of the two middle values, and `runs` must be at
// least 1. Results that `f` stores outside are those of its last run.
template <class F>
double median_seconds(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    t.push_back(seconds_since(t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Notes of the corpus cut to a few kilobytes each (a vault's usual note).
std::string note_text(const std::vector<std::string>& corpus, size_t i) { return bench::note_text(corpus, i, 1000, 6000); }

}  // namespace

int main() {
  ensure_crypto();
  const auto corpus = corpus_texts();

  // ---- scan
  fs::path vault = fs::temp_directory_path() / fmt::format("tavo-scan-bench-{}", ::getpid());
  // Process ids are reused, so a directory left by an earlier run could otherwise add notes to the
  // count.
  fs::remove_all(vault);
  for (size_t i = 0; i < 10'000; ++i) {
    // Spreads the notes evenly, 200 to a directory: note 123 becomes dir23/note-00123.md.
    fs::path p = vault / fmt::format("dir{:02}", i % 50) / fmt::format("note-{:05}.md", i);
    fs::create_directories(p.parent_path());
    std::string t = note_text(corpus, i);
    // The temporary stream closes at the end of the statement, so each note is handed to the file
    // system before the next is made. Binary mode keeps the bytes as they are.
    std::ofstream(p, std::ios::binary).write(t.data(), static_cast<std::streamsize>(t.size()));
  }
  // Names are passed NUL-separated, so odd characters in a path cannot split them. The shell,
  // find, xargs and b3sum must all be available, since the exit status is not looked at; their
  // start-up is part of the peer's time.
  const std::string b3 = fmt::format("cd {} && find . -name '*.md' -print0 | xargs -0 b3sum --no-mmap > /dev/null", vault.string());
  (void)std::system(b3.c_str());  // warms the cache
  size_t files = 0;
  double scan = median_seconds(5, [&] { files = scan_vault(vault)->size(); });
  double peer = median_seconds(5, [&] { (void)std::system(b3.c_str()); });
  fmt::print("scan_vault_10k: {:.3f} s ({:.2f}x b3sum over the same {} files, {:.3f} s)\n", scan, scan / peer, files,
             peer);
  double hash_only = median_seconds(5, [&] { (void)scan_vault(vault, ScanMode::HashOnly); });
  fmt::print("scan_vault_10k_hash_only: {:.3f} s ({:.2f}x b3sum)\n", hash_only, hash_only / peer);
  // The look for held copies that every run makes before its pull.
  double held = median_seconds(9, [&] { (void)find_held_copies(vault); });
  // Shown in milliseconds and as a share of the hash-only scan: 0.002 s beside 0.1 s prints 2.00
  // ms and 2.0%.
  fmt::print("held_copy_look_10k: {:.2f} ms ({:.1f}% of the hash-only scan)\n", held * 1000, 100 * held / hash_only);

  auto scanned = *scan_vault(vault);
  std::vector<SyncFileInput> inputs;
  for (const auto& f : scanned) inputs.push_back(f.file_input());
  // Lies beside the vault, not inside it, so removing the vault leaves it behind and it has to be
  // deleted on its own below.
  fs::path db_file = vault.string() + ".sqlite";
  auto db = *open_sync_db(db_file);
  // Timed once only, because the rows are new to the database just the first time; the repeated
  // runs after it apply the same inputs again and measure the unchanged case.
  auto t0 = Clock::now();
  (void)apply_scan(db, inputs, 1);
  double first = seconds_since(t0);
  double again = median_seconds(5, [&] { (void)apply_scan(db, inputs, 2); });
  fmt::print("apply_scan_10k_new: {:.3f} s\n", first);
  fmt::print("apply_scan_10k_unchanged: {:.3f} s\n", again);
  // Closed before its files are deleted. The -wal and -shm names are SQLite's side files, and
  // removing one that does not exist is no error here.
  db.close();
  fs::remove_all(vault);
  fs::remove(db_file);
  fs::remove(db_file.string() + "-wal");
  fs::remove(db_file.string() + "-shm");

  // ---- merge
  std::string base;
  for (size_t i = 0; base.size() < (1u << 20); ++i) base += fmt::format("line {} of a long note with some words\n", i);
  std::string local = base, remote = base;
  // Both edits keep the length and sit far apart: byte 100 falls in the third line, and 200 bytes
  // before the end falls in the fifth line from the last. The two sides therefore never touch the
  // same line.
  local.replace(100, 4, "LINE");
  remote.replace(base.size() - 200, 4, "LINE");
  double merge = median_seconds(21, [&] { (void)merge_markdown(base, local, remote); });
  fmt::print("merge_1mb_disjoint: {:.2f} ms (goal at most 10 ms)\n", merge * 1000);

  // ---- packs
  std::vector<PackEntryInput> entries;
  size_t total = 0;
  // Stops short of 28 MiB by a margin of 8000 bytes, so that a last note of 6000 bytes still
  // leaves the total under it. The size is added before the text is moved away.
  for (size_t i = 0; total < (size_t{28} << 20) - 8000; ++i) {
    std::string t = note_text(corpus, i);
    total += t.size();
    entries.push_back({fmt::format("entry_{:08}", i), std::move(t)});
  }
  std::string plain;
  // The bare peer gets the note texts joined end to end, without the archive's own framing.
  for (const auto& e : entries) plain += e.bytes;
  Key32 key;
  randombytes_buf(key.data(), key.size());
  // Decimal megabytes of note text before compression; all four pack speeds below divide this same
  // amount by their times.
  const double mb = static_cast<double>(total) / 1e6;
  EncryptedPack sealed;
  // The last sealed pack is kept and opened by the next measurement, which must pass the same key,
  // ids and kind.
  double enc = median_seconds(5, [&] { sealed = *encrypt_pack(key, "ws", "obj", "content_pack", "c", entries); });
  double dec = median_seconds(5, [&] { (void)decrypt_pack(key, "ws", "obj", "content_pack", "c", sealed.ciphertext); });
  std::string nonce(24, '\0');
  std::string compressed, sealed_raw;
  // Level 0 asks zstd for its default level. The buffer grows to the worst-case size first and
  // then shrinks to what was written, so that only the compressed bytes are sealed.
  double bare_enc = median_seconds(5, [&] {
    compressed.resize(ZSTD_compressBound(plain.size()));
    compressed.resize(ZSTD_compress(compressed.data(), compressed.size(), plain.data(), plain.size(), 0));
    randombytes_buf(nonce.data(), nonce.size());
    sealed_raw = *aead_encrypt(key, nonce, "aad", compressed);
  });
  // Undoes the last bare run, with the nonce it left behind. The output can be sized from the
  // frame header because one-shot compression records the content size there.
  double bare_dec = median_seconds(5, [&] {
    auto opened = *aead_decrypt(key, nonce, "aad", sealed_raw);
    std::string out(ZSTD_getFrameContentSize(opened.data(), opened.size()), '\0');
    out.resize(ZSTD_decompress(out.data(), out.size(), opened.data(), opened.size()));
  });
  std::string archive;
  // The stages are timed apart from the encryption, each on the same archive, to show how the
  // packing time divides.
  double build = median_seconds(5, [&] { archive = *build_pack_archive("obj", entries); });
  double squeeze = median_seconds(5, [&] { (void)compress_pack(archive); });
  double open_archive = median_seconds(5, [&] { (void)read_pack_archive("obj", archive); });
  fmt::print("pack_stages_28mib: archive {:.0f} ms, zstd {:.0f} ms, archive checks {:.0f} ms\n", build * 1000,
             squeeze * 1000, open_archive * 1000);
  // The ratio compares times, so above 1 means slower than the bare calls: 0.10 s against 0.08 s
  // prints 1.25x.
  fmt::print("encrypt_pack_28mib: {:.0f} MB/s ({:.2f}x the time of bare zstd + XChaCha20-Poly1305, {:.0f} MB/s)\n",
             mb / enc, enc / bare_enc, mb / bare_enc);
  fmt::print("decrypt_pack_28mib: {:.0f} MB/s ({:.2f}x the time of bare XChaCha20-Poly1305 + zstd, {:.0f} MB/s)\n",
             mb / dec, dec / bare_dec, mb / bare_dec);
  return 0;
}

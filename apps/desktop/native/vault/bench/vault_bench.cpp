// Vault figures: opening a 10,000-note vault until its watcher is ready, the full listing, and
// content checksum throughput against b3sum on the same files.
#include <fmt/core.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "common/fs.hpp"
#include "common/time.hpp"
#include "platform/app.hpp"
#include "sync/base/state.hpp"
#include "vault/checksum.hpp"
#include "vault/vault.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 100;
constexpr int kNotesPerFolder = 100;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::vector<std::string> make_vault(const std::string& root) {
  // The fixed seed gives the same sizes and text on every run, so figures from different runs
  // compare the same data.
  std::mt19937 rng(42);
  std::vector<std::string> files;
  for (int f = 0; f < kFolders; ++f) {
    const std::string dir = fmt::format("{}/area-{:03}/topic-{}", root, f, f % 7);
    fs::create_directories(dir);
    for (int n = 0; n < kNotesPerFolder; ++n) {
      const std::string path = fmt::format("{}/note-{:03}.md", dir, n);
      std::string body = fmt::format("# Note {} {}\n\n", f, n);
      // The target is 500 to 6499 bytes. Whole lines are appended until it is reached, so a file
      // can end slightly above it.
      const size_t size = 500 + rng() % 6000;
      while (body.size() < size) body += fmt::format("Line {} with [[link-{}]] and text.\n", rng() % 1000, rng() % 10000);
      // The temporary stream closes at the end of the statement, so the file is complete before
      // anything measures it.
      std::ofstream(path, std::ios::binary) << body;
      files.push_back(path);
    }
  }
  return files;
}

// Turns the callback-style invoke into a blocking call. The callback holds a reference to the
// local promise, so the function must not return before the reply has arrived.
tavo::platform::Reply call(tavo::platform::App& app, const std::string& name, tavo::Json args) {
  std::promise<tavo::platform::Reply> done;
  auto f = done.get_future();
  app.invoke("main", name, std::move(args), [&](tavo::platform::Reply r) { done.set_value(std::move(r)); });
  return f.get();
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "tavo-vault-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so root is copied from tmpl only afterwards.
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string root = tmpl;
  const auto files = make_vault(root);

  tavo::platform::App app;
  app.manage(std::make_shared<tavo::vault::VaultState>());
  app.manage(std::make_shared<tavo::sync::SyncState>(tavo::now_unix_ms()));
  tavo::vault::register_commands(app);

  // Opening returns once every directory is watched and the path cache is filled.
  auto t0 = Clock::now();
  if (!call(app, "vault_open", {{"path", root}})) return 1;
  fmt::print("vault_open_10000_notes_until_watching: {:.1f} ms\n", ms_since(t0));

  t0 = Clock::now();
  auto listed = call(app, "vault_list_dir", {{"path", ""}});
  if (!listed) return 1;
  fmt::print("vault_list_dir_full: {:.1f} ms\n", ms_since(t0));
  (void)call(app, "vault_close", tavo::Json::object());

  // Checksums: read and hash every file, as the vault does, against b3sum over the same list.
  const std::string list_file = root + "/.files";
  {
    std::ofstream out(list_file);
    // Each path ends in a NUL byte to match xargs -0. The enclosing block closes the stream, so
    // the list is flushed before xargs reads it.
    for (const auto& f : files) out << f << '\0';
  }
  uintmax_t bytes = 0;
  for (const auto& f : files) bytes += fs::file_size(f);
  // Both start above any real duration, so the first round always replaces them. The minimum of
  // three rounds then keeps cold-cache or disturbed rounds out of the result.
  double ours = 1e300, theirs = 1e300;
  for (int round = 0; round < 3; ++round) {
    t0 = Clock::now();
    size_t sink = 0;
    // Adds the first hex character of each checksum. Using the sum keeps the hashing from being
    // optimised away, and it is zero only when there are no files.
    for (const auto& f : files) sink += tavo::vault::checksum::compute_checksum(tavo::read_file(f).value())[0];
    ours = std::min(ours, ms_since(t0));
    if (sink == 0) return 1;
    t0 = Clock::now();
    // This time also covers starting the shell, xargs and b3sum. A non-zero status, for instance
    // when b3sum is not installed, ends the benchmark.
    if (std::system(("xargs -0 b3sum < '" + list_file + "' > /dev/null").c_str()) != 0) return 1;
    theirs = std::min(theirs, ms_since(t0));
  }
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  fmt::print("checksum_throughput: {:.1f} MiB/s\n", mib / (ours / 1000.0));
  fmt::print("b3sum_throughput: {:.1f} MiB/s\n", mib / (theirs / 1000.0));
  // Above 1 means the in-process hashing was faster: 50 ms against 100 ms for b3sum prints 2.00.
  fmt::print("checksum_vs_b3sum_ratio: {:.2f} x\n", theirs / ours);

  fs::remove_all(root);
  return 0;
}

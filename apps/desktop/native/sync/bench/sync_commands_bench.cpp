// One changed note in a 10,000-note vault through the commands, against the loopback stand-in:
// sync_run_once on A (push), then on B (pull), and sync_get_status {"scanLocal": true} on A.
// Each is printed beside its goal, with a plain read of every note as the peer of the scan.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "bench_fixture.hpp"
#include "common/fs.hpp"

namespace fs = std::filesystem;
using namespace tavo;
using nlohmann::json;

namespace {

double ms_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median3(const std::function<double()>& f) {
  double v[3] = {f(), f(), f()};
  std::sort(v, v + 3);
  return v[1];
}

}  // namespace

int main() {
  sync::bench::CommandsFixture fx("bench");
  if (!fx.ready()) return 1;
  constexpr int kNotes = 10'000;
  try {
    sync::bench::CommandDevice a(fx, "a"), b(fx, "b");
    for (int i = 0; i < kNotes; ++i) {
      const fs::path p = a.vault / fmt::format("dir{:02}/note{:05}.md", i % 50, i);
      fs::create_directories(p.parent_path());
      std::ofstream(p) << fmt::format("# Note {}\n\nSome text of note {} with a few words.\n", i, i);
    }
    sync::bench::share_workspace({&a, &b});
    const double first_push = ms_of([&] { a.call("sync_run_once"); });
    const double first_pull = ms_of([&] { b.call("sync_run_once"); });
    fmt::print("sync_first_push_{}_notes: {:.0f} ms\n", kNotes, first_push);
    fmt::print("sync_first_pull_{}_notes: {:.0f} ms\n", kNotes, first_pull);

    int round = 0;
    const double push = median3([&] {
      std::ofstream(a.vault / "dir00/note00000.md") << "# Note 0\n\nchanged " << ++round << "\n";
      const double t = ms_of([&] { a.call("sync_run_once"); });
      b.call("sync_run_once");
      return t;
    });
    std::vector<double> pulls;
    for (int i = 0; i < 3; ++i) {
      std::ofstream(a.vault / "dir01/note00001.md") << "# Note 1\n\nchanged " << ++round << "\n";
      a.call("sync_run_once");
      pulls.push_back(ms_of([&] { b.call("sync_run_once"); }));
    }
    std::sort(pulls.begin(), pulls.end());
    const double pull = pulls[1];
    fmt::print("sync_run_once_push_one_change: {:.1f} ms (goal 200 ms, ratio {:.2f})\n", push, push / 200);
    fmt::print("sync_run_once_pull_one_change: {:.1f} ms (goal 200 ms, ratio {:.2f})\n", pull, pull / 200);

    const double scan = median3([&] { return ms_of([&] { a.call("sync_get_status", {{"scanLocal", true}}); }); });
    const double read_all = median3([&] {
      return ms_of([&] {
        size_t bytes = 0;
        for (const auto& e : fs::recursive_directory_iterator(a.vault))
          if (e.is_regular_file() && e.path().extension() == ".md") bytes += read_file(e.path())->size();
        if (bytes == 0) throw std::runtime_error("nothing read");
      });
    });
    fmt::print("sync_get_status_scan_local_{}_notes: {:.1f} ms (goal 250 ms, ratio {:.2f}; plain read {:.1f} ms, "
               "ratio {:.2f})\n",
               kNotes, scan, scan / 250, read_all, scan / read_all);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  return 0;
}

// One changed note in a 10,000-note vault (or as many as the first argument says) through the commands, against the loopback stand-in:
// sync_run_once on A (push), then on B (pull), and sync_get_status {"scanLocal": true} on A.
// Each is printed beside its goal, with a plain read of every note as the peer of the scan. Then
// the change from A's push to B's pull end to end, beside its floor (the loopback requests the two
// runs made, each at the cost of a bare one, plus one fsync), and a run with nothing to do. Last,
// the same three runs with each kept piece of the engine switched off in turn (sync/switches.hpp;
// SYNC_BENCH_SWITCHES names the ones to weigh, "none" skips them).
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "bench_fixture.hpp"
#include "common/fs.hpp"
#include "common/memory.hpp"
#include "sync/base/switches.hpp"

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

double median_of(int n, const std::function<double()>& f) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(f());
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One small write made durable: a fresh file written and fsynced in `dir`.
double fsync_ms(const fs::path& dir) {
  const fs::path p = dir / ".bench-fsync";
  const double t = ms_of([&] {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("fsync probe failed");
    const char text[] = "# Note\n\nchanged\n";
    if (::write(fd, text, sizeof text - 1) < 0 || ::fsync(fd) != 0) {
      ::close(fd);
      throw std::runtime_error("fsync probe failed");
    }
    ::close(fd);
  });
  fs::remove(p);
  return t;
}

}  // namespace

// The number of notes: 10,000, or the first argument (for example 1000 or 30000).
int main(int argc, char** argv) {
  keep_freed_memory_for_reuse();  // as the application's processes run
  const int kNotes = argc > 1 ? std::max(100, std::atoi(argv[1])) : 10'000;
  sync::bench::CommandsFixture fx("bench");
  if (!fx.ready()) return 1;
  try {
    sync::bench::CommandDevice a(fx, "a"), b(fx, "b");
    for (int i = 0; i < kNotes; ++i) {
      const fs::path p = a.vault / fmt::format("dir{:02}/note{:05}.md", i % 50, i);
      fs::create_directories(p.parent_path());
      std::ofstream(p) << fmt::format("# Note {}\n\nSome text of note {} with a few words.\n", i, i);
    }
    const std::string workspace = sync::bench::share_workspace({&a, &b});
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

    // Steady state: the notes' last changes lie well before the runs, so their recorded stats
    // hold (a note changed within the last two seconds is read again by every scan).
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    a.call("sync_run_once");
    b.call("sync_run_once");

    // The floors: a bare loopback request (the cheapest call of the service through the same
    // client) and one fsync in the vault's file system.
    sync::client::ConnectSyncClient client(std::string("Bearer ") + a.token);
    const double request = median_of(51, [&] {
      return ms_of([&] {
        if (!client.get_head(workspace)) throw std::runtime_error("bare request failed");
      });
    });
    const double durable = median_of(11, [&] { return fsync_ms(b.vault); });

    size_t requests = 0;
    const double end_to_end = median_of(5, [&] {
      std::ofstream(a.vault / "dir02/note00002.md") << "# Note 2\n\nchanged " << ++round << "\n";
      fx.standin.clear_log();
      const double t = ms_of([&] {
        a.call("sync_run_once");
        b.call("sync_run_once");
      });
      requests = fx.standin.log().size();
      return t;
    });
    const double floor = static_cast<double>(requests) * request + durable;
    fmt::print("sync_one_change_end_to_end_{}_notes: {:.1f} ms (floor {:.1f} ms: {} requests at {:.2f} ms and one "
               "fsync at {:.2f} ms; ratio {:.2f}, goal 5)\n",
               kNotes, end_to_end, floor, requests, request, durable, end_to_end / floor);

    size_t idle_requests = 0;
    const double idle = median_of(5, [&] {
      fx.standin.clear_log();
      const double t = ms_of([&] { a.call("sync_run_once"); });
      idle_requests = fx.standin.log().size();
      return t;
    });
    fmt::print("sync_run_once_nothing_to_do_{}_notes: {:.1f} ms (goal 20 ms, ratio {:.2f}; floor {:.1f} ms: {} "
               "requests)\n",
               kNotes, idle, idle / 20, static_cast<double>(idle_requests) * request, idle_requests);

    // Each kept piece and each step done ahead, switched off alone, beside the runs with every
    // piece on, measured in turns: a warm-up cycle after each switch (a piece kept between runs
    // is filled again), then three of each run; the medians are printed with the ratio off / on.
    struct Figures {
      double push = 0, pull = 0, idle = 0;
    };
    auto measure = [&]() -> Figures {
      std::ofstream(a.vault / "dir03/note00003.md") << "# Note 3\n\nchanged " << ++round << "\n";
      a.call("sync_run_once");
      b.call("sync_run_once");
      std::vector<double> push_ms, pull_ms, idle_ms;
      for (int i = 0; i < 3; ++i) {
        std::ofstream(a.vault / "dir04/note00004.md") << "# Note 4\n\nchanged " << ++round << "\n";
        push_ms.push_back(ms_of([&] { a.call("sync_run_once"); }));
        pull_ms.push_back(ms_of([&] { b.call("sync_run_once"); }));
        idle_ms.push_back(ms_of([&] { a.call("sync_run_once"); }));
      }
      auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      return {median(push_ms), median(pull_ms), median(idle_ms)};
    };
    const char* only = std::getenv("SYNC_BENCH_SWITCHES");  // names to weigh, comma-separated; all when unset
    for (size_t k = 0; k < static_cast<size_t>(sync::KeptPiece::Count); ++k) {
      const auto piece = static_cast<sync::KeptPiece>(k);
      const std::string_view name = sync::kKeptNames[k];
      if (only && sync::kept_off_by_names(only) == 0) break;
      if (only && (sync::kept_off_by_names(only) & sync::kept_bit(piece)) == 0) continue;
      Figures on{}, off{};
      std::vector<Figures> ons, offs;
      for (int turn = 0; turn < 3; ++turn) {
        sync::set_kept_off({});
        ons.push_back(measure());
        sync::set_kept_off({piece});
        offs.push_back(measure());
      }
      sync::set_kept_off({});
      auto mid = [](std::vector<Figures> v, double Figures::*f) {
        std::vector<double> x;
        for (const auto& e : v) x.push_back(e.*f);
        std::sort(x.begin(), x.end());
        return x[x.size() / 2];
      };
      on = {mid(ons, &Figures::push), mid(ons, &Figures::pull), mid(ons, &Figures::idle)};
      off = {mid(offs, &Figures::push), mid(offs, &Figures::pull), mid(offs, &Figures::idle)};
      fmt::print("sync_off_{}: push one change {:.1f} ms (on {:.1f}, ratio {:.2f}); pull one change {:.1f} ms (on "
                 "{:.1f}, ratio {:.2f}); nothing to do {:.1f} ms (on {:.1f}, ratio {:.2f})\n",
                 name, off.push, on.push, off.push / on.push, off.pull, on.pull, off.pull / on.pull, off.idle, on.idle,
                 off.idle / on.idle);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  return 0;
}

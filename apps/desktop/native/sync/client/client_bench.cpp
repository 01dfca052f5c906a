// Sync client benchmarks against the loopback stand-in: sequential get_head on one reused
// connection (http, and https with HTTP/2) next to the bare generated client, 64 concurrent
// callers on one client, and mapping a 1,000-commit page against the whole call.
// The shared client is built once per process, so each measurement runs in a child process
// (which also keeps each under the HTTP/2 server's burst limit of reset streams per connection).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "standin/standin.hpp"
#include "sync/client/client.hpp"

namespace {

using namespace tavo::sync::client;
using Clock = std::chrono::steady_clock;
namespace tc = tavo_contract;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  double p50 = 0, p99 = 0, total = 0;
};
// Takes a copy, because sorting would reorder the caller's samples. Needs at least one sample.
// With 1,000 values the figures are v[500] and v[990]; with 50 they are v[25] and v[49].
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Stats s;
  for (double x : v) s.total += x;
  s.p50 = v[v.size() / 2];
  s.p99 = v[v.size() * 99 / 100];
  return s;
}

// Times each call on its own. The clock is read before the sample is stored, so storing it is not
// counted.
template <class F>
std::vector<double> timed(int n, F&& f) {
  std::vector<double> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f();
    out.push_back(us(Clock::now() - t0));
  }
  return out;
}

// Ends the child with status 1, which `child` sees through pclose and turns into a failure of the
// whole benchmark.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "call failed: %s\n", what.c_str());
  std::exit(1);
}

// One child: "<http|https> <client|bare>" prints "p50 p99" of 1,000 sequential calls;
// "extra" prints the concurrency and mapping figures.
int run(const std::string& transport, const std::string& what) {
  const bool tls = transport == "https";
  tavo::testing::Standin standin({.tls = tls, .state_dir = {}});
  if (!standin.ok()) {
    std::fprintf(stderr, "%s\n", standin.error().c_str());
    return 1;
  }
  ::setenv("TAVO_API_URL_OVERRIDE", standin.origin().c_str(), 1);
  standin.add_token("t", "u");
  // The address override above has to be set before the first call, since the shared client is
  // built once per process. The token matches the one just added.
  ConnectSyncClient client(std::string("Bearer t"));
  auto ws = client.create_workspace("tavo-sync-v1");
  if (!ws) fail(ws.error().message());

  if (what == "client" || what == "bare") {
    // Built from the same shared client, so both variants use the same transport and differ in the
    // wrapper's work.
    tc::sync_v1::SyncServiceClient bare(*tc::SYNC_CLIENT.get());
    tc::sync_v1::GetHeadRequest req;
    req.workspace_id = ws->workspace_id;
    auto options = client.call_options();
    std::function<void()> call;
    if (what == "bare")
      call = [&] {
        // The baseline also pays for `to_owned_message`, not just for the exchange.
        auto r = bare.get_head_with_options(req, options);
        if (!r) fail(r.error().display());
        (void)r->to_owned_message();
      };
    else
      call = [&] {
        if (auto r = client.get_head(ws->workspace_id); !r) fail(r.error().message());
      };
    // Ten discarded calls first, so that opening the connection does not fall into the measured
    // thousand.
    timed(10, call);
    auto st = stats(timed(1000, call));
    // The parent reads this line back with sscanf, so it must stay two plain numbers.
    fmt::print("{} {}\n", st.p50, st.p99);
    return 0;
  }

  // 64 concurrent callers on one client.
  {
    const int callers = 64, each = 50;
    std::atomic<int> failures = 0;
    auto t0 = Clock::now();
    {
      // Leaving the inner block joins the threads, so the time read after it covers every call.
      std::vector<std::jthread> threads;
      for (int i = 0; i < callers; ++i)
        threads.emplace_back([&] {
          for (int k = 0; k < each; ++k)
            if (!client.get_head(ws->workspace_id)) ++failures;
        });
    }
    // 64 callers with 50 calls make 3,200 calls; in 0.5 s that is 6,400 calls/s. Failed calls are
    // in the rate too, hence the separate count.
    double secs = us(Clock::now() - t0) / 1e6;
    fmt::print("get_head_64_callers: {:.0f} calls/s ({} failed)\n", callers * each / secs, failures.load());
  }

  // A 1,000-commit page: the mapping next to the whole call.
  {
    std::string page = R"({"commits":[)";
    for (int i = 0; i < 1000; ++i) {
      if (i) page += ",";
      // Each commit names the one before it: for i = 2 the id is c2 and the parent c1. Commit 0
      // has none before it and names c0.
      page += fmt::format(
          R"({{"commitId":"c{0}","commitKind":1,"expectedHeadCommitId":"c{1}","parentCommitIds":["c{1}"],)"
          R"("authorDeviceId":"dev_0123456789abcdef","deviceSeq":"{0}","bodyObjectId":"obj_{0:016x}",)"
          R"("bodyCiphertextSha256":"{2}","bodySizeBytes":"4096","referencedObjectIds":["obj_a{0}","obj_b{0}"],)"
          R"("signature":"{3}","serverSeq":"{0}","createdAt":"2026-01-01T00:00:00Z"}})",
          i, i ? i - 1 : 0, std::string(64, 'a'), std::string(88, 'A'));
    }
    page += R"(],"hasMore":true,"nextAfterServerSeq":"999"})";
    standin.rule({{"method", "ListCommits"},
                  {"action", {{"status", 200}, {"headers", {{"content-type", "application/json"}}}, {"body", page}}}});
    // Decoded once outside the timing, so `map_all` measures the mapping alone.
    auto decoded = tc::sync_v1::ListCommitsResponse::from_json(page);
    if (!decoded) return 1;
    auto map_all = [&] {
      for (const auto& c : decoded->commits)
        if (!commit_header_from_proto(c)) std::abort();
    };
    auto call = [&] {
      auto r = client.list_commits(ws->workspace_id, 0, 1000);
      // The size check keeps a short or wrongly answered page from passing as a fast call.
      if (!r || r->commits.size() != 1000) fail(r ? "short page" : r.error().message());
    };
    timed(5, call);
    // Medians of 50 runs each; 200 us of mapping in a call of 4,000 us would print 5.0%.
    double mapping = stats(timed(50, map_all)).p50;
    double whole = stats(timed(50, call)).p50;
    fmt::print("list_commits_1000_mapping: {:.0f} us ({:.1f}% of the call {:.0f} us)\n", mapping,
               100.0 * mapping / whole, whole);
  }
  return 0;
}

// Runs one child and reads its first line.
std::string child(const char* self, const std::string& args) {
  // popen runs the command through a shell, so the program path is quoted to survive spaces.
  std::string cmd = fmt::format("'{}' {}", self, args);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  if (::pclose(p) != 0) {
    std::fprintf(stderr, "child '%s' failed\n", args.c_str());
    std::exit(1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Two arguments run one measurement, one argument runs it over http, and none makes this process
  // the parent that starts the children.
  if (argc > 2) return run(argv[1], argv[2]);
  if (argc > 1) return run("http", argv[1]);
  for (const char* transport : {"http", "https"}) {
    // Alternating runs; the median of each figure.
    std::vector<double> c50, c99, b50, b99;
    // Three rounds give three figures per variant, and the median is the middle one, v[1].
    // Alternating spreads slow drift of the machine over both variants.
    for (int round = 0; round < 3; ++round) {
      for (const char* what : {"bare", "client"}) {
        double p50 = 0, p99 = 0;
        // The string from `child` lives until the end of this statement, so its c_str() is valid
        // during the scan.
        std::sscanf(child(argv[0], fmt::format("{} {}", transport, what)).c_str(), "%lf %lf", &p50, &p99);
        (std::string(what) == "bare" ? b50 : c50).push_back(p50);
        (std::string(what) == "bare" ? b99 : c99).push_back(p99);
      }
    }
    auto med = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const char* name = std::string(transport) == "https" ? "https_h2" : "http";
    fmt::print("get_head_{}_p50: {:.1f} us ({:.2f}x bare generated client {:.1f} us)\n", name, med(c50),
               med(c50) / med(b50), med(b50));
    fmt::print("get_head_{}_p99: {:.1f} us ({:.2f}x bare generated client {:.1f} us)\n", name, med(c99),
               med(c99) / med(b99), med(b99));
  }
  std::fputs(child(argv[0], "extra").c_str(), stdout);
  return 0;
}

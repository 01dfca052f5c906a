// Bearer-header figures:
//   header_refresh_100: 100 concurrent header requests on an expiring token against a loopback
//     sign-in service whose refresh answers after a fixed delay; refresh calls, distinct headers,
//     and the wall time beside a single refresh call's own time (goal: within it plus 50 ms).
//   header_keyring_p50/p99: header requests without refresh on gnome-keyring (goal p50 <= 5 ms),
//     beside the same requests on the in-memory store.
// Without a Secret Service it re-runs itself inside a private D-Bus session with gnome-keyring.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth.hpp"
#include "auth_commands.hpp"
#include "platform/credential_store.hpp"

namespace fs = std::filesystem;
using namespace tavo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRefreshDelayMs = 200;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string in(int64_t s) { return auth::format_rfc3339(std::chrono::system_clock::now() + std::chrono::seconds(s)); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::vector<double> header_latencies(platform::CredentialStore& store, int n) {
  if (!auth::write_tokens(store, {"acc", "ref", in(3600)})) std::exit(1);
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto h = auth_commands::authorization_header_for_plugin(store, "core-sync");
    if (!h || !*h) {
      std::fprintf(stderr, "header request failed\n");
      std::exit(1);
    }
    out.push_back(ms_since(t0));
  }
  return out;
}

}  // namespace

int main(int, char** argv) {
  if (!std::getenv("TAVO_BENCH_KEYRING")) {
    // Inside a private session with an unlocked keyring.
    const std::string self = fs::read_symlink("/proc/self/exe");
    const std::string script =
        "export XDG_RUNTIME_DIR=$(mktemp -d); export TAVO_BENCH_KEYRING=1; exec dbus-run-session -- sh -c "
        "'printf \"\\n\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec \"$0\"' \"$0\" 2>/dev/null";
    execl("/bin/sh", "sh", "-c", script.c_str(), self.c_str(), static_cast<char*>(nullptr));
    std::perror(argv[0]);
    return 1;
  }
  char tmpl[] = "/tmp/tavo-auth-bench-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  setenv("HOME", home.c_str(), 1);

  httplib::Server server;
  std::mutex mu;
  int refreshes = 0;
  server.Post("/tavo.auth.v1.AuthService/RefreshDesktopToken", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kRefreshDelayMs));
    int n;
    {
      std::lock_guard lk(mu);
      n = ++refreshes;
    }
    res.set_content(nlohmann::json{{"accessToken", "acc" + std::to_string(n)}, {"refreshToken", "ref" + std::to_string(n)},
                                   {"expiresIn", 3600}}.dump(),
                    "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  setenv("TAVO_API_URL_OVERRIDE", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);

  // The peer: one refresh call on its own (the client is built by the first call, so warm up).
  (void)auth_commands::refresh_desktop_token("warm");
  auto t0 = Clock::now();
  (void)auth_commands::refresh_desktop_token("peer");
  const double single = ms_since(t0);

  platform::MemoryCredentialStore memory;
  if (!auth::write_tokens(memory, {"acc0", "ref0", in(30)})) return 1;
  {
    std::lock_guard lk(mu);
    refreshes = 0;
  }
  std::vector<std::future<std::expected<std::optional<std::string>, std::string>>> all;
  t0 = Clock::now();
  for (int i = 0; i < 100; ++i)
    all.push_back(std::async(std::launch::async, [&] { return auth_commands::authorization_header_for_plugin(memory, "core-sync"); }));
  std::set<std::string> headers;
  for (auto& f : all) {
    auto r = f.get();
    headers.insert(r && *r ? **r : "<error>");
  }
  const double concurrent = ms_since(t0);
  std::printf("header_refresh_100_calls: %d refresh calls, %zu distinct headers\n", refreshes, headers.size());
  std::printf("header_refresh_100: %.1f ms (single refresh call %.1f ms; +%.1f ms, goal <= 50 ms)\n", concurrent, single,
              concurrent - single);

  const auto mem = header_latencies(memory, 200);
  auto keyring = platform::make_secret_service_store();
  const auto ring = header_latencies(*keyring, 200);
  const double p50 = percentile(ring, 0.5), mem_p50 = percentile(mem, 0.5);
  std::printf("header_keyring_p50: %.2f ms (goal <= 5 ms; in-memory store %.3f ms, %.1fx)\n", p50, mem_p50,
              mem_p50 > 0 ? p50 / mem_p50 : 0.0);
  std::printf("header_keyring_p99: %.2f ms\n", percentile(ring, 0.99));

  server.stop();
  serving.join();
  fs::remove_all(home);
  return 0;
}

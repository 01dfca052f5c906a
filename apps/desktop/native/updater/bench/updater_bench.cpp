// Update figures: a 200 MB archive downloaded from a loopback server into its temporary file, then
// its signature checked (pre-hashed and legacy, signed by the minisign tool). Verification is
// measured against the download it follows; the goal is under 1 s added.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "updater/updater.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Comes to 209,715,200 bytes, a multiple of 8, so the fill loop in main leaves no unfilled tail.
constexpr std::size_t kArchiveBytes = 200u << 20;
constexpr int kRuns = 3;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives back the status of std::system, where 0 means the command succeeded; its output is
// dropped, so a failure shows only in that number.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

}  // namespace

int main() {
  using namespace tavo::updater;
  if (run("command -v minisign") != 0) {
    std::fprintf(stderr, "updater_bench: minisign is not installed (scripts/setup)\n");
    return 1;
  }
  // The process id keeps two benches running at once out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("tavo-updater-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string archive(kArchiveBytes, '\0');
  // The fixed seed gives the same archive bytes in each run, so figures stay comparable.
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= archive.size(); i += 8) {
    const auto v = rng();
    std::memcpy(archive.data() + i, &v, 8);
  }
  std::ofstream(dir / "a.tar", std::ios::binary).write(archive.data(), static_cast<std::streamsize>(archive.size()));
  const std::string d = dir.string();
  // -W makes a key without a password, so no command stops to ask for one; -l asks for the legacy
  // signature.
  if (run("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.key") != 0 ||
      run("minisign -S -s " + d + "/k.key -m " + d + "/a.tar -x " + d + "/prehashed.sig -t bench") != 0 ||
      run("minisign -S -l -s " + d + "/k.key -m " + d + "/a.tar -x " + d + "/legacy.sig -t bench") != 0) {
    std::fprintf(stderr, "updater_bench: minisign failed\n");
    return 1;
  }
  const auto key = parse_public_key(slurp(dir / "k.pub"));
  const std::string sigs[] = {slurp(dir / "prehashed.sig"), slurp(dir / "legacy.sig")};

  httplib::Server server;
  server.Get("/a.tar", [&](const httplib::Request&, httplib::Response& r) { r.set_content(archive, "application/x-tar"); });
  // Binding comes before the thread starts, so the port is known when the manifest address is
  // built.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  ::setenv("TMPDIR", d.c_str(), 1);
  // download() needs the exact size, as it is both the limit and the expected total. The signature
  // is empty because download() does not read it; verify() gets its signatures from sigs.
  const Manifest m{"2.0.0", "http://127.0.0.1:" + std::to_string(port) + "/a.tar", archive.size(), ""};

  // Starts far above a real time, so the first run replaces it and std::min keeps the fastest.
  double download_ms = 1e18, verify_ms[2] = {1e18, 1e18};
  bool ok = key.has_value();
  for (int i = 0; i < kRuns && ok; ++i) {
    auto t0 = Clock::now();
    auto file = download(m, true, Progress{});
    download_ms = std::min(download_ms, ms_since(t0));
    if (!file) { std::fprintf(stderr, "updater_bench: %s\n", file.error().message.c_str()); ok = false; break; }
    for (int s = 0; s < 2; ++s) {
      t0 = Clock::now();
      // Mapping the file counts towards the time: the first signature of a run pays for creating
      // the map, and the second reuses it.
      auto data = file->bytes();
      const bool good = data && verify(*key, sigs[s], *data);
      verify_ms[s] = std::min(verify_ms[s], ms_since(t0));
      if (!good) { std::fprintf(stderr, "updater_bench: signature refused\n"); ok = false; }
    }
  }
  // Makes listen_after_bind return; without it the join below would not end.
  server.stop();
  thread.join();
  fs::remove_all(dir);
  if (!ok) return 1;
  std::printf("update_download_200mb: %.1f ms\n", download_ms);
  std::printf("update_verify_prehashed_200mb: %.1f ms\n", verify_ms[0]);
  std::printf("update_verify_legacy_200mb: %.1f ms\n", verify_ms[1]);
  std::printf("update_verify_to_download_ratio: %.2f (prehashed), %.2f (legacy)\n", verify_ms[0] / download_ms,
              verify_ms[1] / download_ms);
  const bool under = verify_ms[0] < 1000 && verify_ms[1] < 1000;
  std::printf("update_verify_under_1s: %s\n", under ? "yes" : "no");
  return 0;
}

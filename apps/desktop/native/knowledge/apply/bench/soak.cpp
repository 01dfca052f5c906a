// Random-kill soak: a 100-proposal memory document, the apply killed with SIGKILL at a random
// moment, then applied again; the on-disk invariants are checked every round.
//
//   tavo_apply_soak [ROUNDS=200] [MAX_SECONDS=600] [SEED]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include "knowledge/apply/test_support.hpp"
#include "knowledge/checksums.hpp"

using namespace tavo::knowledge::apply;
using namespace tavo::knowledge::apply::testing;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const int max_seconds = argc > 2 ? std::atoi(argv[2]) : 600;
  // The seed drives only the kill moments; the document is the same in every run. It is printed
  // before the rounds so that it can be passed back as the third argument.
  const unsigned seed = argc > 3 ? static_cast<unsigned>(std::atoll(argv[3])) : std::random_device{}();
  std::mt19937 rng(seed);

  std::vector<MemoryItemSpec> items;
  std::vector<std::string> destinations;
  for (int i = 0; i < 100; ++i) {
    // The "no" test comes first, so i = 33, which meets both conditions, is a "no". Of the 100
    // items 20 are "no", 12 "other" and 68 "yes".
    const char* answer = i % 5 == 3 ? "no" : i % 7 == 5 ? "other" : "yes";
    const std::string name = "item" + std::to_string(i);
    items.push_back({answer, name});
    if (std::string(answer) == "yes") destinations.push_back("Knowledge/memory/mem_" + name + ".md");
  }
  const std::string doc = memory_document(items);
  const std::string checksum = tavo::knowledge::markdown::sha256_checksum_bytes(doc);
  const std::map<std::string, std::string> files{{kDocPath, doc}, {"Notes/today.md", "# Today\n"}};
  const std::map<std::string, std::string> env{{"TAVO_APPLY_DRIVER_TIME", "2030-01-01T00:00:00Z"}};
  auto args = [&](const TempVault& v) {
    return std::vector<std::string>{TAVO_APPLY_DRIVER, v.root().string(), kDocPath, checksum};
  };
  auto build = [&](const TempVault& v) {
    for (const auto& [p, b] : files) v.write(p, b);
  };

  // The uninterrupted run gives the expected final tree and, through its duration, the range from
  // which kill moments are drawn.
  TempVault reference;
  build(reference);
  const auto t0 = std::chrono::steady_clock::now();
  const auto clean = run_driver(args(reference), env);
  const auto clean_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  if (clean.exit_code != 0) {
    std::fprintf(stderr, "clean apply failed: %s\n", clean.out.c_str());
    return 1;
  }
  const CrashScenario scenario{files, kDocPath, checksum, destinations, snapshot(reference.root())};
  std::printf("seed %u, clean apply %.1f ms\n", seed, clean_us / 1000.0);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
  // Both ends are included. The measured time covers starting the process as well, so a small draw
  // can kill the driver before it has touched the vault.
  std::uniform_int_distribution<long> moment(0, clean_us);
  int done = 0;
  int failures = 0;
  int killed = 0;
  // The time limit is tested between rounds only, so a round that has begun is always finished and
  // checked.
  for (; done < rounds && std::chrono::steady_clock::now() < deadline; ++done) {
    TempVault vault;
    build(vault);
    Child child = spawn_driver(args(vault), env);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
    ::kill(child.pid, SIGKILL);
    // A driver that finished before the signal is not counted, but its vault still gets the second
    // apply and the check. Waiting after the kill keeps the pid from being reused before the
    // signal is sent.
    killed += wait_child(child).killed ? 1 : 0;
    const auto again = run_driver(args(vault), env);
    for (const auto& v : check_after_recovery(scenario, vault.root(), again.out)) {
      ++failures;
      std::printf("round %d: %s\n", done, v.c_str());
    }
  }
  std::printf("%d rounds, %d killed before finishing, %d violations\n", done, killed, failures);
  return failures == 0 ? 0 : 1;
}

// Whole processes: an apply killed at every step and applied again, and many processes
// applying one document at once.
#include <gtest/gtest.h>

#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "knowledge/apply/test_support.hpp"
#include "knowledge/checksums.hpp"

namespace tavo::knowledge::apply {
namespace {

using namespace testing;

// Later than any lock a killed run leaves, so that the next run takes it over as stale.
const std::map<std::string, std::string> kFixedTime{{"TAVO_APPLY_DRIVER_TIME", "2030-01-01T00:00:00Z"}};

// Takes the map by value, so the shared kFixedTime is never changed; an existing key is
// overwritten.
std::map<std::string, std::string> with(std::map<std::string, std::string> env, const std::string& key,
                                        const std::string& value) {
  env[key] = value;
  return env;
}

// The files a vault starts with and the paths an apply is expected to publish. The name only
// labels failures.
struct Scenario {
  std::string name;
  std::map<std::string, std::string> files;
  std::vector<std::string> destinations;
};

// Item b is answered "no", so only a and c have a destination.
Scenario memory_scenario() {
  const auto doc = memory_document({{"yes", "a"}, {"no", "b"}, {"yes", "c"}});
  return {"memory",
          {{kDocPath, doc}, {"Notes/today.md", "# Today\n"}},
          {"Knowledge/memory/mem_a.md", "Knowledge/memory/mem_c.md"}};
}

Scenario wiki_create_scenario() {
  const auto doc = wiki_document({{"yes", "a", "Knowledge/wiki/concepts/A.md"},
                                  {"other", "b", "Knowledge/wiki/B.md"},
                                  {"yes", "c", "Knowledge/wiki/c.md"}});
  return {"wiki-create",
          {{kDocPath, doc}, {"Notes/today.md", "# Today\n"}},
          {"Knowledge/wiki/concepts/A.md", "Knowledge/wiki/c.md"}};
}

// Covers replacing a page and creating one in the same apply. The update item carries the checksum
// of the page exactly as build() writes it, so the page bytes must be made before the document.
Scenario wiki_update_scenario() {
  const auto page = wiki_page_file("wiki_old", "Old", "Old text.\n");
  const auto doc = wiki_document({{"yes", "upd", "Knowledge/wiki/Old.md", markdown::sha256_checksum_bytes(page)},
                                  {"yes", "new", "Knowledge/wiki/New.md"}});
  return {"wiki-update",
          {{kDocPath, doc}, {"Knowledge/wiki/Old.md", page}, {"Notes/today.md", "# Today\n"}},
          {"Knowledge/wiki/Old.md", "Knowledge/wiki/New.md"}};
}

void build(const TempVault& vault, const Scenario& s) {
  for (const auto& [path, bytes] : s.files) vault.write(path, bytes);
}

std::vector<std::string> driver_args(const TempVault& vault, const std::string& checksum) {
  return {TAVO_APPLY_DRIVER, vault.root().string(), kDocPath, checksum};
}

// The parameter is a function pointer, so the scenario is built inside the running test and not
// while the tests are being registered.
class CrashMatrix : public ::testing::TestWithParam<Scenario (*)()> {};

// Three phases: a clean run gives the expected tree, a traced run lists every step the apply
// reaches, and then each listed step gets a fresh vault, a killed run and a second run. New crash
// points are picked up from the trace without a change here.
TEST_P(CrashMatrix, KilledAtEveryStepAndAppliedAgain) {
  const Scenario s = GetParam()();
  const std::string checksum = markdown::sha256_checksum_bytes(s.files.at(kDocPath));

  TempVault reference;
  build(reference, s);
  auto clean = run_driver(driver_args(reference, checksum), kFixedTime);
  ASSERT_EQ(clean.exit_code, 0) << clean.out;
  CrashScenario scenario{s.files, kDocPath, checksum, s.destinations, snapshot(reference.root())};

  TempVault traced;
  build(traced, s);
  const std::string trace = (traced.root() / "trace.txt").string();
  ASSERT_EQ(run_driver(driver_args(traced, checksum), with(kFixedTime, "TAVO_APPLY_CRASH_TRACE", trace)).exit_code, 0);
  std::vector<std::string> steps;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) steps.push_back(line);
  // An empty trace, as from a driver built without crash points, would let the loop below pass
  // without checking anything.
  ASSERT_GT(steps.size(), 20u);

  for (const auto& step : steps) {
    SCOPED_TRACE(s.name + " killed at " + step);
    TempVault vault;
    build(vault, s);
    // Each trace line has the form "name#k", which TAVO_APPLY_CRASH_AT accepts as it stands, so a
    // step reached five times is killed at each of its five arrivals.
    auto killed = run_driver(driver_args(vault, checksum), with(kFixedTime, "TAVO_APPLY_CRASH_AT", step));
    // If the driver survived, the step was not reached as in the traced run, and the second apply
    // would not be testing recovery.
    ASSERT_TRUE(killed.killed) << killed.out;
    auto again = run_driver(driver_args(vault, checksum), kFixedTime);
    for (const auto& violation : check_after_recovery(scenario, vault.root(), again.out)) ADD_FAILURE() << violation;
  }
}

INSTANTIATE_TEST_SUITE_P(Flows, CrashMatrix,
                         ::testing::Values(&memory_scenario, &wiki_create_scenario, &wiki_update_scenario),
                         [](const auto& info) {
                           // The names go by position and must follow the order of the Values list
                           // above.
                           return std::string(info.index == 0 ? "Memory" : info.index == 1 ? "WikiCreate" : "WikiUpdate");
                         });

// Killed right after the first memory file was published; before the next apply the memory
// folder is moved out of the vault and left behind as a link. The journal names files out
// there now: the recovery touches none of them, nor the journal.
TEST(CrashThenLink, RecoveryThroughALinkLeavingTheVaultIsRefused) {
  const Scenario s = memory_scenario();
  const std::string checksum = markdown::sha256_checksum_bytes(s.files.at(kDocPath));
  TempVault vault;
  TempVault outside;
  build(vault, s);
  // A bare step name means its first arrival, so mem_a.md is in place while mem_c.md is still to
  // come.
  auto killed = run_driver(driver_args(vault, checksum), with(kFixedTime, "TAVO_APPLY_CRASH_AT", "memory.linked"));
  ASSERT_TRUE(killed.killed) << killed.out;
  ASSERT_TRUE(vault.exists("Knowledge/memory/mem_a.md"));
  std::filesystem::rename(vault.root() / "Knowledge/memory", outside.root() / "memory");
  std::filesystem::create_directory_symlink(outside.root() / "memory", vault.root() / "Knowledge/memory");
  // Both trees are recorded after the folder has been moved and linked, so any later difference
  // comes from the second apply alone.
  const auto inside_before = snapshot(vault.root(), true);
  const auto outside_before = snapshot(outside.root(), true);

  auto again = run_driver(driver_args(vault, checksum), kFixedTime);
  // With exceptions turned off, bad JSON gives a discarded value, and the test can then show the
  // raw output.
  const auto envelope = nlohmann::json::parse(again.out, nullptr, false);
  ASSERT_FALSE(envelope.is_discarded()) << again.out;
  EXPECT_EQ(envelope["ok"], false);
  EXPECT_EQ(envelope["error"]["code"], "UNSAFE_PATH");
  EXPECT_EQ(envelope["error"]["message"], "Knowledge path resolves outside the vault: Knowledge/memory/mem_a.md");
  EXPECT_EQ(snapshot(vault.root(), true), inside_before);
  EXPECT_EQ(snapshot(outside.root(), true), outside_before);
}

// Every driver waits on one pipe, so all start together; the one that gets the locks holds
// them until every other one has answered.
std::vector<ProcessResult> apply_at_once(const TempVault& vault, const std::string& checksum, int n) {
  // Nothing is written to the pipe: closing its last write end is the start signal. O_CLOEXEC
  // keeps that end out of the drivers, where an inherited copy would hold the pipe open and stop
  // the signal from arriving.
  int gate[2];
  EXPECT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const std::string release = (vault.root() / "release").string();
  const std::map<std::string, std::string> env{
      {"TAVO_APPLY_DRIVER_WAIT", "1"}, {"TAVO_APPLY_HOLD_AT", "apply.locked"}, {"TAVO_APPLY_HOLD_UNTIL", release}};
  std::vector<Child> children;
  for (int i = 0; i < n; ++i) children.push_back(spawn_driver(driver_args(vault, checksum), env, gate[0]));
  ::close(gate[0]);
  ::close(gate[1]);
  std::map<int, int> status;
  // Reaps whichever children end first. With n = 16 these are the 15 that were turned away, since
  // the holder of the locks stays at "apply.locked" until the release file exists.
  for (int i = 0; i + 1 < n; ++i) {
    int s = 0;
    const int pid = ::waitpid(-1, &s, 0);
    status[pid] = s;
  }
  // Creating the file lets the holder go on. It lies in the vault root and is removed before
  // returning, so later snapshots don't contain it.
  std::ofstream(release).put('x');
  std::vector<ProcessResult> results;
  for (auto& c : children) {
    ProcessResult r;
    char buffer[4096];
    // Reads to end of file before waiting for the last driver, which could otherwise block on a
    // full pipe and never exit.
    for (ssize_t k; (k = ::read(c.out_fd, buffer, sizeof buffer)) > 0;) r.out.append(buffer, static_cast<size_t>(k));
    ::close(c.out_fd);
    // A child reaped in the loop above cannot be waited for again, so its stored status is used.
    if (!status.contains(c.pid)) ::waitpid(c.pid, &status[c.pid], 0);
    r.exit_code = WIFEXITED(status[c.pid]) ? WEXITSTATUS(status[c.pid]) : -1;
    results.push_back(std::move(r));
  }
  std::filesystem::remove(release);
  return results;
}

// Exactly one success is allowed and every other answer must be APPLY_IN_PROGRESS: 16 results mean
// 1 and 15. Any other error fails the test with its raw output.
void expect_one_winner(const std::vector<ProcessResult>& results) {
  int ok = 0;
  int busy = 0;
  for (const auto& r : results) {
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    if (j["ok"] == true) {
      ++ok;
    } else if (j["error"]["code"] == "APPLY_IN_PROGRESS") {
      ++busy;
      EXPECT_EQ(j["error"]["message"], "Decision document apply is already in progress");
    } else {
      ADD_FAILURE() << r.out;
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(busy, static_cast<int>(results.size()) - 1);
}

void expect_no_lock_files(const TempVault& vault) {
  for (const auto& [path, _] : snapshot(vault.root(), true)) EXPECT_FALSE(path.starts_with(".tavo/")) << path;
}

// The run that succeeds must also have taken its lock files away, and its last memory file must be
// there.
TEST(CrossProcess, SixteenAppliesOfOneDocumentGiveOneSuccess) {
  TempVault vault;
  const auto doc = memory_document({{"yes", "a"}, {"yes", "b"}});
  vault.write(kDocPath, doc);
  expect_one_winner(apply_at_once(vault, markdown::sha256_checksum_bytes(doc), 16));
  expect_no_lock_files(vault);
  EXPECT_TRUE(vault.exists("Knowledge/memory/mem_b.md"));
}

TEST(CrossProcess, OneStaleLockIsTakenOverByOneProcessOnly) {
  TempVault vault;
  const auto doc = memory_document({{"yes", "a"}});
  vault.write(kDocPath, doc);
  const std::string lock = ".tavo/knowledge/apply-lock/doc_review.lock";
  vault.write(lock, "");
  // The age is set against the real clock, because apply_at_once passes no TAVO_APPLY_DRIVER_TIME.
  const auto old = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(2));
  // The pair is access time, then modification time. RealFileSystem::stat reports the second.
  const struct timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (vault.root() / lock).c_str(), times, 0), 0);
  expect_one_winner(apply_at_once(vault, markdown::sha256_checksum_bytes(doc), 16));
  expect_no_lock_files(vault);
}

}  // namespace
}  // namespace tavo::knowledge::apply

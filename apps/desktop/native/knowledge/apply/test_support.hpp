// Test helpers: temporary vaults, decision documents, a file system that fails on demand,
// a settable clock, and the on-disk checks the crash tests share.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/apply/env.hpp"
#include "knowledge/apply/records.hpp"

namespace tavo::knowledge::apply::testing {

class TempVault {
 public:
  TempVault();
  ~TempVault();
  TempVault(const TempVault&) = delete;
  TempVault& operator=(const TempVault&) = delete;
  const fs::path& root() const { return root_; }
  void write(const std::string& relative, const std::string& bytes) const;
  std::optional<std::string> read(const std::string& relative) const;
  bool exists(const std::string& relative) const;

 private:
  fs::path root_;
};

// Every regular file below the root by vault-relative path; ".tavo/" left out unless asked.
std::map<std::string, std::string> snapshot(const fs::path& root, bool include_state = false);

struct MemoryItemSpec {
  std::string answer;  // "yes", "no", "other", or "" for no selection
  std::string name;    // memory "mem_{name}", change "change_{name}", decision "decision_{name}"
};
// A pending memory decision document with one proposal and one decision per item.
std::string memory_document(const std::vector<MemoryItemSpec>& items, const std::string& doc_id = "doc_review");

struct WikiItemSpec {
  std::string answer;
  std::string name;
  std::string path;                       // page path as the proposal writes it
  std::optional<std::string> expected;    // set for an update
  std::string page_type = "concept";
};
std::string wiki_document(const std::vector<WikiItemSpec>& items, const std::string& doc_id = "doc_review");

// A valid existing wiki page file.
std::string wiki_page_file(const std::string& id, const std::string& title, const std::string& body,
                           const std::string& status = "active");

inline const std::string kDocPath = "Knowledge/decisions/2026-03-14T091502Z-review.md";

ApplyDecisionDocumentRequest request_for(const std::string& document_text, const std::string& path = kDocPath);

// The real file system, with a hook that can fail any call before it is made.
class FaultyFileSystem : public RealFileSystem {
 public:
  enum class Op { Read, Exists, List, CreateDirs, Write, CreateExclusive, Rename, Link, Remove, RemoveTree, Stat };
  // Return an error to fail the call with it.
  std::function<std::optional<std::error_code>(Op, const fs::path&)> fault;
  // Applied to the bytes of every successful read.
  std::function<void(const fs::path&, std::string&)> corrupt_read;

  // Fails the n-th (from 1) call of `op` whose path contains `needle`.
  void fail_nth(Op op, std::string needle, int n, int err = 5 /* EIO */);

  IoResult<std::string> read(const fs::path& path) override;
  IoResult<bool> exists(const fs::path& path) override;
  IoResult<std::vector<std::string>> list_names(const fs::path& dir) override;
  IoResult<void> create_directories(const fs::path& path) override;
  IoResult<void> write_synced(const fs::path& path, std::string_view bytes) override;
  IoResult<void> create_exclusive(const fs::path& path) override;
  IoResult<void> rename(const fs::path& from, const fs::path& to) override;
  IoResult<void> hard_link(const fs::path& existing, const fs::path& link) override;
  IoResult<void> remove_file(const fs::path& path) override;
  IoResult<void> remove_tree(const fs::path& path) override;
  IoResult<FileStat> stat(const fs::path& path) override;

 private:
  std::optional<std::error_code> check(Op op, const fs::path& path) const;
};

class ManualClock : public Clock {
 public:
  std::chrono::system_clock::time_point t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} +
                                            std::chrono::hours(9) + std::chrono::minutes(15) +
                                            std::chrono::seconds(2);
  std::chrono::system_clock::time_point now() const override { return t; }
};

// A file system, a clock and the environment made of them.
struct TestEnv {
  FaultyFileSystem fs;
  ManualClock clock;
  ApplyEnv env() { return ApplyEnv{fs, clock}; }
};

}  // namespace tavo::knowledge::apply::testing

namespace tavo::knowledge::apply::testing {

struct ProcessResult {
  bool killed = false;  // ended by SIGKILL
  int exit_code = -1;
  std::string out;
};

// A started driver; `stdin_fd` (when not -1) becomes its standard input.
struct Child {
  int pid = -1;
  int out_fd = -1;
};
Child spawn_driver(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   int stdin_fd = -1);
ProcessResult wait_child(Child child);
ProcessResult run_driver(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

// One document applied in a vault, with the outcome of an uninterrupted apply to compare with.
struct CrashScenario {
  std::map<std::string, std::string> initial;  // every file of the vault before
  std::string document_path;
  std::string checksum;  // of the document as the editor saw it
  std::vector<std::string> destinations;
  std::map<std::string, std::string> reference;  // every file outside ".tavo/" after a clean apply
};

// What must hold after a killed apply and one more apply whose envelope is `envelope`;
// each violation as one line.
std::vector<std::string> check_after_recovery(const CrashScenario& scenario, const fs::path& root,
                                              const std::string& envelope);

}  // namespace tavo::knowledge::apply::testing

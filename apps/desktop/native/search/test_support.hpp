#pragma once
// Fixtures of the search tests: a vault in a temp directory with a search state on it, waiting
// for the writer, and a direct look into the database file.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "search/db.hpp"
#include "search/mod.hpp"
#include "vault/test_support.hpp"

namespace tavo::search::test {

using vault::test::TempDir;

// Polls `pred` until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The canonical form of a path.
std::string canonical(const std::string& path);

// A vault directory, a data root and a search state whose "app-global" index lies there.
class SearchFixture {
 public:
  SearchFixture();
  ~SearchFixture();
  SearchState& state() { return *state_; }
  std::shared_ptr<SearchState> handle() { return state_; }
  const TempDir& vault() const { return vault_; }
  const std::string& root() const { return root_; }
  std::filesystem::path data_root() const { return data_.path(); }
  void write(std::string_view rel, std::string_view content) const { vault_.write(rel, content); }

  // Switches to the vault with the given configuration, waits for the writer to settle.
  void open(IndexerConfig config = quiet_config());
  // Waits until every job sent to the current writer has been handled.
  void settle();
  // A connection of the test's own to the current index file.
  db::Connection db() const;
  std::filesystem::path db_path() const;

  static IndexerConfig quiet_config();  // no rebuild on open

 private:
  TempDir vault_;
  TempDir data_;
  std::string root_;
  std::shared_ptr<SearchState> state_;
};

// Doc ids in the index, ascending.
std::vector<std::string> doc_ids(const db::Connection& c);
// One integer from a query without parameters.
int64_t scalar(const db::Connection& c, const std::string& sql);

// The levels of the full-text index, lowest first, as its structure record holds them: the
// segments on each and how many of them are inputs of a merge under way.
struct FtsLevel {
  int64_t segments = 0;
  int64_t merging = 0;
  bool operator==(const FtsLevel&) const = default;
};
std::vector<FtsLevel> fts_levels(const db::Connection& c);

// Waits until every writer thread of the process has ended.
void wait_writers_ended();

}  // namespace tavo::search::test

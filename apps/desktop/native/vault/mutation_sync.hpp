#pragma once
// Records a change the application is about to make in the ledger, and tells search once it
// is made.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "vault/ledger.hpp"
#include "vault/services.hpp"

namespace tavo::vault::mutation_sync {

struct Write {
  std::string path;
  bool is_dir = false;
};
struct Delete {
  std::string path;
  bool is_dir = false;
};
struct Rename {
  std::string from;
  std::string to;
  bool is_dir = false;
};
using AppMutation = std::variant<Write, Delete, Rename>;

struct RecordedAppMutation {
  uint64_t ledger_id = 0;
  AppMutation mutation;
};

class AppMutationSync {
 public:
  // `search` may be null (no index): notices are then skipped.
  AppMutationSync(watcher::ExpectedMutationLedger& ledger, SearchService* search, std::string source)
      : ledger_(ledger), search_(search), source_(std::move(source)) {}

  RecordedAppMutation record(AppMutation mutation);
  std::expected<void, std::string> notify_applied(const RecordedAppMutation& recorded);

 private:
  watcher::ExpectedMutationLedger& ledger_;
  SearchService* search_;
  std::string source_;
};

}  // namespace tavo::vault::mutation_sync

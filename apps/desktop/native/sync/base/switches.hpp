#pragma once
// Switches that turn one kept piece of state or one step done ahead off, for the benchmark that
// weighs each against the runs without it (sync/DESIGN.md, "Switches"). Not a setting of the
// application: read once from TAVO_SYNC_OFF (names separated by commas), and set by a benchmark.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace tavo::sync {

enum class KeptPiece : uint32_t {
  Connections,      // kept connections
  RowMemo,          // the connection's memo of file rows
  FolderListings,   // folder listings of earlier walks
  WriteStamps,      // the pull's write stamps
  RememberedTrees,  // remembered trees
  TreeTexts,        // kept tree texts
  TreeChanges,      // trees written as changes against the head's
  Pools,            // the loops' kept helper threads
  ScanAhead,        // the scan ahead of the run
  RowsFromPull,     // the push starting from the rows of the pull before it
  DatabaseAhead,    // database work on a thread ahead of its owner (the pull's writes, the push's
                    // tree cache and a checkpoint's rows)
  DownloadAhead,    // the pull's commit bodies and packs fetched ahead
  ExchangeChecks,   // what each exchange of the pull's window displaced, checked on a few threads
                    // while the next files take their places
  EarlyWindows,     // the pull's window carried out while the next commit is on its way
  Count,
};

inline constexpr std::string_view kKeptNames[] = {
    "connections", "row-memo",     "folder-listings", "write-stamps",   "remembered-trees",
    "tree-texts",  "tree-changes", "pools",           "scan-ahead",     "rows-from-pull",
    "database-ahead", "download-ahead", "exchange-checks", "early-windows"};
static_assert(std::size(kKeptNames) == static_cast<size_t>(KeptPiece::Count));

inline constexpr uint32_t kept_bit(KeptPiece k) { return uint32_t{1} << static_cast<uint32_t>(k); }

// The pieces switched off by a list of names; an unknown name switches nothing.
inline uint32_t kept_off_by_names(std::string_view names) {
  uint32_t off = 0;
  while (!names.empty()) {
    const size_t comma = names.find(',');
    const std::string_view name = names.substr(0, comma);
    for (size_t i = 0; i < std::size(kKeptNames); ++i)
      if (kKeptNames[i] == name) off |= uint32_t{1} << i;
    names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
  }
  return off;
}

inline std::atomic<uint32_t>& kept_off_mask() {
  static std::atomic<uint32_t> off{[] {
    const char* names = std::getenv("TAVO_SYNC_OFF");
    return names ? kept_off_by_names(names) : uint32_t{0};
  }()};
  return off;
}

inline bool kept_on(KeptPiece k) { return (kept_off_mask().load(std::memory_order_relaxed) & kept_bit(k)) == 0; }

// For a benchmark weighing the pieces in one process: these are off from now on, the others on.
inline void set_kept_off(std::initializer_list<KeptPiece> off) {
  uint32_t mask = 0;
  for (KeptPiece k : off) mask |= kept_bit(k);
  kept_off_mask().store(mask, std::memory_order_relaxed);
}

}  // namespace tavo::sync

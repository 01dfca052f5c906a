// Knowledge search figures over a vault of 2,000 memory items: a query that matches titles,
// one found only in bodies, and one that matches nothing (every file still read and scored).
#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "knowledge/memory.hpp"
#include "knowledge/search.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Ids are padded to four digits, so 2,000 items run from mem_item_0000 to mem_item_1999 with names
// of equal length.
constexpr int kItems = 2000;
constexpr int kRuns = 15;

// The fixed seed makes the word and size choices repeat from one run of the same build to the
// next, so figures can be compared.
void make_vault(const fs::path& root) {
  std::mt19937 rng(7);
  const char* words[] = {"release", "graph", "meeting", "Überblick", "design", "budget", "roadmap", "café"};
  fs::create_directories(root / "Knowledge/memory");
  for (int i = 0; i < kItems; ++i) {
    tavo::knowledge::MemoryItem item;
    item.id = fmt::format("mem_item_{:04}", i);
    item.title = fmt::format("{} note {}", words[rng() % 8], i);
    item.kind = i % 3 == 0 ? std::optional<std::string>("fact") : std::nullopt;
    item.tags = {words[rng() % 8], words[rng() % 8]};
    item.created_at = item.updated_at = fmt::format("2024-05-{:02}T07:08:09Z", 1 + i % 28);
    item.proposal_id = "prop_bench";
    item.decision_document = "Knowledge/decisions/bench.md";
    // Sizes run from 300 to 2,799 bytes. The loop below adds whole lines, so a body ends at or a
    // little past its size.
    const std::size_t size = 300 + rng() % 2500;
    while (item.body.size() < size) item.body += fmt::format("{} line {} of text. ", words[rng() % 8], rng() % 1000);
    // Items 0, 50 and so on up to 1950 get the word, 40 in all, and no title or tag holds it.
    if (i % 50 == 0) item.body += "the needle sits here";
    item.body += '\n';
    std::ofstream(root / "Knowledge/memory" / (item.id + ".md"), std::ios::binary)
        << *tavo::knowledge::markdown::serialize_memory_item(item);
  }
}

void figure(const fs::path& root, const char* name, const char* query) {
  std::vector<double> ms;
  std::size_t hits = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto t0 = Clock::now();
    // The result is checked and counted after the clock has been read, so only the search is
    // timed.
    auto r = tavo::knowledge::search::search_memory_for_root(root, {query, 50, {}, {}});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) {
      fmt::print("{}: failed: {}\n", name, r.error().message);
      return;
    }
    hits = r->hits.size();
  }
  std::sort(ms.begin(), ms.end());
  // With 15 sorted runs, index 7 has seven runs on each side and is the true median.
  fmt::print("knowledge_search_memory_{}_median: {:.1f} ms ({} hits, {} files)\n", name, ms[ms.size() / 2], hits,
             kItems);
  fmt::print("knowledge_search_memory_{}_max: {:.1f} ms\n", name, ms.back());
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "tavo-knowledge-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in the buffer itself, so root can only be taken from tmpl
  // afterwards.
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  make_vault(root);
  figure(root, "title", "Graph");
  figure(root, "body", "needle");
  figure(root, "none", "zzzz");
  fs::remove_all(root);
  return 0;
}

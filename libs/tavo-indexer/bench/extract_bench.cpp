// Extraction throughput over real Markdown: the CommonMark suite's text and examples, and Debian's
// nodejs-doc API pages. Prints one line per corpus, "name: value MB/s", the median of the runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "tavo_indexer/extract.hpp"

namespace {

using tavo_indexer::testing::Note;

// One iteration extracts the whole corpus, so the rate is weighted by note size rather than being
// a mean over notes.
void run_extraction(benchmark::State& state, const std::vector<Note>* notes) {
  std::size_t bytes = 0;
  for (const Note& n : *notes) bytes += n.text.size();
  for (auto _ : state) {
    for (const Note& n : *notes) {
      auto doc = tavo_indexer::extract::extract_document(n.text);
      // Keeps the optimiser from discarding a result that nothing else reads.
      benchmark::DoNotOptimize(doc);
    }
  }
  // Wants the total over all iterations: a corpus of 2,000,000 bytes run 50 times reports
  // 100,000,000.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

// Collects each benchmark's median throughput while the console reporter prints as usual.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  // Ordered by name, so the closing lines come out alphabetically, not in order of registration.
  std::map<std::string, double> median_mb_per_s;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With several repetitions the library also reports mean and deviation rows; only the median
      // row is kept.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        const auto it = run.counters.find("bytes_per_second");
        // The counter is already a rate, so 250,000,000 becomes 250.0, in decimal megabytes. The
        // function name leaves out the suffixes for minimum time and repeats.
        if (it != run.counters.end()) median_mb_per_s[run.run_name.function_name] = it->second / 1e6;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const auto source = tavo_indexer::testing::source_dir(TAVO_DEFAULT_SOURCE_DIR);
  std::vector<Note> spec_text, examples, nodejs;
  // A corpus that cannot be loaded leaves its vector empty, which the registration loop below
  // skips.
  if (auto s = tavo_indexer::testing::commonmark_spec_text(source)) spec_text.push_back({"spec.txt", *s});
  if (auto e = tavo_indexer::testing::commonmark_examples(source)) examples = std::move(*e);
  if (auto d = tavo_indexer::testing::debian_markdown_docs(source)) nodejs = std::move(*d);

  const struct {
    const char* name;
    const std::vector<Note>* notes;
  } corpora[] = {
      {"extract_commonmark_spec_text", &spec_text},
      {"extract_commonmark_examples", &examples},
      {"extract_nodejs_doc_pages", &nodejs},
  };
  for (const auto& c : corpora) {
    if (c.notes->empty()) {
      std::fprintf(stderr, "%s: corpus not found, skipped\n", c.name);
      continue;
    }
    // Only the pointer is registered, so the vectors must stay alive and unchanged until the
    // benchmarks have run.
    benchmark::RegisterBenchmark(c.name, run_extraction, c.notes)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const auto& [name, mb] : reporter.median_mb_per_s) std::printf("%s: %.1f MB/s\n", name.c_str(), mb);
  return 0;
}

#pragma once
// What the sync benchmarks share: wall-clock and memory readings, and notes cut from the corpus.
#include <fmt/core.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "testing/corpus.hpp"

namespace tavo::sync::bench {

using Clock = std::chrono::steady_clock;

// Runs this program again with `args` (a child whose peak memory is its own) and answers its
// standard output without a trailing newline; `ok` tells whether it exited with status 0.
inline std::string run_self(const char* argv0, std::initializer_list<std::string> args, bool* ok = nullptr) {
  std::vector<const char*> argv{argv0};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execv("/proc/self/exe", const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1) line.push_back(c);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (ok) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline long peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// The Markdown pages of the corpus (one stand-in note when the system has none).
inline std::vector<std::string> corpus_texts() {
  std::vector<std::string> out;
  if (auto notes = tavo_indexer::testing::debian_markdown_docs(tavo_indexer::testing::source_dir(TAVO_SOURCE_ROOT)))
    for (auto& n : *notes) out.push_back(std::move(n.text));
  // Without the corpus a vault "of N MiB" would be millions of tiny files that fill the disk.
  if (out.empty()) {
    fmt::print(stderr, "no corpus notes: run tests/corpora/fetch-debian-docs (or install nodejs-doc)\n");
    std::exit(2);
  }
  return out;
}

// Note `i`: a slice of a corpus page of `base` to `base + spread` bytes, under a numbered title.
inline std::string note_text(const std::vector<std::string>& corpus, size_t i, size_t base, size_t spread) {
  const std::string& src = corpus[i % corpus.size()];
  size_t len = std::min<size_t>(src.size(), base + (i * 7919) % spread);
  size_t off = src.size() > len ? (i * 104729) % (src.size() - len) : 0;
  return fmt::format("# note {}\n\n", i) + src.substr(off, len);
}

// Notes of the corpus in 200 folders until they hold at least `target` bytes.
inline void write_corpus_vault(const std::filesystem::path& vault, uint64_t target) {
  const std::vector<std::string> corpus = corpus_texts();
  uint64_t total = 0;
  for (size_t i = 0; total < target; ++i) {
    std::filesystem::path p = vault / fmt::format("dir{:03}", i % 200) / fmt::format("note-{:07}.md", i);
    if (i < 200) std::filesystem::create_directories(p.parent_path());
    std::string t = note_text(corpus, i, 4000, 28000);
    total += t.size();
    std::ofstream(p, std::ios::binary).write(t.data(), static_cast<std::streamsize>(t.size()));
  }
}

}  // namespace tavo::sync::bench

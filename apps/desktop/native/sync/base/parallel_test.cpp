#include "sync/base/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tavo::sync {
namespace {

// Loops within loops, and loops of several threads at once, each do all their work once, though
// the helpers are fewer than the loops that want them.
TEST(ParallelFor, NestedAndConcurrentLoopsFinish) {
  std::atomic<long> sum{0};
  auto nested = [&] {
    parallel_for(40, 8, [&](size_t i) {
      parallel_for(50, 8, [&](size_t j) { sum += static_cast<long>(i * 50 + j); });
    });
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) callers.emplace_back(nested);
  nested();
  for (auto& t : callers) t.join();
  const long one = 2000L * 1999 / 2;
  EXPECT_EQ(sum.load(), 7 * one);

  std::vector<int> hits(10'000, 0);
  parallel_for(hits.size(), 8, [&](size_t i) { ++hits[i]; });
  EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 10'000);
  parallel_for(0, 8, [&](size_t) { ADD_FAILURE(); });
}

// What free_later is given goes once the thread's FreedAtEnd ends, or on a helper without one.
TEST(ParallelFor, FreedLaterGoesAtTheEndOfItsScope) {
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> seen = value;
  {
    FreedAtEnd scope;
    free_later(std::move(value));
    EXPECT_FALSE(seen.expired());
  }
  EXPECT_TRUE(seen.expired());

  auto other = std::make_shared<int>(2);
  std::weak_ptr<int> gone = other;
  free_later(std::move(other));
  for (int i = 0; i < 500 && !gone.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace tavo::sync

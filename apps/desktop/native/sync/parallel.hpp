#pragma once
// A plain parallel loop for the engine's batch work (scanning, planning).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace tavo::sync {

// Runs body(i) for every i below n on up to `workers` threads (this one included); fewer when
// threads cannot be started, as this one does everything that is left.
template <class Body>
void parallel_for(size_t n, size_t workers, Body body) {
  workers = std::min({workers, static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency())), n});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) body(i);
  };
  std::vector<std::thread> pool;
  for (size_t w = 1; w < workers; ++w) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& t : pool) t.join();
}

}  // namespace tavo::sync

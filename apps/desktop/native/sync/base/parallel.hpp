#pragma once
// A plain parallel loop for the engine's batch work (scanning, planning). The kept helpers and
// the frees after a run's answer: sync/DESIGN.md, 10 and 19.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/thread_pool.hpp"
#include "sync/base/switches.hpp"

namespace tavo::sync {

namespace detail {

// The loops' helpers, started once and kept: a thread started per loop costs more than a small
// loop's work, and a kept thread keeps its freed memory for the next loop. None when its threads
// cannot be started. Never destroyed: a run's thread may still loop while the process exits.
inline ThreadPool* loop_pool() {
  static ThreadPool* pool = [] () -> ThreadPool* {
    try {
      return new ThreadPool(2 * static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency())));
    } catch (const std::system_error&) {
      return nullptr;
    }
  }();
  return pool;
}

// One loop's helpers: a helper that starts after the loop has closed does nothing, and the loop
// waits only for the helpers that started before, so a loop never waits on a queued helper (which
// may be queued behind this very loop's caller, itself a helper of another loop).
struct LoopHelpers {
  std::mutex mu;
  std::condition_variable done;
  size_t active = 0;
  bool closed = false;
};

}  // namespace detail

// Runs body(i) for every i below n on up to `workers` threads (this one included); fewer when
// helpers are busy or cannot be started, as this one does everything that is left.
template <class Body>
void parallel_for(size_t n, size_t workers, Body body) {
  workers = std::min({workers, static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency())), n});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) body(i);
  };
  if (workers <= 1) {
    work();
    return;
  }
  if (ThreadPool* pool = kept_on(KeptPiece::Pools) ? detail::loop_pool() : nullptr) {
    auto helpers = std::make_shared<detail::LoopHelpers>();
    auto* run = &work;  // touched only by a helper counted as active, which this loop waits for
    for (size_t w = 1; w < workers; ++w) {
      try {
        pool->post([helpers, run] {
          {
            std::lock_guard lock(helpers->mu);
            if (helpers->closed) return;
            ++helpers->active;
          }
          struct Leave {
            detail::LoopHelpers& h;
            ~Leave() {
              std::lock_guard lock(h.mu);
              if (--h.active == 0) h.done.notify_all();
            }
          } leave{*helpers};
          (*run)();
        });
      } catch (const std::exception&) {
        break;  // out of memory: fewer helpers
      }
    }
    work();
    std::unique_lock lock(helpers->mu);
    helpers->closed = true;
    helpers->done.wait(lock, [&] { return helpers->active == 0; });
    return;
  }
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

// Runs `task` on one of the loops' helpers, whose memory is already in use and kept; here when
// none can take it.
template <class Task>
void run_later(Task task) {
  auto shared = std::make_shared<Task>(std::move(task));
  if (ThreadPool* pool = kept_on(KeptPiece::Pools) ? detail::loop_pool() : nullptr) {
    try {
      if (pool->post([shared] { (*shared)(); })) return;
    } catch (const std::exception&) {
      // out of memory: run here
    }
  }
  (*shared)();
}

// Holds what free_later is given on this thread until it ends: a run frees its large structures
// once it has answered.
class FreedAtEnd {
 public:
  FreedAtEnd() : outer_(current()) { current() = this; }
  ~FreedAtEnd() { current() = outer_; }
  FreedAtEnd(const FreedAtEnd&) = delete;
  FreedAtEnd& operator=(const FreedAtEnd&) = delete;

  static FreedAtEnd*& current() {
    static thread_local FreedAtEnd* scope = nullptr;
    return scope;
  }
  void hold(std::shared_ptr<void> values) { held_.push_back(std::move(values)); }

 private:
  FreedAtEnd* outer_;
  std::vector<std::shared_ptr<void>> held_;
};

// Frees `values` when the thread's FreedAtEnd ends, else on a helper thread, so that the caller
// need not wait while a large structure is taken apart; here when neither can take them.
template <class... T>
void free_later(T&&... values) {
  auto bin = std::make_shared<std::tuple<std::decay_t<T>...>>(std::forward<T>(values)...);
  if (FreedAtEnd* scope = FreedAtEnd::current()) {
    try {
      scope->hold(std::move(bin));
      return;
    } catch (const std::exception&) {
      // out of memory: freed here
    }
  }
  run_later([bin = std::move(bin)]() mutable { bin.reset(); });
}

}  // namespace tavo::sync

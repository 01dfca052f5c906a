/*
 * Worker threads share one queue guarded by mu_, sleep on cv_ while it is empty, and exit only
 * once closing_ is set and the queue has drained.
 */
#include "common/thread_pool.hpp"

#include <cstdio>
#include <exception>

namespace tavo {

ThreadPool::ThreadPool(size_t threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i)
    workers_.emplace_back([this](std::stop_token st) { work(st); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  workers_.clear();  // joins
}

bool ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    if (closing_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void ThreadPool::work(std::stop_token) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closing_ || !queue_.empty(); });
      // The wait has ended, so an empty queue means closing_ is set. Testing the queue, not
      // closing_, lets tasks posted before shutdown still run.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // An exception leaving a thread's function would end the whole process through std::terminate.
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "task failed\n");
    }
  }
}

}  // namespace tavo

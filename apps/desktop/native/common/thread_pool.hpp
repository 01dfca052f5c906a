#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavo {

// A fixed set of worker threads running posted tasks in order of posting.
// Destruction stops accepting work, lets queued tasks finish and joins.
class ThreadPool {
 public:
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Returns false when the pool is shutting down.
  bool post(std::function<void()> task);
  size_t size() const { return workers_.size(); }

 private:
  void work(std::stop_token st);
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  bool closing_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace tavo

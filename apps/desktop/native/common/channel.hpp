#pragma once
// A small multi-producer, multi-consumer queue and a one-shot value, both cancellable with a
// std::stop_token. Shared by every subsystem that hands work between threads.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tavo {

template <class T>
class Channel {
 public:
  // False when the channel is closed.
  bool send(T value) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      q_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Blocks until a value arrives; none when closed and drained, or when stop is requested.
  std::optional<T> recv(std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, st, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return pop_locked();
  }

  // As recv, but gives up after the timeout.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, st, timeout, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return pop_locked();
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(mu_);
    return pop_locked();
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::optional<T> pop_locked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

// A value delivered once.
template <class T>
class OneShot {
 public:
  // False when a value was already set.
  bool set(T value) {
    {
      std::lock_guard lk(mu_);
      if (value_) return false;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
    return true;
  }

  std::optional<T> wait(std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, st, [&] { return value_.has_value(); })) return std::nullopt;
    return value_;
  }

  template <class Rep, class Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> timeout, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, st, timeout, [&] { return value_.has_value(); })) return std::nullopt;
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;
};

}  // namespace tavo

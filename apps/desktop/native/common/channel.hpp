#pragma once
// A small multi-producer, multi-consumer queue (unbounded, or bounded so that senders wait for
// room), a one-shot value, and a one-shot sender/receiver pair whose ends close the channel when
// dropped. All waits are cancellable with a std::stop_token. Shared by every subsystem that hands
// work between threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tavo {

template <class T>
class Channel {
 public:
  // Capacity 0: unbounded. Otherwise a send waits while `capacity` values are queued.
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}

  // False when the channel is closed (or, bounded, when stop was requested while full).
  bool send(T value, std::stop_token st = {}) {
    {
      std::unique_lock lk(mu_);
      if (capacity_ != 0 &&
          !room_.wait(lk, st, [&] { return closed_ || q_.size() < capacity_; }))
        return false;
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
    room_.notify_all();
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
    if (capacity_ != 0) room_.notify_one();
    return v;
  }
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any room_;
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

// ---- One-shot pair ----

// How a wait on a one-shot receiver ended.
enum class RecvStatus { Value, Closed, Cancelled, TimedOut };

template <class T>
struct RecvResult {
  RecvStatus status;
  std::optional<T> value;  // set only for Value
};

namespace detail {
template <class T>
struct OneShotShared {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotShared<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Delivers the value and spends the sender. False when the receiver is gone (or the sender
  // was already spent); the value is then dropped.
  bool send(T value) {
    auto s = std::move(s_);
    if (!s) return false;
    bool ok;
    {
      std::lock_guard lk(s->mu);
      ok = !s->receiver_gone;
      if (ok) s->value.emplace(std::move(value));
      s->sender_gone = true;
    }
    s->cv.notify_all();
    return ok;
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  void drop() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->sender_gone = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotShared<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotShared<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  // Waits for the value, the sender's drop or a stop request.
  RecvResult<T> wait(std::stop_token st = {}) {
    return wait_impl(st, [](auto& cv, auto& lk, auto& stop, auto pred) {
      cv.wait(lk, stop, pred);
      return true;
    });
  }

  // As wait, and gives up at the deadline.
  template <class Clock, class Duration>
  RecvResult<T> wait_until(std::chrono::time_point<Clock, Duration> deadline, std::stop_token st = {}) {
    return wait_impl(st, [&](auto& cv, auto& lk, auto& stop, auto pred) {
      cv.wait_until(lk, stop, deadline, pred);
      return Clock::now() < deadline;
    });
  }

  template <class Rep, class Period>
  RecvResult<T> wait_for(std::chrono::duration<Rep, Period> timeout, std::stop_token st = {}) {
    return wait_until(std::chrono::steady_clock::now() + timeout, st);
  }

 private:
  template <class WaitFn>
  RecvResult<T> wait_impl(std::stop_token st, WaitFn wait_fn) {
    if (!s_) return {RecvStatus::Closed, std::nullopt};
    std::unique_lock lk(s_->mu);
    const bool in_time = wait_fn(s_->cv, lk, st, [&] { return s_->value.has_value() || s_->sender_gone; });
    if (s_->value) {
      RecvResult<T> r{RecvStatus::Value, std::move(s_->value)};
      s_->value.reset();
      s_->sender_gone = true;
      return r;
    }
    if (s_->sender_gone) return {RecvStatus::Closed, std::nullopt};
    if (st.stop_requested()) return {RecvStatus::Cancelled, std::nullopt};
    if (!in_time) return {RecvStatus::TimedOut, std::nullopt};
    return {RecvStatus::Cancelled, std::nullopt};
  }
  void drop() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_gone = true;
    }
    s_.reset();
  }
  std::shared_ptr<detail::OneShotShared<T>> s_;
};

// A connected one-shot pair.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotShared<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace tavo

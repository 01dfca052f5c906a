/*
 * Moves each planned object forward through the states Planned, Asking, Queued, Fetching, Done and
 * Gone, skipping steps when it is left to its caller. One thread asks for targets in batches,
 * others run the GETs, and take() hands over a result or answers none. The entries, counters and
 * cursors that change once the threads run are guarded by mu_. All waiters share cv_, so each
 * tests its own condition again after a wake. Network calls and progress reports run with the lock
 * released.
 */
#include "sync/engine/download_ahead.hpp"
#include "sync/base/switches.hpp"

#include <algorithm>
#include <system_error>

namespace tavo::sync {

using Ev = TransferProgressEvent;

DownloadAhead::DownloadAhead(std::shared_ptr<const ObjectTransferQueue> queue, std::string workspace_id,
                             std::string device_id, const std::vector<std::vector<std::string>>& groups,
                             DownloadAheadLimits limits)
    : queue_(std::move(queue)),
      workspace_id_(std::move(workspace_id)),
      device_id_(std::move(device_id)),
      limits_(limits) {
  if (limits_.connections == 0) limits_.connections = static_cast<size_t>(queue_->config().max_download_concurrency);
  // A zero batch would let ask_loop() pass its wait, pick nothing and spin. An ahead limit below
  // the batch size could leave it waiting for room that never comes, as with 100 ahead and batches
  // of 200.
  limits_.batch_ids = std::max<size_t>(limits_.batch_ids, 1);
  limits_.ahead_ids = std::max(limits_.ahead_ids, limits_.batch_ids);
  size_t n = 0;
  for (const auto& g : groups) n += g.size();
  entries_.reserve(n);  // never grows again: by_id_ views the entries' ids
  std::unordered_map<std::string_view, size_t> seen;
  for (size_t g = 0; g < groups.size(); ++g)
    for (const auto& id : groups[g]) {
      if (id.empty() || seen.contains(id)) continue;
      entries_.push_back({.id = id, .group = g});
      seen.emplace(entries_.back().id, entries_.size() - 1);
    }
  by_id_ = std::move(seen);
  if (entries_.empty()) return;
  try {
    if (kept_on(KeptPiece::DownloadAhead)) {
      // The first batch is the ahead's before any caller can ask: the first commits never race
      // the batch call for their own objects.
      first_ = pick_batch();
      threads_.emplace_back([this] { ask_loop(); });
      for (size_t i = 0; i < limits_.connections; ++i) threads_.emplace_back([this] { fetch_loop(); });
      return;
    }
  } catch (const std::system_error&) {
    // no thread
  }
  // Without its threads nothing is fetched ahead: every object is left to its caller.
  {
    // Some threads may already run when a later one fails to start. The loops watch stopping_, not
    // the jthread stop token, so it must be set before clear() joins them; take() then answers
    // none even for entries already marked Asking.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  threads_.clear();
}

DownloadAhead::~DownloadAhead() {
  {
    // Set under the lock so that a loop between testing its condition and going to sleep can't
    // miss the wake; released before the join because the loops need mu_ to finish.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  threads_.clear();  // a GET or a batch call on its way ends first
}

bool DownloadAhead::planned(std::string_view object_id) const { return by_id_.contains(object_id); }

bool DownloadAhead::arrived(std::string_view object_id) const {
  auto at = by_id_.find(object_id);
  if (at == by_id_.end()) return true;
  std::lock_guard lk(mu_);
  const State s = entries_[at->second].state;
  return s == State::Planned || s == State::Done || s == State::Gone || stopping_;
}

uint64_t DownloadAhead::batch_calls() const {
  std::lock_guard lk(mu_);
  return batch_calls_;
}

uint64_t DownloadAhead::taken() const {
  std::lock_guard lk(mu_);
  return taken_;
}

// Gives back what the entry's state had claimed: a Queued entry only its place in outstanding_, a
// Fetching or Done one its bytes in held_ as well. Planned and Gone claimed nothing, so a second
// drop changes no counter.
void DownloadAhead::drop(Entry& e) {
  switch (e.state) {
    case State::Fetching:
    case State::Done:
      held_ -= static_cast<uint64_t>(e.target.size_bytes);
      [[fallthrough]];
    case State::Asking:
    case State::Queued:
      --outstanding_;
      break;
    default:
      break;
  }
  e.object.reset();
  e.state = State::Gone;
}

std::optional<DownloadedObject> DownloadAhead::take(std::string_view object_id) {
  auto at = by_id_.find(object_id);
  if (at == by_id_.end()) return std::nullopt;
  std::unique_lock lk(mu_);
  Entry& e = entries_[at->second];
  for (;;) {
    switch (e.state) {
      case State::Planned:  // not asked for yet: the caller's own
        e.state = State::Gone;
        return std::nullopt;
      case State::Gone:
        return std::nullopt;
      case State::Done: {
        std::optional<DownloadedObject> out = std::move(e.object);
        drop(e);
        ++taken_;
        cv_.notify_all();
        return out;
      }
      default:
        if (stopping_) return std::nullopt;
        // Lets next_fetch() start this object out of order and past the byte limit; otherwise the
        // caller could wait for it while objects not yet taken hold all the room.
        e.wanted = true;
        cv_.notify_all();
        cv_.wait(lk);
    }
  }
}

// Entries lie in group order, so advanced_ passes each one once and stops at the first entry of
// group `index`. An equal or older index changes nothing.
void DownloadAhead::advance(size_t index) {
  std::lock_guard lk(mu_);
  if (index <= current_group_) return;
  current_group_ = index;
  // Entries asked for or being fetched go once their call or GET ends.
  for (; advanced_ < entries_.size() && entries_[advanced_].group < index; ++advanced_) {
    Entry& e = entries_[advanced_];
    if (e.state == State::Planned) e.state = State::Gone;
    else if (e.state == State::Queued || e.state == State::Done) drop(e);
  }
  cv_.notify_all();
}

DownloadAhead::Picked DownloadAhead::pick_batch() {
  Picked out;
  while (next_plan_ < entries_.size() && out.ids.size() < limits_.batch_ids && outstanding_ < limits_.ahead_ids) {
    Entry& e = entries_[next_plan_];
    if (e.state == State::Planned) {
      e.state = State::Asking;
      ++outstanding_;
      out.ids.push_back(e.id);
      out.at.push_back(next_plan_);
    }
    ++next_plan_;
  }
  return out;
}

void DownloadAhead::ask_loop() {
  const auto max_attempts = static_cast<int64_t>(queue_->config().max_attempts);
  std::unique_lock lk(mu_);
  Picked picked = std::move(first_);
  for (;;) {
    if (picked.ids.empty()) {
      // A batch is asked once there is room for a whole one (or for the rest of the plan).
      cv_.wait(lk, [&] {
        // With the default limits, 250 outstanding leave room for 150: if 200 or more entries
        // remain, the loop waits until outstanding_ falls to 200, while a last 120 are asked at
        // once.
        const size_t room = limits_.ahead_ids - std::min(limits_.ahead_ids, outstanding_);
        return stopping_ ||
               (next_plan_ < entries_.size() && room >= std::min(limits_.batch_ids, entries_.size() - next_plan_));
      });
      if (stopping_) return;
      picked = pick_batch();
      if (picked.ids.empty()) continue;
    } else if (stopping_) {
      return;
    }
    const std::vector<std::string> ids = std::move(picked.ids);
    const std::vector<size_t> at = std::move(picked.at);
    picked = {};
    const uint64_t batch = ++batch_calls_;
    // take() and advance() don't change the state of Asking entries, so the indexes in `at` still
    // name this batch's entries in that state when the lock is back.
    lk.unlock();
    auto targets = queue_->download_targets(workspace_id_, device_id_, ids);
    lk.lock();
    if (!targets) {
      // The caller asks again for what it needs and meets the service's answer itself; nothing
      // more is asked ahead.
      for (size_t i : at) drop(entries_[i]);
      for (size_t i = next_plan_; i < entries_.size(); ++i)
        if (entries_[i].state == State::Planned) entries_[i].state = State::Gone;
      next_plan_ = entries_.size();
      cv_.notify_all();
      return;
    }
    std::unordered_map<std::string_view, const client::ObjectDownloadTargetDescriptor*> by_id;
    for (const auto& t : *targets) by_id.emplace(t.object_id, &t);
    const auto max_size = static_cast<int64_t>(std::min<uint64_t>(limits_.held_bytes, kMaxDownloadBytes));
    size_t queued = 0;
    for (size_t i : at) {
      Entry& e = entries_[i];
      auto t = by_id.find(e.id);
      // Not answered, or larger than what is held ahead: the caller's own.
      if (t == by_id.end() || t->second->size_bytes < 0 || t->second->size_bytes > max_size ||
          e.group < current_group_) {
        drop(e);
        continue;
      }
      e.target = *t->second;
      e.batch = batch;
      e.state = State::Queued;
      ++queued;
    }
    if (queued) batches_[batch].left = queued;
    cv_.notify_all();
    if (queued) {
      lk.unlock();
      queue_->report(Ev{Ev::Started{TransferDirection::Download, queued, 1, max_attempts}});
      lk.lock();
    }
  }
}

DownloadAhead::Entry* DownloadAhead::next_fetch() {
  // An entry past Queued never returns to it, so the cursor can leave Fetching, Done and Gone
  // entries behind for good.
  while (next_queued_ < next_plan_) {
    const State s = entries_[next_queued_].state;
    if (s == State::Planned || s == State::Asking || s == State::Queued) break;
    ++next_queued_;
  }
  Entry* head = nullptr;
  for (size_t i = next_queued_; i < next_plan_; ++i) {
    Entry& e = entries_[i];
    if (e.state != State::Queued) continue;
    if (e.wanted) return &e;
    if (!head) head = &e;
  }
  // Only the head is tried against the limit: with 60 MiB held of 64, an 8 MiB head waits, and a
  // smaller object behind it waits too unless a caller wants it.
  if (head && (held_ == 0 || held_ + static_cast<uint64_t>(head->target.size_bytes) <= limits_.held_bytes)) return head;
  return nullptr;
}

bool DownloadAhead::end_get(uint64_t batch) {
  auto it = batches_.find(batch);
  if (it == batches_.end() || --it->second.left > 0) return false;
  batches_.erase(it);
  return true;
}

void DownloadAhead::fetch_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    Entry* e = nullptr;
    cv_.wait(lk, [&] { return stopping_ || (e = next_fetch()) != nullptr; });
    if (stopping_) return;
    // Claimed and counted under the same lock as the pick, so no two threads take one entry and
    // parallel GETs use up room before their bytes arrive.
    e->state = State::Fetching;
    held_ += static_cast<uint64_t>(e->target.size_bytes);
    lk.unlock();
    // Read without the lock: entries_ doesn't reallocate, and other threads leave the target and
    // state of a Fetching entry alone.
    auto got = queue_->fetch_target(e->target);
    if (got) queue_->report(Ev{Ev::ObjectCompleted{TransferDirection::Download}});
    lk.lock();
    if (got && e->group >= current_group_) {
      e->object = std::move(*got);
      e->state = State::Done;
    } else {
      drop(*e);  // failed (the caller fetches it again and meets the failure) or no longer wanted
    }
    const bool last = end_get(e->batch);
    cv_.notify_all();
    if (last) {
      lk.unlock();
      queue_->report(Ev{Ev::Finished{TransferDirection::Download}});
      lk.lock();
    }
  }
}

}  // namespace tavo::sync

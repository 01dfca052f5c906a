#pragma once
// The objects of the commits a pull is about to apply, fetched ahead of their use: the download
// addresses of many commits' objects in one download-batch call, their GETs several at a time, in
// the order the commits are applied.
//
// Validity: an object fetched here serves one caller once, within the pull that planned it, as
// the queue fetched and checked it for the target the service gave in that pull; it is dropped
// unused once its caller has moved past its commit. Nothing here is written anywhere, and an
// object that is not to be had from here (not planned, too large, refused by the service, or
// failed) is left to its caller, which fetches it as it would without this.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sync/engine/transfer.hpp"

namespace tavo::sync {

struct DownloadAheadLimits {
  size_t batch_ids = 200;                 // object ids asked in one download-batch call
  size_t ahead_ids = 400;                 // objects asked for and not yet handed out or dropped
  uint64_t held_bytes = uint64_t{64} << 20;  // bytes fetched or being fetched and not yet handed out
  size_t connections = 0;                 // GETs at a time; 0 takes the queue's download concurrency
};

class DownloadAhead {
 public:
  // `groups`: the object ids of each commit, in the order the commits are applied. An id named
  // twice is planned once, for its first group.
  DownloadAhead(std::shared_ptr<const ObjectTransferQueue> queue, std::string workspace_id, std::string device_id,
                const std::vector<std::vector<std::string>>& groups, DownloadAheadLimits limits = {});
  ~DownloadAhead();
  DownloadAhead(const DownloadAhead&) = delete;
  DownloadAhead& operator=(const DownloadAhead&) = delete;

  // The object as fetched ahead, waiting while it is on its way; none when it is to be fetched by
  // the caller. Each object is handed out once.
  std::optional<DownloadedObject> take(std::string_view object_id);
  // Whether the object was planned here (whatever became of it).
  bool planned(std::string_view object_id) const;
  // Whether a take of the object would answer without waiting for a transfer: it is here, or it
  // is not to be had from here (not planned, or left to the caller).
  bool arrived(std::string_view object_id) const;
  // The caller applies group `index` now: what is left of the groups before it goes.
  void advance(size_t index);

  // Download-batch calls made, and objects handed out.
  uint64_t batch_calls() const;
  uint64_t taken() const;

 private:
  enum class State { Planned, Asking, Queued, Fetching, Done, Gone };
  struct Entry {
    std::string id;
    size_t group = 0;
    State state = State::Planned;
    bool wanted = false;  // a caller waits for it
    client::ObjectDownloadTargetDescriptor target;
    std::optional<DownloadedObject> object;
    uint64_t batch = 0;  // the batch call that gave its target
  };
  struct Batch {
    size_t left = 0;  // GETs not ended
  };

  struct Picked {
    std::vector<std::string> ids;
    std::vector<size_t> at;  // their entries
  };
  // The next entries to ask for, marked as asked (lock held, or before the threads start).
  Picked pick_batch();
  void ask_loop();
  void fetch_loop();
  // The next queued entry a GET may start on: one a caller waits for, else the first in order when
  // it fits the bytes held (or nothing is held). Lock held.
  Entry* next_fetch();
  void drop(Entry& e);  // lock held
  // Whether the GET of batch `batch` that ended was its last (lock held).
  bool end_get(uint64_t batch);

  std::shared_ptr<const ObjectTransferQueue> queue_;
  std::string workspace_id_, device_id_;
  DownloadAheadLimits limits_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, size_t> by_id_;
  size_t next_plan_ = 0;     // first entry not yet asked for
  size_t next_queued_ = 0;   // no entry before it is queued
  size_t current_group_ = 0;
  size_t advanced_ = 0;      // entries before it are of groups before current_group_
  size_t outstanding_ = 0;   // entries asked for and not yet handed out or dropped
  uint64_t held_ = 0;
  uint64_t batch_calls_ = 0, taken_ = 0;
  std::unordered_map<uint64_t, Batch> batches_;
  Picked first_;  // the first batch, picked before any caller could take
  bool asking_done_ = false;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace tavo::sync

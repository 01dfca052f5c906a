#pragma once
// The packs one run has opened, kept for later reads of their entries (merge bases) within a
// bound on the bytes they hold; the least recently used pack leaves first.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sync/base/errors.hpp"
#include "sync/format/packer.hpp"

namespace tavo::sync {

inline constexpr uint64_t kPackCacheMaxBytes = 64u << 20;

class PackCache {
 public:
  using Pack = std::shared_ptr<const UnpackedPack>;
  using Loader = std::function<SyncResult<UnpackedPack>()>;

  explicit PackCache(uint64_t max_bytes = kPackCacheMaxBytes) : max_bytes_(max_bytes) {}

  // The pack `object_id` as sealed for `commit_id`: the one kept, else `load`'s (kept when it
  // fits the bound). A failed load is answered and nothing is kept.
  SyncResult<Pack> get(std::string_view object_id, std::string_view commit_id, const Loader& load);
  // Keeps a pack opened elsewhere that its opener no longer needs.
  void offer(std::string_view object_id, std::string_view commit_id, UnpackedPack pack);

  uint64_t bytes() const { return bytes_; }
  size_t size() const { return by_key_.size(); }

 private:
  struct Slot {
    std::string key;
    Pack pack;
    uint64_t bytes = 0;
  };
  Pack keep(std::string key, UnpackedPack pack);

  uint64_t max_bytes_;
  uint64_t bytes_ = 0;
  std::list<Slot> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Slot>::iterator> by_key_;
};

}  // namespace tavo::sync

/*
 * Finds a pack by object and commit, loading it on a miss, and drops packs from the old end of a
 * list until a new one fits the byte bound. The list, the map of iterators into it and the byte
 * total have to change together. Callers share ownership, so a dropped pack lives on while one of
 * them still holds it.
 */
#include "sync/engine/pack_cache.hpp"

namespace tavo::sync {
namespace {

// The zero byte keeps the pair ab, c apart from a, bc.
std::string key_of(std::string_view object_id, std::string_view commit_id) {
  std::string key(object_id);
  key.push_back('\0');
  key.append(commit_id);
  return key;
}

uint64_t held_bytes(const UnpackedPack& pack) {
  // The archive is held whole, whichever of its entries are still wanted.
  uint64_t n = pack.archive ? pack.archive->view().size() : 0;
  for (const auto& [id, entry] : pack.entries) n += id.size() + entry.hash_hex.size();
  for (const auto& e : pack.index.entries) n += e.entry_id.size() + e.plaintext_hash.size();
  return n;
}

}  // namespace

SyncResult<PackCache::Pack> PackCache::get(std::string_view object_id, std::string_view commit_id,
                                           const Loader& load) {
  std::string key = key_of(object_id, commit_id);
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    // Splicing moves the slot without invalidating the iterator the map holds.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->pack;
  }
  auto pack = load();
  if (!pack) return std::unexpected(pack.error());
  return keep(std::move(key), std::move(*pack));
}

void PackCache::offer(std::string_view object_id, std::string_view commit_id, UnpackedPack pack) {
  std::string key = key_of(object_id, commit_id);
  if (by_key_.contains(key)) return;
  keep(std::move(key), std::move(pack));
}

PackCache::Pack PackCache::keep(std::string key, UnpackedPack pack) {
  // Measured before the pack is moved away.
  const uint64_t n = held_bytes(pack) + key.size();
  auto shared = std::make_shared<const UnpackedPack>(std::move(pack));
  if (n > max_bytes_) return shared;  // used once, never kept
  while (bytes_ + n > max_bytes_ && !order_.empty()) {
    bytes_ -= order_.back().bytes;
    by_key_.erase(order_.back().key);
    order_.pop_back();
  }
  // The slot gets a copy of the key, since the map takes the original next.
  order_.push_front({key, shared, n});
  by_key_.emplace(std::move(key), order_.begin());
  bytes_ += n;
  return shared;
}

}  // namespace tavo::sync

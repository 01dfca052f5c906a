#pragma once
// Packs: a deterministic ustar archive (index first, then one member per entry), one Zstandard
// frame, sealed under the per-kind subkey of the workspace key and bound to its commit.
// A pack thread's compressor kept from pack to pack (PackCompressor): sync/DESIGN.md, 20.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/keys/crypto.hpp"
#include "sync/base/errors.hpp"

namespace tavo::sync {

struct PackEntryInput {
  std::string entry_id;
  std::string bytes;
  std::string plaintext_hash;  // BLAKE3 hex of `bytes` when the caller has it; computed when empty
};

struct PackIndexEntry {
  std::string entry_id, plaintext_hash;
  int64_t size_bytes = 0;
  bool operator==(const PackIndexEntry&) const = default;
};

struct PackIndex {
  std::string format = "tavo.sync.pack";
  uint8_t version = 1;
  std::string pack_id;
  std::vector<PackIndexEntry> entries;
  bool operator==(const PackIndex&) const = default;
};

struct EncryptedPack {
  std::string object_id, ciphertext_sha256;
  uint64_t size_bytes = 0;
  std::string ciphertext;
};

// The archive of an opened pack, in memory of its own. A large one is mapped on its own, in huge
// pages where the system gives them, so that opening a pack touches few pages; it is given back
// whole when the last pack entry viewing it goes.
class PackArchive {
 public:
  explicit PackArchive(size_t capacity);  // std::bad_alloc when there is no memory for it
  ~PackArchive();
  PackArchive(const PackArchive&) = delete;
  PackArchive& operator=(const PackArchive&) = delete;

  char* data() { return data_; }
  size_t capacity() const { return capacity_; }
  void set_size(size_t n) { size_ = n < capacity_ ? n : capacity_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0, mapped_ = 0;
};

struct PackEntry {
  std::string_view bytes;         // within the pack's archive
  std::array<char, 64> hash_hex{};  // BLAKE3 of `bytes`, computed when the pack was opened
  std::string_view plaintext_hash() const { return {hash_hex.data(), hash_hex.size()}; }
};

struct UnpackedPack {
  PackIndex index;
  std::map<std::string, PackEntry> entries;      // by entry id
  std::shared_ptr<const PackArchive> archive;    // what the entries' bytes lie in
};

// Decompressed packs larger than this are refused before they are allocated.
inline constexpr size_t kMaxPackArchiveBytes = 256u << 20;

SyncResult<void> validate_entry_id(std::string_view id);
SyncResult<Key32> object_key(const Key32& workspace_key, std::string_view workspace_id, std::string_view object_kind);

SyncResult<EncryptedPack> encrypt_pack(const Key32& workspace_key, std::string_view workspace_id,
                                       std::string_view object_id, std::string_view object_kind,
                                       std::string_view commit_id, std::vector<PackEntryInput> entries);
// `limit` caps the decompressed archive; `archive_bytes`, when given, receives its size.
SyncResult<UnpackedPack> decrypt_pack(const Key32& workspace_key, std::string_view workspace_id,
                                      std::string_view object_id, std::string_view object_kind,
                                      std::string_view commit_id, std::string_view ciphertext,
                                      size_t limit = kMaxPackArchiveBytes, size_t* archive_bytes = nullptr);
// The same, opening `ciphertext` in place (its bytes are used up).
SyncResult<UnpackedPack> decrypt_pack(const Key32& workspace_key, std::string_view workspace_id,
                                      std::string_view object_id, std::string_view object_kind,
                                      std::string_view commit_id, std::string&& ciphertext,
                                      size_t limit = kMaxPackArchiveBytes, size_t* archive_bytes = nullptr);

// The inner layers on their own (the sealed blob's plaintext is the compressed archive).
SyncResult<std::string> build_pack_archive(std::string_view object_id, std::vector<PackEntryInput> entries);
// The entries of the result lie in a copy of `archive`.
SyncResult<UnpackedPack> read_pack_archive(std::string_view object_id, std::string_view archive);
SyncResult<std::string> compress_pack(std::string_view archive);
// The archive of `entries` compressed as compress_pack does, without holding the archive whole;
// then sealed as encrypt_pack seals it. The two make up encrypt_pack.
SyncResult<std::string> compress_pack_entries(std::string_view object_id, std::vector<PackEntryInput> entries);
// An entry of a pack whose bytes are read while the pack is compressed: its id, and the hash and
// size its bytes must have.
struct PackEntrySource {
  std::string entry_id, plaintext_hash;
  int64_t size_bytes = 0;
};
// Gives the bytes of the entry at that place of the list given, when they are due; none stops. The
// bytes need to stay only until the reader is called again.
using PackEntryReader = std::function<SyncResult<std::optional<std::string_view>>(size_t)>;
// compress_pack_entries of entries whose bytes are asked for one at a time, in the archive's
// order, and dropped once compressed, so that a pack's plaintext is never held whole. The index
// goes first, so bytes of another hash or size than declared, like a reader that gives none, give
// none: that pack is to be made again from bytes held. One pack after another on one thread,
// keeping the compressor and its output between them: a pack allocates nothing once the first of
// its size was made, and writes into memory already touched. Rule: the frame it gives is valid
// until its next pack; nothing else of a pack is carried into the next (each starts the
// compressor's session over).
class PackCompressor {
 public:
  PackCompressor();
  ~PackCompressor();
  PackCompressor(const PackCompressor&) = delete;
  PackCompressor& operator=(const PackCompressor&) = delete;

  SyncResult<std::optional<std::string_view>> compress_streamed(std::string_view object_id,
                                                                const std::vector<PackEntrySource>& entries,
                                                                const PackEntryReader& read);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
SyncResult<EncryptedPack> seal_compressed_pack(const Key32& workspace_key, std::string_view workspace_id,
                                               std::string_view object_id, std::string_view object_kind,
                                               std::string_view commit_id, std::string_view compressed);
// Every frame of the input, refused once the output would pass `limit`.
SyncResult<std::string> decompress_pack(std::string_view compressed, size_t limit = kMaxPackArchiveBytes);

std::string pack_index_json(const PackIndex& index);
SyncResult<PackIndex> parse_pack_index(std::string_view json);

}  // namespace tavo::sync

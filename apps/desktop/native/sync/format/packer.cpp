/*
 * Turns entries into one sealed pack and opens it again. Writing sorts the entries by id,
 * describes them in a JSON index, lays index and entries out as a tar archive, compresses that
 * into one zstd frame and encrypts it; opening undoes the layers in reverse and checks the entries
 * the index lists for size and hash before it returns views of them. The archive is either built
 * whole or streamed through ArchiveCompressor, which must know the archive's exact size before its
 * first byte. An opened pack shares ownership of the archive memory, because its entries point
 * into it.
 */
#include "sync/format/packer.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "sync/base/json_read.hpp"
#include "sync/base/types.hpp"
#include "sync/format/ustar.hpp"

namespace tavo::sync {

// The id becomes the last component of the tar path "entries/<id>", so a slash is refused, as are
// the names "." and "..". Dots elsewhere pass: "a..b" is a valid id. The ranges are plain ASCII
// comparisons, so the locale has no say. Both writing and reading a pack go through this check.
SyncResult<void> validate_entry_id(std::string_view id) {
  bool ok = !id.empty() && id != "." && id != ".." && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
  if (!ok) return std::unexpected(SyncError::invalid_argument("invalid pack entry id"));
  return {};
}

// Each kind has its own label, so a content pack and a checkpoint pack of one workspace are sealed
// under different subkeys. An unknown kind is an error, never a default label.
SyncResult<Key32> object_key(const Key32& workspace_key, std::string_view workspace_id, std::string_view kind) {
  if (kind == "content_pack") return derive_subkey(workspace_key, kPackLabel, workspace_id);
  if (kind == "checkpoint_pack") return derive_subkey(workspace_key, kCheckpointLabel, workspace_id);
  return std::unexpected(SyncError::invalid_argument("unsupported pack object kind"));
}

namespace {
// Archives from this size on are mapped on their own.
constexpr size_t kMappedArchiveBytes = size_t{1} << 20;
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

PackArchive::PackArchive(size_t capacity) : capacity_(capacity) {
  if (capacity >= kMappedArchiveBytes) {
    // Rounds up to whole huge pages: a capacity of 3 MiB maps 4 MiB. capacity_ keeps the size
    // asked for, so set_size() and view() never reach into the rounding.
    const size_t len = (capacity + kHugePage - 1) / kHugePage * kHugePage;
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Without huge pages the pages are small ones: slower to touch, the same bytes.
    (void)::madvise(p, len, MADV_HUGEPAGE);
    data_ = static_cast<char*>(p);
    // The rounded length, not the capacity, is what munmap needs. Nonzero also tells the
    // destructor that the memory came from mmap; zero means new[], and mixing the two up would
    // corrupt the heap.
    mapped_ = len;
  } else {
    data_ = new char[capacity ? capacity : 1];
  }
}

PackArchive::~PackArchive() {
  if (mapped_) ::munmap(data_, mapped_);
  else delete[] data_;
}

// Fields come in a fixed order without whitespace, so equal indexes give the same bytes. The
// text's length enters the archive size and the tar header, so callers make it once and use that
// same string for both. An index without entries gives an empty array.
std::string pack_index_json(const PackIndex& index) {
  std::string out = "{\"format\":";
  append_json_string(out, index.format);
  out += fmt::format(",\"version\":{},\"pack_id\":", index.version);
  append_json_string(out, index.pack_id);
  out += ",\"entries\":[";
  for (size_t i = 0; i < index.entries.size(); ++i) {
    const auto& e = index.entries[i];
    if (i) out += ',';
    out += "{\"entry_id\":";
    append_json_string(out, e.entry_id);
    out += ",\"plaintext_hash\":";
    append_json_string(out, e.plaintext_hash);
    // In the format string the first pair of braces is the value and the doubled one after it is a
    // literal brace that closes the entry's object.
    out += fmt::format(",\"size_bytes\":{}}}", e.size_bytes);
  }
  out += "]}";
  return out;
}

// Reads the JSON's shape only: the format name, version, sizes, hashes and ids are judged later by
// read_owned_archive. The callbacks get a field's position in the kIndex or kEntry table, so
// reordering a table means renumbering the cases below it.
SyncResult<PackIndex> parse_pack_index(std::string_view json) {
  static constexpr std::string_view kIndex[] = {"format", "version", "pack_id", "entries"};
  static constexpr std::string_view kEntry[] = {"entry_id", "plaintext_hash", "size_bytes"};
  json_read::Reader r(json);
  PackIndex index;
  auto read_entry = [&]() -> SyncResult<void> {
    PackIndexEntry e;
    auto res = r.record(kEntry, "PackIndexEntry", true, [&](size_t i) -> SyncResult<void> {
      // Position 2 in kEntry is size_bytes, the one number; the two fields before it are strings
      // and share the code below.
      if (i == 2) {
        auto v = r.i64();
        if (!v) return std::unexpected(v.error());
        e.size_bytes = *v;
        return {};
      }
      auto v = r.string();
      if (!v) return std::unexpected(v.error());
      (i == 0 ? e.entry_id : e.plaintext_hash) = std::move(*v);
      return {};
    });
    if (!res) return res;
    index.entries.push_back(std::move(e));
    return {};
  };
  auto res = r.record(kIndex, "PackIndex", true, [&](size_t i) -> SyncResult<void> {
    switch (i) {
      case 0: {
        auto v = r.string();
        if (!v) return std::unexpected(v.error());
        index.format = std::move(*v);
        return {};
      }
      case 1: {
        auto v = r.u8();
        if (!v) return std::unexpected(v.error());
        index.version = *v;
        return {};
      }
      case 2: {
        auto v = r.string();
        if (!v) return std::unexpected(v.error());
        index.pack_id = std::move(*v);
        return {};
      }
      // Position 3, the entries: read_entry appends one element per call, so the index keeps the
      // order of the JSON.
      default: return r.array(read_entry);
    }
  });
  if (!res) return std::unexpected(res.error());
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return index;
}

namespace {

// Sorts the entries by id, checks them and gives the index member's JSON.
SyncResult<std::string> prepare_pack_entries(std::string_view object_id, std::vector<PackEntryInput>& entries) {
  // Sorting makes the archive independent of the order the caller gave, and puts equal ids side by
  // side for the duplicate check below. It reorders the caller's vector itself, which is why the
  // callers can loop over it afterwards and meet the entries in the order of the index.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PackEntryInput& a, const PackEntryInput& b) { return a.entry_id < b.entry_id; });
  for (const auto& e : entries)
    if (auto r = validate_entry_id(e.entry_id); !r) return std::unexpected(r.error());
  for (size_t i = 1; i < entries.size(); ++i)
    if (entries[i].entry_id == entries[i - 1].entry_id)
      return std::unexpected(SyncError::invalid_argument("duplicate pack entry id"));
  PackIndex index;
  index.pack_id = std::string(object_id);
  index.entries.reserve(entries.size());
  // A hash given by the caller goes into the index as it stands. When the pack is opened the hash
  // is computed afresh from the bytes, so one that differs makes read_owned_archive refuse the
  // pack.
  for (const auto& e : entries)
    index.entries.push_back({e.entry_id, e.plaintext_hash.empty() ? blake3_hex(e.bytes) : e.plaintext_hash,
                             static_cast<int64_t>(e.bytes.size())});
  return pack_index_json(index);
}

std::string entry_member_name(std::string_view entry_id) {
  std::string name = "entries/";
  name += entry_id;
  return name;
}

}  // namespace

SyncResult<std::string> build_pack_archive(std::string_view object_id, std::vector<PackEntryInput> entries) {
  auto json = prepare_pack_entries(object_id, entries);
  if (!json) return std::unexpected(json.error());
  // An estimate from above, so that the writer need not grow: four blocks cover the index's
  // header, its padding and two closing blocks, and each entry adds a header and at most one block
  // of padding.
  size_t total = json->size() + 4 * ustar::kBlock;
  for (const auto& e : entries) total += e.bytes.size() + 2 * ustar::kBlock;
  ustar::Writer w;
  w.reserve(total);
  if (auto r = w.append_file("pack-index.json", *json); !r) return std::unexpected(r.error());
  for (const auto& e : entries)
    if (auto r = w.append_file(entry_member_name(e.entry_id), e.bytes); !r) return std::unexpected(r.error());
  return w.finish();
}

namespace {

// One frame of an archive streamed through a compressor into `out`: add() each piece in order,
// then finish(). The compressor's session starts over at start(). A `whole` output is given room
// for the frame's bound at once (a buffer used again for one pack after another keeps it); any
// other grows as it fills, from a guess of a sixteenth of the input.
class ArchiveCompressor {
 public:
  // Borrows both the context and the output, which must outlive this object. The context may be
  // null when zstd could not create one; start() reports that.
  ArchiveCompressor(ZSTD_CCtx* ctx, std::string& out, bool whole) : ctx_(ctx), out_(out), whole_(whole) {}

  SyncResult<void> start(uint64_t total) {
    if (!ctx_) return std::unexpected(SyncError::storage("failed to create zstd compressor"));
    // Drops whatever frame an earlier pack left unfinished, but keeps the context's memory. It has
    // to come first, since the level and the pledged size can only be set before a frame is under
    // way. Level 0 stands for zstd's default level.
    size_t rc = ZSTD_CCtx_reset(ctx_, ZSTD_reset_session_only);
    if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, 0);
    // The pledged size is written into the frame header, where decompress_archive finds it and
    // allocates the archive exactly. zstd fails the frame if the bytes fed differ from it in
    // number, so archive_size() must count just what member() and finish() feed.
    if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setPledgedSrcSize(ctx_, total);
    if (ZSTD_isError(rc)) return std::unexpected(SyncError::storage(ZSTD_getErrorName(rc)));
    bound_ = ZSTD_compressBound(total);
    out_.clear();
    // clear() kept the capacity, so a reused output that is already large enough allocates nothing
    // here. For the growing kind, an archive of 16 MiB starts with 1 MiB plus 64 KiB.
    out_.reserve(whole_ ? bound_ : std::min<size_t>(bound_, total / 16 + (64u << 10)));
    return {};
  }
  // A member: its header, its bytes and its padding.
  SyncResult<void> member(const std::array<char, ustar::kBlock>& header, std::string_view data) {
    if (auto r = feed({header.data(), header.size()}, ZSTD_e_continue); !r) return r;
    if (auto r = feed(data, ZSTD_e_continue); !r) return r;
    // Fills the last block with zeros: 700 bytes of data are padded to 1024, so 324 zeros follow.
    // Data that ends on a block boundary, or is empty, gives an empty piece, which feed() accepts.
    return feed({kZeros, ustar::padded_size(data.size()) - data.size()}, ZSTD_e_continue);
  }
  SyncResult<void> finish() {
    // Two zero blocks end a tar archive, and ZSTD_e_end closes the frame and flushes what the
    // compressor still holds. Until this has succeeded the output is not a whole frame.
    if (auto r = feed({kZeros, sizeof kZeros}, ZSTD_e_end); !r) return r;
    // Trimming costs a copy, so it is done only when the spare room is over an eighth of the
    // content: 800 KiB in a 1 MiB buffer is trimmed, 1000 KiB is not. A `whole` output keeps its
    // room for the next pack.
    if (!whole_ && out_.capacity() - out_.size() > out_.size() / 8) out_.shrink_to_fit();
    return {};
  }

 private:
  static constexpr char kZeros[2 * ustar::kBlock] = {};

  SyncResult<void> feed(std::string_view bytes, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    for (;;) {
      // Grows only when the buffer is full, by doubling from at least 64 KiB and never asking for
      // more than the bound. A buffer that is full at the bound ends the loop with an error
      // instead of growing on.
      if (out_.size() == out_.capacity()) {
        if (out_.size() >= bound_) return std::unexpected(SyncError::storage("zstd output is larger than its bound"));
        out_.reserve(std::min(bound_, std::max<size_t>(out_.capacity() * 2, 64u << 10)));
      }
      size_t rc = 0;
      const size_t at = out_.size();
      // Written straight into the spare capacity: never zeroed.
      out_.resize_and_overwrite(out_.capacity(), [&](char* p, size_t cap) {
        ZSTD_outBuffer ob{p, cap, at};
        rc = ZSTD_compressStream2(ctx_, &ob, &in, mode);
        return ZSTD_isError(rc) ? at : ob.pos;
      });
      if (ZSTD_isError(rc)) return std::unexpected(SyncError::storage(ZSTD_getErrorName(rc)));
      // While continuing, a piece is done once zstd has taken all its input, even if the output is
      // still buffered inside. When ending, rc is the number of bytes left to flush, so the loop
      // runs until it is zero.
      const bool more = in.pos < in.size || (mode == ZSTD_e_end && rc != 0);
      if (!more) return {};
    }
  }

  ZSTD_CCtx* ctx_;
  std::string& out_;
  const bool whole_;
  size_t bound_ = 0;
};

using CompressorPtr = std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)>;
CompressorPtr new_compressor() { return {ZSTD_createCCtx(), ZSTD_freeCCtx}; }

// The exact length of the archive, with two closing blocks and a header block per member. With
// blocks of 512, an index of 300 bytes and one entry of 700 give 1024 + 512 + 512 + 512 + 1024 =
// 3584.
uint64_t archive_size(size_t index_bytes, std::span<const uint64_t> sizes) {
  uint64_t total = 2 * ustar::kBlock + ustar::kBlock + ustar::padded_size(index_bytes);
  for (uint64_t n : sizes) total += ustar::kBlock + ustar::padded_size(n);
  return total;
}

}  // namespace

SyncResult<std::string> compress_pack_entries(std::string_view object_id, std::vector<PackEntryInput> entries) {
  auto json = prepare_pack_entries(object_id, entries);
  if (!json) return std::unexpected(json.error());
  // The archive's members in order, each a header, its bytes and its padding; the archive as a
  // whole is never held, it streams through one compressor into one frame.
  std::vector<std::array<char, ustar::kBlock>> headers;
  // Headers and sizes are made for the whole list before compression starts: the total has to be
  // pledged up front, and a name or size that cannot be put in a header then fails before any
  // compression work.
  std::vector<uint64_t> sizes;
  headers.reserve(entries.size());
  sizes.reserve(entries.size());
  auto index_header = ustar::file_header("pack-index.json", json->size());
  if (!index_header) return std::unexpected(index_header.error());
  for (const auto& e : entries) {
    auto h = ustar::file_header(entry_member_name(e.entry_id), e.bytes.size());
    if (!h) return std::unexpected(h.error());
    headers.push_back(*h);
    sizes.push_back(e.bytes.size());
  }
  auto ctx = new_compressor();
  std::string out;
  ArchiveCompressor z(ctx.get(), out, false);
  if (auto r = z.start(archive_size(json->size(), sizes)); !r) return std::unexpected(r.error());
  if (auto r = z.member(*index_header, *json); !r) return std::unexpected(r.error());
  for (size_t i = 0; i < entries.size(); ++i)
    if (auto r = z.member(headers[i], entries[i].bytes); !r) return std::unexpected(r.error());
  if (auto r = z.finish(); !r) return std::unexpected(r.error());
  return out;
}

namespace {

// The streamed compression of PackCompressor through `z`: false when an entry's bytes are not the declared ones.
SyncResult<bool> compress_streamed_into(ArchiveCompressor& z, std::string_view object_id,
                                        const std::vector<PackEntrySource>& entries, const PackEntryReader& read) {
  // Sorts positions instead of the entries, because the reader is called with places in the
  // caller's own list. Ids c, a, b give the order 1, 2, 0.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return entries[a].entry_id < entries[b].entry_id; });
  PackIndex index;
  index.pack_id = std::string(object_id);
  index.entries.reserve(entries.size());
  // Filled in sorted order: sizes[k] belongs to entries[order[k]], not to entries[k].
  std::vector<uint64_t> sizes;
  sizes.reserve(entries.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const auto& e = entries[order[k]];
    if (auto r = validate_entry_id(e.entry_id); !r) return std::unexpected(r.error());
    if (k > 0 && e.entry_id == entries[order[k - 1]].entry_id)
      return std::unexpected(SyncError::invalid_argument("duplicate pack entry id"));
    // Refused before the cast below, which would turn -1 into a huge unsigned size and put it into
    // the archive's total.
    if (e.size_bytes < 0) return std::unexpected(SyncError::invalid_argument("negative pack entry size"));
    index.entries.push_back({e.entry_id, e.plaintext_hash, e.size_bytes});
    sizes.push_back(static_cast<uint64_t>(e.size_bytes));
  }
  const std::string json = pack_index_json(index);
  auto index_header = ustar::file_header("pack-index.json", json.size());
  if (!index_header) return std::unexpected(index_header.error());
  // From here on the index, with its declared hashes and sizes, is already in the frame. It cannot
  // be corrected when an entry's bytes turn out different, hence the check before each member.
  if (auto r = z.start(archive_size(json.size(), sizes)); !r) return std::unexpected(r.error());
  if (auto r = z.member(*index_header, json); !r) return std::unexpected(r.error());
  for (size_t k = 0; k < order.size(); ++k) {
    const auto& e = entries[order[k]];
    auto bytes = read(order[k]);
    if (!bytes) return std::unexpected(bytes.error());
    // Compares the size first, so bytes of the wrong length are not hashed. Returning false leaves
    // an unfinished frame in the output; the next start() clears it and resets the session.
    if (!*bytes || (*bytes)->size() != sizes[k] || blake3_hex(**bytes) != e.plaintext_hash) return false;
    auto h = ustar::file_header(entry_member_name(e.entry_id), sizes[k]);
    if (!h) return std::unexpected(h.error());
    if (auto r = z.member(*h, **bytes); !r) return std::unexpected(r.error());
  }
  if (auto r = z.finish(); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace

struct PackCompressor::State {
  CompressorPtr ctx = new_compressor();
  std::string out;
};

PackCompressor::PackCompressor() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because the unique_ptr has to destroy it.
PackCompressor::~PackCompressor() = default;

SyncResult<std::optional<std::string_view>> PackCompressor::compress_streamed(
    std::string_view object_id, const std::vector<PackEntrySource>& entries, const PackEntryReader& read) {
  // The wrapper lives for one call, while the context and the buffer stay in State. The result is
  // a view of that buffer, so the next call overwrites it. An empty optional means the bytes did
  // not match or were not given; an error means the pack failed otherwise.
  ArchiveCompressor z(state_->ctx.get(), state_->out, true);
  auto made = compress_streamed_into(z, object_id, entries, read);
  if (!made) return std::unexpected(made.error());
  if (!*made) return std::optional<std::string_view>();
  return std::optional<std::string_view>(state_->out);
}

SyncResult<std::string> compress_pack(std::string_view archive) {
  // Compressed straight into the result: the bound is only reserved, never zeroed, and the spare
  // capacity goes once the size is known.
  std::string out;
  // Kept outside the callback, which can only return a length: an error code in n is turned into
  // length zero there and reported after the call.
  size_t n = 0;
  out.resize_and_overwrite(ZSTD_compressBound(archive.size()), [&](char* p, size_t cap) {
    n = ZSTD_compress(p, cap, archive.data(), archive.size(), 0);
    return ZSTD_isError(n) ? size_t{0} : n;
  });
  if (ZSTD_isError(n)) return std::unexpected(SyncError::storage(ZSTD_getErrorName(n)));
  out.shrink_to_fit();
  return out;
}

SyncResult<std::string> decompress_pack(std::string_view compressed, size_t limit) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return std::unexpected(SyncError::storage("failed to create zstd decompressor"));
  auto too_big = [&] {
    return std::unexpected(SyncError::storage(fmt::format("pack exceeds {} bytes when decompressed", limit)));
  };
  // Decompresses straight into the result, sized from the first frame's declared content size
  // when it has one, and grown up to the limit otherwise.
  std::string out;
  unsigned long long declared = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  // zstd signals an unknown or unreadable size with its two highest values, so this one comparison
  // sends both to the 1 MiB start. Unreadable input is then reported by the decoder itself.
  size_t initial = declared < (1ull << 62) ? static_cast<size_t>(declared) : size_t{1} << 20;
  // One byte past the limit is enough to prove that the output is too large. With a limit of 5000
  // and a declared size of 3000 the buffer starts at 4096 and can grow to 5001 at most, whatever
  // the frame declares.
  out.resize(std::min(std::max<size_t>(initial, 4096), limit + 1));
  size_t produced = 0, last = 0;
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  for (;;) {
    if (produced == out.size()) {
      if (out.size() > limit) return too_big();
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
    last = ZSTD_decompressStream(ctx.get(), &ob, &in);
    if (ZSTD_isError(last)) return std::unexpected(SyncError::storage(ZSTD_getErrorName(last)));
    produced += ob.pos;
    if (produced > limit) return too_big();
    // Done when the input is used up and the decoder holds nothing more.
    if (in.pos == in.size && (last == 0 || ob.pos < ob.size)) break;
  }
  // Zero means that a frame was completed and flushed. Anything else here means the input ran out
  // while the decoder still expected more. With several frames the loop goes on after a zero,
  // since input is left.
  if (last != 0) return std::unexpected(SyncError::storage("truncated zstd frame"));
  out.resize(produced);
  return out;
}

namespace {

// Every frame of `compressed` decompressed into an archive of its own, refused past `limit` as
// decompress_pack refuses. One whole frame that declares its size within the limit (as packs are
// written) is decoded straight into an archive of that size; any other input takes
// decompress_pack's way.
SyncResult<std::shared_ptr<PackArchive>> decompress_archive(std::string_view compressed, size_t limit) {
  const unsigned long long declared = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  // The declared size speaks for the first frame only, so the direct way needs that frame to span
  // the whole input. An error code from zstd is a very large number and does not equal the input's
  // size, so it needs no test of its own.
  const bool one_frame = !compressed.empty() &&
                         ZSTD_findFrameCompressedSize(compressed.data(), compressed.size()) == compressed.size();
  if (one_frame && declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN && declared <= limit) {
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!ctx) return std::unexpected(SyncError::storage("failed to create zstd decompressor"));
    auto out = std::make_shared<PackArchive>(static_cast<size_t>(declared));
    const size_t n = ZSTD_decompressDCtx(ctx.get(), out->data(), out->capacity(), compressed.data(), compressed.size());
    if (ZSTD_isError(n)) return std::unexpected(SyncError::storage(ZSTD_getErrorName(n)));
    if (n != declared) return std::unexpected(SyncError::storage("zstd frame size mismatch"));
    // view() is empty until the size is set, so this must come before the archive is read.
    out->set_size(n);
    return out;
  }
  auto text = decompress_pack(compressed, limit);
  if (!text) return std::unexpected(text.error());
  auto out = std::make_shared<PackArchive>(text->size());
  if (!text->empty()) std::memcpy(out->data(), text->data(), text->size());
  out->set_size(text->size());
  return out;
}

// The member key of a path, by the component rules of the pack reader.
SyncResult<std::string> member_key(const std::string& path) {
  if (!path.empty() && path.front() == '/')
    return std::unexpected(SyncError::crypto("pack tar path traversal is not allowed"));
  // Splits the path and drops empty components and inner dots, so that different spellings get one
  // key: "entries//a/" and "entries/./a" both become "entries/a", and the caller's duplicate check
  // catches the pair. A leading "." is refused, so "./pack-index.json" fails.
  std::vector<std::string_view> parts;
  size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view c(path.data() + start, end - start);
    start = end + 1;
    if (c.empty()) continue;
    if (c == ".") {
      if (first) return std::unexpected(SyncError::crypto("pack tar path traversal is not allowed"));
      continue;
    }
    first = false;
    if (c == "..") return std::unexpected(SyncError::crypto("pack tar path traversal is not allowed"));
    if (!valid_utf8(c)) return std::unexpected(SyncError::crypto("pack tar path is not utf-8"));
    parts.push_back(c);
  }
  if (parts.empty()) return std::unexpected(SyncError::crypto("pack tar path is empty"));
  // Just two shapes are accepted: the index at the top, and one valid id directly below "entries".
  if (parts.size() == 1 && parts[0] == "pack-index.json") return std::string("pack-index.json");
  if (parts.size() == 2 && parts[0] == "entries") {
    if (auto r = validate_entry_id(parts[1]); !r) return std::unexpected(r.error());
    return "entries/" + std::string(parts[1]);
  }
  return std::unexpected(SyncError::crypto("unexpected pack tar path"));
}

}  // namespace

namespace {

// The pack in `owned`: its entries view the archive, which they keep.
SyncResult<UnpackedPack> read_owned_archive(std::string_view object_id, std::shared_ptr<PackArchive> owned) {
  auto read = ustar::read(owned->view());
  // The values are views into the archive's memory, so looking members up copies no entry bytes.
  std::map<std::string, std::string_view> by_key;
  for (const auto& m : read.members) {
    // '0' and NUL both mark a regular file in tar; directories, links and the other types are
    // refused.
    if (m.typeflag != '0' && m.typeflag != '\0')
      return std::unexpected(SyncError::crypto("pack contains non-file tar entry"));
    auto key = member_key(m.path);
    if (!key) return std::unexpected(key.error());
    if (!by_key.emplace(*key, m.data).second)
      return std::unexpected(SyncError::crypto(fmt::format("duplicate pack tar path: {}", *key)));
  }
  // Looked at after the loop, so a bad member found before the damaged place is the error that
  // gets reported.
  if (read.error) return std::unexpected(*read.error);
  auto index_it = by_key.find("pack-index.json");
  if (index_it == by_key.end()) return std::unexpected(SyncError::crypto("pack index missing"));
  auto index = parse_pack_index(index_it->second);
  if (!index) return std::unexpected(index.error());
  if (index->format != "tavo.sync.pack" || index->version != 1)
    return std::unexpected(SyncError::unsupported_version(index->version));
  UnpackedPack out;
  for (const auto& e : index->entries) {
    // The ids in the index are checked apart from the tar paths, since the JSON is a separate
    // source of names.
    if (auto r = validate_entry_id(e.entry_id); !r) return std::unexpected(r.error());
    auto it = by_key.find("entries/" + e.entry_id);
    if (it == by_key.end()) return std::unexpected(SyncError::crypto(fmt::format("pack entry missing: {}", e.entry_id)));
    if (e.size_bytes < 0 || static_cast<uint64_t>(e.size_bytes) != it->second.size())
      return std::unexpected(SyncError::crypto(fmt::format("pack entry size mismatch: {}", e.entry_id)));
    // Computed from the bytes in the archive and then kept in the entry, so users of the opened
    // pack need not hash again.
    const std::string hash = blake3_hex(it->second);
    if (hash != e.plaintext_hash)
      return std::unexpected(SyncError::crypto(fmt::format("pack entry hash mismatch: {}", e.entry_id)));
    PackEntry entry{.bytes = it->second, .hash_hex = {}};
    std::copy_n(hash.begin(), std::min(hash.size(), entry.hash_hex.size()), entry.hash_hex.begin());
    out.entries.emplace(e.entry_id, entry);
  }
  if (by_key.size() != index->entries.size() + 1)
    return std::unexpected(SyncError::crypto("pack contains unreferenced entries"));
  if (index->pack_id != object_id) return std::unexpected(SyncError::crypto("pack id mismatch"));
  out.index = std::move(*index);
  // Moving the pointer leaves the bytes where they are, so the views made above stay valid; the
  // pack needs this share in the archive for as long as its entries are used.
  out.archive = std::move(owned);
  return out;
}

}  // namespace

SyncResult<UnpackedPack> read_pack_archive(std::string_view object_id, std::string_view archive) {
  auto owned = std::make_shared<PackArchive>(archive.size());
  if (!archive.empty()) std::memcpy(owned->data(), archive.data(), archive.size());
  owned->set_size(archive.size());
  return read_owned_archive(object_id, std::move(owned));
}

SyncResult<EncryptedPack> seal_compressed_pack(const Key32& workspace_key, std::string_view workspace_id,
                                               std::string_view object_id, std::string_view object_kind,
                                               std::string_view commit_id, std::string_view compressed) {
  // The kind selects the subkey and also goes into the PackAad beside the workspace, object and
  // commit ids. decrypt_pack builds the same two from its own arguments, so opening needs the
  // values used for sealing.
  auto key = object_key(workspace_key, workspace_id, object_kind);
  if (!key) return std::unexpected(key.error());
  auto sealed = encrypt_blob(*key, PackAad::make(std::string(workspace_id), std::string(object_id),
                                                 std::string(object_kind), std::string(commit_id)),
                             compressed);
  if (!sealed) return std::unexpected(sealed.error());
  EncryptedPack out;
  out.object_id = std::string(object_id);
  // Hash and size describe the sealed bytes, not the plaintext, and must be taken before the move
  // below empties them.
  out.ciphertext_sha256 = sha256_hex(*sealed);
  out.size_bytes = sealed->size();
  out.ciphertext = std::move(*sealed);
  return out;
}

SyncResult<EncryptedPack> encrypt_pack(const Key32& workspace_key, std::string_view workspace_id,
                                       std::string_view object_id, std::string_view object_kind,
                                       std::string_view commit_id, std::vector<PackEntryInput> entries) {
  auto compressed = compress_pack_entries(object_id, std::move(entries));
  if (!compressed) return std::unexpected(compressed.error());
  return seal_compressed_pack(workspace_key, workspace_id, object_id, object_kind, commit_id, *compressed);
}

SyncResult<UnpackedPack> decrypt_pack(const Key32& workspace_key, std::string_view workspace_id,
                                      std::string_view object_id, std::string_view object_kind,
                                      std::string_view commit_id, std::string_view ciphertext, size_t limit,
                                      size_t* archive_bytes) {
  auto key = object_key(workspace_key, workspace_id, object_kind);
  if (!key) return std::unexpected(key.error());
  auto compressed = decrypt_blob(*key, PackAad::make(std::string(workspace_id), std::string(object_id),
                                                     std::string(object_kind), std::string(commit_id)),
                                 ciphertext);
  if (!compressed) return std::unexpected(compressed.error());
  // A caller can lower the cap but not raise it above kMaxPackArchiveBytes.
  auto archive = decompress_archive(*compressed, std::min(limit, kMaxPackArchiveBytes));
  if (!archive) return std::unexpected(archive.error());
  // Set as soon as decompression has worked, so the caller has the size even when the archive is
  // then refused.
  if (archive_bytes) *archive_bytes = (*archive)->view().size();
  return read_owned_archive(object_id, std::move(*archive));
}

SyncResult<UnpackedPack> decrypt_pack(const Key32& workspace_key, std::string_view workspace_id,
                                      std::string_view object_id, std::string_view object_kind,
                                      std::string_view commit_id, std::string&& ciphertext, size_t limit,
                                      size_t* archive_bytes) {
  auto key = object_key(workspace_key, workspace_id, object_kind);
  if (!key) return std::unexpected(key.error());
  // Takes the caller's string over once the key is known; with an unsupported kind the string is
  // left as it was. The decryption then works within this local buffer.
  std::string sealed = std::move(ciphertext);
  auto compressed = decrypt_blob_in_place(*key,
                                          PackAad::make(std::string(workspace_id), std::string(object_id),
                                                        std::string(object_kind), std::string(commit_id)),
                                          sealed);
  if (!compressed) return std::unexpected(compressed.error());
  auto archive = decompress_archive(*compressed, std::min(limit, kMaxPackArchiveBytes));
  // Only now, with the archive in memory of its own, can the buffer go. Freeing it before the
  // archive is read and hashed keeps the peak memory down, and it happens on a failed
  // decompression too.
  sealed.clear();
  sealed.shrink_to_fit();
  if (!archive) return std::unexpected(archive.error());
  if (archive_bytes) *archive_bytes = (*archive)->view().size();
  return read_owned_archive(object_id, std::move(*archive));
}

}  // namespace tavo::sync

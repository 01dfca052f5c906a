/*
 * Tests the pack format at each layer: the tar archive with its index, the zstd frame around it,
 * and the sealed blob around that. Packing runs build_pack_archive, compress_pack and
 * seal_compressed_pack, with encrypt_pack doing it all in one call; decrypt_pack goes the other
 * way, and decompress_pack and read_pack_archive undo single layers. Alternative routes to one
 * result, such as streamed against whole compression or opening in place against from a copy, are
 * compared with each other. Some tests need outside programs: python3 crafts the archives to be
 * refused, and tar and bsdtar extract a real one.
 */
#include "sync/format/packer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <zstd.h>

#include <nlohmann/json.hpp>

#include "sync/base/test_tools.hpp"
#include "testing/corpus.hpp"
#include "sync/base/types.hpp"
#include "sync/format/ustar.hpp"

namespace tavo::sync {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads in binary so that no byte is translated. A file that can't be opened gives an empty
// string, so callers have to check for that or compare the contents.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fills all 32 bytes with the numeric value of c: key_of(7) is 32 bytes of 7, not of the character
// '7'.
Key32 key_of(char c) {
  Key32 k;
  std::fill(k.data(), k.data() + 32, static_cast<uint8_t>(c));
  return k;
}

// Takes hashes and sizes from the bytes passed here, not from any archive, so a test can pair the
// index with other contents. An index made for "one" declares 3 bytes and fails on size against an
// entry holding "ones".
std::string index_json(std::string_view pack_id, const std::vector<std::pair<std::string, std::string>>& entries,
                       std::string_view format = "tavo.sync.pack") {
  PackIndex index;
  index.format = std::string(format);
  index.pack_id = std::string(pack_id);
  for (const auto& [id, bytes] : entries)
    index.entries.push_back({id, blake3_hex(bytes), static_cast<int64_t>(bytes.size())});
  return pack_index_json(index);
}

TEST(Pack, GoldenArchives) {
  auto empty = build_pack_archive("obj_1", {});
  ASSERT_TRUE(empty);
  // Four blocks of 512: the index header, the index JSON padded to a block, and two zero blocks
  // that end the archive.
  EXPECT_EQ(empty->size(), 2048u);
  EXPECT_EQ(sha256_hex(*empty), "7c1c8541a1a1c39a256ea0d64bd05169096a7edb0d29f66a3933120f02eee5f0");
  auto two = build_pack_archive("obj_1", {{"entry_b", "hello\n"}, {"entry_a", ""}});
  ASSERT_TRUE(two);
  // Seven blocks: two for the index, one header for the empty entry_a, a header and a data block
  // for entry_b, and the two closing zero blocks.
  EXPECT_EQ(two->size(), 3584u);
  // The digest pins every byte of the archive, so a change to header fields, index layout or entry
  // order shows up here.
  EXPECT_EQ(sha256_hex(*two), "59f858570cf323a06849a01b92991a71dd666352328fc2de3a8063997521900a");
  // Order of the input does not matter; every numeric field ends in a zero byte.
  EXPECT_EQ(*two, *build_pack_archive("obj_1", {{"entry_a", ""}, {"entry_b", "hello\n"}}));
  // Offset 148 is the eight-byte checksum field of the first header: seven octal digits and then
  // the zero byte.
  EXPECT_EQ(two->substr(148, 8).back(), '\0');
  EXPECT_EQ(two->substr(148, 7).find_first_not_of("01234567"), std::string::npos);
  // A 512-byte entry takes exactly one block.
  EXPECT_EQ(build_pack_archive("p", {{"e", std::string(512, 'x')}})->size(),
            build_pack_archive("p", {{"e", ""}})->size() + 512);
}

TEST(Pack, EntryIds) {
  // The last id is a letter outside ASCII, written as its two UTF-8 bytes.
  for (std::string bad : {"", ".", "..", "a/b", "a\\b", "a b", "\xC3\xA9"}) {
    EXPECT_EQ(validate_entry_id(bad).error(), SyncError::invalid_argument("invalid pack entry id")) << bad;
    EXPECT_EQ(build_pack_archive("p", {{bad, "x"}}).error(), SyncError::invalid_argument("invalid pack entry id"));
  }
  // Only "." and ".." are refused among the dot names; three dots make an ordinary file name.
  for (std::string good : {"...", "Entry_01-x.y", "entry_c140d8a64618471bdd6828b1d5832125"})
    EXPECT_TRUE(validate_entry_id(good)) << good;
  // The ids alone decide; differing bytes don't make the second entry acceptable.
  EXPECT_EQ(build_pack_archive("p", {{"a", "1"}, {"a", "2"}}).error(),
            SyncError::invalid_argument("duplicate pack entry id"));
}

TEST(Pack, SealedRoundTrip) {
  Key32 key = key_of(7);
  std::vector<PackEntryInput> entries{{"entry_b", "hello\n"}, {"entry_a", ""}};
  auto a = encrypt_pack(key, "ws", "obj_1", "content_pack", "commit_1", entries);
  // Same key, names and entries as above, yet the ciphertext must differ, so sealed bytes can't be
  // compared with a stored value and tests have to open them.
  auto b = encrypt_pack(key, "ws", "obj_1", "content_pack", "commit_1", entries);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_NE(a->ciphertext_sha256, b->ciphertext_sha256);
  EXPECT_EQ(a->ciphertext_sha256, sha256_hex(a->ciphertext));
  EXPECT_EQ(a->size_bytes, a->ciphertext.size());

  auto opened = decrypt_pack(key, "ws", "obj_1", "content_pack", "commit_1", a->ciphertext);
  ASSERT_TRUE(opened) << opened.error().message();
  std::map<std::string, std::string> texts;
  for (const auto& [id, e] : opened->entries) {
    texts.emplace(id, e.bytes);
    EXPECT_EQ(e.plaintext_hash(), blake3_hex(e.bytes)) << id;
  }
  EXPECT_EQ(texts, (std::map<std::string, std::string>{{"entry_a", ""}, {"entry_b", "hello\n"}}));
  // entry_b was given first, so the index is sorted by id and doesn't keep the caller's order.
  EXPECT_EQ(opened->index.entries[0].entry_id, "entry_a");

  // "checkpoint_pack" is a kind the opener knows, so the refusal comes from the pack having been
  // sealed as another kind. "large" below isn't a pack kind at all and gets a different error.
  EXPECT_EQ(decrypt_pack(key, "ws", "obj_1", "checkpoint_pack", "commit_1", a->ciphertext).error().message(),
            SyncError::crypto("aad hash mismatch").message());
  EXPECT_EQ(decrypt_pack(key, "ws", "obj_1", "large", "commit_1", a->ciphertext).error(),
            SyncError::invalid_argument("unsupported pack object kind"));
  // The commit id is bound into the seal as well: the right key with another commit doesn't open
  // the pack.
  EXPECT_FALSE(decrypt_pack(key, "ws", "obj_1", "content_pack", "commit_2", a->ciphertext));
}

// A pack opened in place (its sealed bytes used up) opens what one opened from a copy opens and
// refuses what it refuses, with the same error: spoiled ciphertext, a cut or lying frame, bytes
// after the frame, a spoiled entry, an archive past the limit. The large entry puts the archive
// in memory mapped on its own.
TEST(Pack, OpenedInPlaceAsFromACopy) {
  const Key32 key = key_of(9);
  // 3 MiB, which also exceeds the 1 MiB limit of the past_limit case, although a run of one letter
  // compresses to very little.
  const std::string large(3 << 20, 'a');
  const std::string archive = *build_pack_archive("obj_1", {{"e1", large}, {"e2", "two"}});
  const std::string frame = *compress_pack(archive);
  // The frame's declared content size, one more than it holds.
  std::string lying = frame;
  {
    // A zstd frame starts with a four-byte magic number, so byte 4 is the frame header descriptor,
    // whose bits say which optional fields follow.
    const auto fhd = static_cast<uint8_t>(lying[4]);
    const bool single = (fhd >> 5) & 1;
    // The content size comes after the window byte, absent in a single-segment frame, and the
    // dictionary id, whose length the low two bits select. A single-segment frame without a
    // dictionary has it at offset 5.
    const size_t fcs_at = 5 + (single ? 0 : 1) + std::array<size_t, 4>{0, 1, 2, 4}[fhd & 3];
    ASSERT_EQ(fhd >> 6, 2);  // four bytes, little-endian
    // Adds one with carry, moving to the next byte only when this one wrapped to zero. An archive
    // is a multiple of 512 bytes long, so its lowest size byte is 0 and the loop stops after the
    // first step.
    for (size_t i = fcs_at; ++lying[i] == 0; ++i) {
    }
    ASSERT_EQ(ZSTD_getFrameContentSize(lying.data(), lying.size()), archive.size() + 1);
  }
  // Changed after the index was written and at the same length, so the size and the tar header
  // still agree and only the hash of e2 can fail.
  std::string spoiled = archive;
  spoiled.replace(spoiled.find("two"), 3, "twx");
  const auto small = *build_pack_archive("obj_1", {{"e2", "two"}});
  // One compressed input, the decompression limit and the outcome. An error of "?" means that
  // opening must fail the same way on both paths, with the wording left open.
  struct Case {
    std::string name, compressed;
    size_t limit;
    std::string error;  // empty: opens
  };
  // two_frames opens because the second archive lies after the zero blocks that end the first,
  // where the reader has stopped. Trailing junk isn't a frame, so it fails during decompression.
  const std::vector<Case> cases{
      {"whole", frame, kMaxPackArchiveBytes, ""},
      {"small", *compress_pack(small), kMaxPackArchiveBytes, ""},
      {"two_frames", frame + frame, kMaxPackArchiveBytes, ""},
      {"cut", frame.substr(0, frame.size() - 3), kMaxPackArchiveBytes, "truncated zstd frame"},
      {"lying_size", lying, kMaxPackArchiveBytes, "?"},
      {"trailing", frame + "junk", kMaxPackArchiveBytes, "?"},
      {"empty", "", kMaxPackArchiveBytes, "truncated zstd frame"},
      {"spoiled_entry", *compress_pack(spoiled), kMaxPackArchiveBytes, "pack entry hash mismatch: e2"},
      {"past_limit", frame, 1 << 20, "pack exceeds 1048576 bytes when decompressed"},
  };
  for (const auto& c : cases) {
    // Seals the bytes as they are, broken or not, so decryption succeeds in every case and the
    // failure comes from the layer under test.
    auto sealed = seal_compressed_pack(key, "ws", "obj_1", "content_pack", "commit_1", c.compressed);
    ASSERT_TRUE(sealed) << c.name;
    size_t copied_bytes = 0, in_place_bytes = 0;
    // Passing the ciphertext as an lvalue leaves it intact. The next call hands over a temporary
    // string instead, which the opener may use up.
    auto copied = decrypt_pack(key, "ws", "obj_1", "content_pack", "commit_1", sealed->ciphertext, c.limit, &copied_bytes);
    auto in_place = decrypt_pack(key, "ws", "obj_1", "content_pack", "commit_1", std::string(sealed->ciphertext),
                                 c.limit, &in_place_bytes);
    ASSERT_EQ(copied.has_value(), in_place.has_value()) << c.name;
    if (!copied) {
      EXPECT_EQ(copied.error(), in_place.error()) << c.name;
      EXPECT_FALSE(c.error.empty()) << c.name << ": " << copied.error().message();
      if (c.error != "?") {
        EXPECT_EQ(copied.error().text(), c.error) << c.name;
      }
      continue;
    }
    EXPECT_TRUE(c.error.empty()) << c.name;
    EXPECT_EQ(copied_bytes, in_place_bytes) << c.name;
    // The count covers everything decompressed, not just the part the tar reader used: two_frames
    // counts both archives although only the first is read.
    EXPECT_EQ(in_place_bytes, c.name == "small" ? small.size() : c.name == "two_frames" ? 2 * archive.size() : archive.size());
    ASSERT_EQ(in_place->entries.size(), c.name == "small" ? 1u : 2u) << c.name;
    for (const auto& [id, e] : in_place->entries) {
      EXPECT_EQ(e.bytes, copied->entries.at(id).bytes) << c.name << " " << id;
      EXPECT_EQ(e.bytes, id == "e1" ? large : "two") << c.name << " " << id;
      EXPECT_EQ(e.plaintext_hash(), blake3_hex(e.bytes)) << c.name << " " << id;
    }
  }
  // A spoiled byte of the ciphertext, or of its tag.
  auto sealed = *seal_compressed_pack(key, "ws", "obj_1", "content_pack", "commit_1", frame);
  // One position lies in the encrypted data just past the blob header, the other is the last byte
  // of the tag. Flipping a single bit at either must give the same error on both paths.
  for (size_t at : {kBlobHeaderLen + 5, sealed.ciphertext.size() - 1}) {
    std::string bad = sealed.ciphertext;
    bad[at] ^= 1;
    EXPECT_EQ(decrypt_pack(key, "ws", "obj_1", "content_pack", "commit_1", std::string(bad)).error(),
              SyncError::crypto("decrypt failed"));
    EXPECT_EQ(decrypt_pack(key, "ws", "obj_1", "content_pack", "commit_1", bad).error(),
              SyncError::crypto("decrypt failed"));
  }
}

// The streamed compression holds exactly the archive that build_pack_archive writes, in one frame
// that declares its size, and refuses what it refuses.

// A pack compressed as its entries are read, by a compressor of its own; the frame copied out.
SyncResult<std::optional<std::string>> compressed_streamed(std::string_view object_id,
                                                          const std::vector<PackEntrySource>& entries,
                                                          const PackEntryReader& read) {
  // Keeps three outcomes apart: an error, an empty optional when the entry bytes gave no frame,
  // and the frame itself.
  PackCompressor compressor;
  auto frame = compressor.compress_streamed(object_id, entries, read);
  if (!frame) return std::unexpected(frame.error());
  if (!*frame) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**frame));
}

TEST(Pack, StreamedCompressionIsTheArchive) {
  std::string noise(300000, '\0');
  // Scrambled bytes from fixed arithmetic, the same on every run and harder to compress than a run
  // of one letter. Index 1 gives 2654435761 >> 13 = 324027, whose low byte is 187.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The sizes 511, 512 and 513 need 1, 0 and 511 bytes of padding. The 95-character id makes the
  // member name "entries/" plus 95, 103 in all, which exceeds the 100-byte ustar name field and
  // needs the prefix.
  const std::vector<std::vector<PackEntryInput>> cases{
      {},
      {{"entry_b", "hello\n"}, {"entry_a", ""}},
      {{"e511", std::string(511, 'a')}, {"e512", std::string(512, 'b')}, {"e513", std::string(513, 'c')}},
      {{std::string(95, 'x'), "a member name split into prefix and name"}, {"big", noise}},
  };
  // Lives across all the cases, so anything left over from one pack would show in the frame of the
  // next.
  PackCompressor reused;
  for (const auto& entries : cases) {
    auto archive = build_pack_archive("obj_1", entries);
    auto frame = compress_pack_entries("obj_1", entries);
    ASSERT_TRUE(archive && frame);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame->data(), frame->size()), archive->size());
    // The first frame spans the whole output, which rules out a second frame or stray bytes after
    // it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame->data(), frame->size()), frame->size());
    EXPECT_EQ(*decompress_pack(*frame), *archive) << entries.size();
    // The same frame with each entry's bytes asked for when due, in the archive's order.
    std::vector<PackEntrySource> sources;
    // Hash and size are declared up front because the index, which holds them, comes first in the
    // archive, before any entry's bytes have been read.
    for (const auto& e : entries) sources.push_back({e.entry_id, blake3_hex(e.bytes), static_cast<int64_t>(e.bytes.size())});
    std::vector<std::string> asked;
    auto streamed =
        compressed_streamed("obj_1", sources, [&](size_t i) -> SyncResult<std::optional<std::string_view>> {
          asked.push_back(entries[i].entry_id);
          return entries[i].bytes;
        });
    ASSERT_TRUE(streamed && *streamed);
    EXPECT_EQ(**streamed, *frame);
    EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
    EXPECT_EQ(asked.size(), entries.size());
    // A compressor kept from pack to pack gives the same frame, after a pack it gave up halfway too.
    if (!entries.empty()) {
      // The reader gives nothing for the last entry of the list, so the pack is dropped. That is
      // an empty result and not an error.
      auto cut = reused.compress_streamed("obj_0", sources, [&](size_t i) -> SyncResult<std::optional<std::string_view>> {
        return i + 1 < entries.size() ? std::optional<std::string_view>(entries[i].bytes) : std::nullopt;
      });
      ASSERT_TRUE(cut);
      EXPECT_FALSE(*cut);
    }
    auto again = reused.compress_streamed("obj_1", sources, [&](size_t i) -> SyncResult<std::optional<std::string_view>> {
      return entries[i].bytes;
    });
    ASSERT_TRUE(again && *again);
    // Neither the dropped pack nor its other object id may leave a trace: the frame must match the
    // one from a fresh compressor byte for byte.
    EXPECT_EQ(**again, *frame);
  }
  EXPECT_EQ(compress_pack_entries("p", {{"a/b", "x"}}).error(), SyncError::invalid_argument("invalid pack entry id"));
  EXPECT_EQ(compress_pack_entries("p", {{"a", "1"}, {"a", "2"}}).error(),
            SyncError::invalid_argument("duplicate pack entry id"));
  // Bytes of another hash or size than declared, or none, give no frame; a reader's failure stands.
  const std::vector<PackEntrySource> declared{{"entry_a", blake3_hex("one\n"), 4}, {"entry_b", blake3_hex("two\n"), 4}};
  for (const std::optional<std::string>& given : std::vector<std::optional<std::string>>{"ONE\n", "one\n\n", "one", std::nullopt}) {
    auto r = compressed_streamed("p", declared, [&](size_t i) -> SyncResult<std::optional<std::string_view>> {
      // The second entry is right in each round, so the outcome depends on the first alone.
      if (i != 0) return std::optional<std::string_view>("two\n");
      return given ? std::optional<std::string_view>(*given) : std::nullopt;
    });
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << given.value_or("none");
  }
  // An error from the reader is passed on unchanged, unlike missing bytes, which only give an
  // empty result.
  auto failed = compressed_streamed("p", declared, [](size_t) -> SyncResult<std::optional<std::string_view>> {
    return std::unexpected(SyncError::storage("no disk"));
  });
  EXPECT_EQ(failed.error(), SyncError::storage("no disk"));
  // No usable reader is supplied, so the duplicate has to be found from the ids before any bytes
  // are asked for.
  EXPECT_EQ(compressed_streamed("p", {{"a", "h", 1}, {"a", "h", 1}}, {}).error(),
            SyncError::invalid_argument("duplicate pack entry id"));
}

TEST(Pack, DecompressionCoversEveryFrameAndIsCapped) {
  auto archive = *build_pack_archive("obj_1", {{"e1", "one"}});
  auto frame = *compress_pack(archive);
  // Two frames decompress to both archives one after the other.
  auto both = decompress_pack(frame + frame);
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, archive + archive);
  // A mebibyte of zeros compresses to far less, so the cap of 1000 has to apply to the output and
  // not to the input's length.
  auto big = *compress_pack(std::string(1 << 20, '\0'));
  auto capped = decompress_pack(big, 1000);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().is(SyncError::Kind::Storage));
  EXPECT_FALSE(decompress_pack(frame.substr(0, frame.size() - 3)));
  EXPECT_FALSE(decompress_pack("not zstd"));
}

// Hostile archives written by Python's tarfile (and by hand where tarfile refuses).
constexpr const char* kCraft = R"py(
import base64, io, json, sys, tarfile
cases = json.load(sys.stdin)
out = sys.argv[1]
for case in cases:
    fmt = {"ustar": tarfile.USTAR_FORMAT, "gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT}[case["format"]]
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt, encoding="utf-8", errors="surrogateescape") as t:
        for m in case["members"]:
            name = base64.b64decode(m["name"]).decode("utf-8", "surrogateescape")
            info = tarfile.TarInfo(name)
            data = base64.b64decode(m.get("data", ""))
            info.type = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
                         "hardlink": tarfile.LNKTYPE}[m.get("type", "file")]
            if info.type == tarfile.REGTYPE:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
            else:
                info.linkname = "entries/x"
                t.addfile(info)
    open(out + "/" + case["id"] + ".tar", "wb").write(buf.getvalue())
)py";

// Carries names and contents to the script through JSON, whose strings can't hold a raw byte such
// as 0xff. "one" becomes "b25l", and the two bytes "/x" become "L3g=".
std::string b64(std::string_view s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    // Positions past the end read as zero bits; the padding below then hides the characters they
    // would produce. The cast keeps bytes above 127 from being sign-extended into the other bits.
    auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += i + 1 < s.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? t[v & 63] : '=';
  }
  return out;
}

TEST(Pack, ReaderRefusesHostileArchives) {
  const std::string one = index_json("obj_1", {{"e1", "one"}});
  // 126 characters with no slash inside, too long for the plain ustar fields, so the gnu and pax
  // cases have to carry the name in their extension records.
  const std::string long_id = "entry_" + std::string(120, 'a');
  struct Member {
    // The script uses data only for regular files; directories and links are written without
    // contents.
    std::string name, data, type = "file";
  };
  struct Case {
    std::string id, format;
    std::vector<Member> members;
    std::string error;  // empty: opens
  };
  // Each id doubles as the file name of its archive, so ids must be unique. Paths are compared
  // after repeated slashes collapse: "entries//e1" opens as e1, and next to "entries/e1" it counts
  // as a duplicate.
  std::vector<Case> cases = {
      {"plain", "ustar", {{"pack-index.json", one}, {"entries/e1", "one"}}, ""},
      {"double_slash", "ustar", {{"pack-index.json", one}, {"entries//e1", "one"}}, ""},
      {"gnu_long_name", "gnu", {{"pack-index.json", index_json("obj_1", {{long_id, "x"}})}, {"entries/" + long_id, "x"}}, ""},
      {"pax_name", "pax", {{"pack-index.json", index_json("obj_1", {{long_id, "x"}})}, {"entries/" + long_id, "x"}}, ""},
      {"directory", "ustar", {{"pack-index.json", one}, {"entries", "", "dir"}}, "pack contains non-file tar entry"},
      {"symlink", "ustar", {{"pack-index.json", one}, {"entries/e1", "", "symlink"}}, "pack contains non-file tar entry"},
      {"hardlink", "ustar", {{"pack-index.json", one}, {"entries/e1", "", "hardlink"}}, "pack contains non-file tar entry"},
      {"dot_index", "ustar", {{"./pack-index.json", one}}, "pack tar path traversal is not allowed"},
      {"parent", "ustar", {{"pack-index.json", one}, {"../x", "one"}}, "pack tar path traversal is not allowed"},
      {"absolute", "ustar", {{"pack-index.json", one}, {"/x", "one"}}, "pack tar path traversal is not allowed"},
      {"not_utf8", "ustar", {{"pack-index.json", one}, {"entries/\xff", "one"}}, "pack tar path is not utf-8"},
      {"deep", "ustar", {{"pack-index.json", one}, {"entries/e1/x", "one"}}, "unexpected pack tar path"},
      {"other_top", "ustar", {{"pack-index.json", one}, {"notes.md", "one"}}, "unexpected pack tar path"},
      {"bad_id", "ustar", {{"pack-index.json", one}, {"entries/a b", "one"}}, "invalid pack entry id"},
      {"duplicate", "ustar", {{"pack-index.json", one}, {"entries/e1", "one"}, {"entries//e1", "one"}},
       "duplicate pack tar path: entries/e1"},
      {"no_index", "ustar", {{"entries/e1", "one"}}, "pack index missing"},
      {"missing_entry", "ustar", {{"pack-index.json", one}}, "pack entry missing: e1"},
      {"size", "ustar", {{"pack-index.json", one}, {"entries/e1", "ones"}}, "pack entry size mismatch: e1"},
      {"hash", "ustar", {{"pack-index.json", one}, {"entries/e1", "two"}}, "pack entry hash mismatch: e1"},
      {"extra", "ustar", {{"pack-index.json", one}, {"entries/e1", "one"}, {"entries/e2", "two"}},
       "pack contains unreferenced entries"},
      {"wrong_pack", "ustar", {{"pack-index.json", index_json("obj_2", {{"e1", "one"}})}, {"entries/e1", "one"}},
       "pack id mismatch"},
      {"wrong_format", "ustar", {{"pack-index.json", index_json("obj_1", {}, "other")}}, "unsupported sync version: 1"},
  };
  nlohmann::json spec = nlohmann::json::array();
  for (const auto& c : cases) {
    nlohmann::json members = nlohmann::json::array();
    for (const auto& m : c.members) members.push_back({{"name", b64(m.name)}, {"data", b64(m.data)}, {"type", m.type}});
    spec.push_back({{"id", c.id}, {"format", c.format}, {"members", members}});
  }
  TempDir dir;
  dir.write("craft.py", kCraft);
  dir.write("spec.json", spec.dump());
  // One run of the script writes all the archives, each as its id plus ".tar".
  testing::run("python3 " + (dir.path() / "craft.py").string() + " " + dir.path().string() + " < " +
               (dir.path() / "spec.json").string());
  for (const auto& c : cases) {
    std::string archive = read_file(dir.path() / (c.id + ".tar"));
    // A file the script failed to write reads as empty. Without this check, a case that expects an
    // error would be testing the wrong input.
    ASSERT_FALSE(archive.empty()) << c.id;
    auto r = read_pack_archive("obj_1", archive);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.id << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.id;
      const auto& e = r.error();
      // Some errors carry a text and others only a message; the text is compared when there is
      // one.
      EXPECT_EQ(e.text().empty() ? e.message() : e.text(), c.error) << c.id;
    }
  }

  // Damage to the plain archive: a flipped header byte, a cut in the middle of a member.
  std::string plain = read_file(dir.path() / "plain.tar");
  std::string flipped = plain;
  // Byte 10 is the dot in "pack-index.json", which becomes a slash. The header's stored checksum
  // no longer matches its bytes.
  flipped[10] ^= 1;
  auto bad_sum = read_pack_archive("obj_1", flipped);
  ASSERT_FALSE(bad_sum);
  EXPECT_TRUE(bad_sum.error().is(SyncError::Kind::Storage)) << bad_sum.error().message();
  auto ours = *build_pack_archive("obj_1", {{"e1", "one"}});
  // Three blocks hold the index header, the index and the header of e1, so the cut leaves one byte
  // of the entry's three. The cut below falls 100 bytes into the header of e1.
  auto cut = read_pack_archive("obj_1", ours.substr(0, 3 * 512 + 1));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(SyncError::Kind::Storage)) << cut.error().message();
  EXPECT_FALSE(read_pack_archive("obj_1", ours.substr(0, 2 * 512 + 100)));
  // Anything after the first zero block is ignored.
  EXPECT_TRUE(read_pack_archive("obj_1", ours + "garbage that is not a header"));
}

TEST(Pack, IndexReader) {
  // Keys may come in any order, unknown ones are skipped, and an entry may be a plain array. The
  // format "f" passes here because parsing doesn't judge it; read_pack_archive refuses a wrong
  // one.
  auto ok = parse_pack_index(R"({"entries":[["e","h",3]],"pack_id":"p","x":{"y":[1]},"version":1,"format":"f"})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->entries[0], (PackIndexEntry{"e", "h", 3}));
  EXPECT_TRUE(parse_pack_index(R"(["tavo.sync.pack",1,"p",[]])"));
  struct Case {
    std::string json, starts;
  } bad[] = {
      {R"({"format":"f","version":1,"entries":[]})", "missing field `pack_id`"},
      {R"({"format":"f","version":1,"pack_id":"p","pack_id":"q","entries":[]})", "duplicate field `pack_id`"},
      {R"({"format":"f","version":256,"pack_id":"p","entries":[]})", "invalid value: integer `256`, expected u8"},
      {R"({"format":"f","version":1,"pack_id":"p","entries":[{"entry_id":"e","plaintext_hash":"h"}]})",
       "missing field `size_bytes`"},
      {R"({"format":"f","version":1,"pack_id":"p","entries":[]} x)", "trailing characters"},
  };
  for (const auto& c : bad) {
    auto r = parse_pack_index(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().is(SyncError::Kind::Serialization));
    // Compares only the start, as the text goes on after the part listed in the table.
    EXPECT_TRUE(r.error().text().starts_with(c.starts)) << r.error().text();
  }
}

// GNU tar and bsdtar read the archive of real notes and extract the same bytes.
TEST(Pack, ArchiveToolsReadRealNotes) {
  auto notes = tavo_indexer::testing::debian_markdown_docs(tavo_indexer::testing::source_dir());
  std::vector<PackEntryInput> entries;
  // Without the corpus the list stays empty and the test is skipped below. Ids count up from
  // entry_0, as the size is taken before the new entry is added.
  if (notes)
    for (const auto& n : *notes) entries.push_back({"entry_" + std::to_string(entries.size()), n.text});
  if (entries.size() < 10) GTEST_SKIP() << "the Markdown corpus is not unpacked (tests/corpora/fetch-debian-docs)";
  // Copied first because the entries are moved into the builder on the next line.
  auto expected = entries;
  auto archive = build_pack_archive("obj_corpus", std::move(entries));
  ASSERT_TRUE(archive);
  TempDir dir;
  auto tar_file = dir.write("pack.tar", *archive);
  for (std::string tool : {"tar", "bsdtar"}) {
    if (tool == "bsdtar" && std::system("command -v bsdtar >/dev/null") != 0) {
      // A missing bsdtar fails the test, but the loop goes on instead of aborting.
      ADD_FAILURE() << "bsdtar is missing (libarchive-tools)";
      continue;
    }
    std::string listing = testing::run(tool + " -tf " + tar_file.string());
    // The first 16 characters are the index's name and a newline, so the index must be the first
    // member.
    EXPECT_EQ(listing.substr(0, 16), "pack-index.json\n") << tool;
    // Each tool extracts into a directory of its own, so files left by one can't pass for the
    // output of the other.
    fs::path out = dir.path() / tool;
    fs::create_directory(out);
    testing::run(tool + " -xf " + tar_file.string() + " -C " + out.string());
    for (const auto& e : expected) EXPECT_EQ(read_file(out / "entries" / e.entry_id), e.bytes) << tool << " " << e.entry_id;
    // The project's own reader must accept the same archive the tools did.
    auto reread = read_pack_archive("obj_corpus", *archive);
    EXPECT_TRUE(reread);
  }
}

}  // namespace
}  // namespace tavo::sync

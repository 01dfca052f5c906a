/*
 * Builds and reads tar archives held in memory as 512-byte blocks: a header, then the data padded
 * with zeros to a full block. Writer makes each header with file_header, and finish closes the
 * archive. read walks the same layout, verifies a header's checksum before using its size, and
 * lets long-name and pax headers set the path or size of the member that follows. The data of a
 * member is a view, so the archive must outlive the result.
 */
#include "sync/format/ustar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace tavo::sync::ustar {

namespace {

// Fills the field from its last digit back, three bits at a time: 0600 in a field of 8 becomes
// "0000600" and a zero byte.
void octal(char* field, size_t len, uint64_t value) {
  // len - 1 digits with leading zeros, then a zero byte.
  for (size_t i = len - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[len - 1] = '\0';
}

// The checksum's own field, bytes 148 to 155, counts as eight spaces, so the sum is the same
// before the field is filled in and after. Bytes are added as unsigned, whatever the sign of char.
uint32_t header_sum(const char* h) {
  uint32_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? 0x20u : static_cast<unsigned char>(h[i]);
  return sum;
}

std::optional<uint64_t> parse_number(const char* field, size_t len) {
  const auto* f = reinterpret_cast<const unsigned char*>(field);
  if (f[0] & 0x80) {  // base-256
    uint64_t v = f[0] & 0x7F;
    for (size_t i = 1; i < len; ++i) {
      // With any of the top eight bits set, the next shift would push them out, so the number does
      // not fit.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | f[i];
    }
    return v;
  }
  size_t i = 0;
  while (i < len && field[i] == ' ') ++i;
  uint64_t v = 0;
  bool any = false;
  for (; i < len; ++i) {
    char c = field[i];
    if (c == '\0' || c == ' ') break;
    if (c < '0' || c > '7') return std::nullopt;
    if (v >> 60) return std::nullopt;
    v = (v << 3) | static_cast<uint64_t>(c - '0');
    any = true;
  }
  for (; i < len; ++i)
    if (field[i] != '\0' && field[i] != ' ') return std::nullopt;
  // A field of nothing but spaces and zero bytes reads as 0, not as an error.
  if (!any) return 0;
  return v;
}

std::string field_text(const char* f, size_t len) { return std::string(f, strnlen(f, len)); }

// Rounds up to whole blocks: 0 stays 0, 1 and 512 give 512, and 513 gives 1024.
size_t padded(uint64_t n) { return static_cast<size_t>((n + kBlock - 1) / kBlock * kBlock); }

// "len key=value\n" records; the last "path" and "size" are kept.
SyncResult<void> parse_pax(std::string_view data, std::optional<std::string>& path, std::optional<uint64_t>& size) {
  while (!data.empty()) {
    size_t space = data.find(' ');
    if (space == std::string_view::npos) return std::unexpected(SyncError::storage("malformed pax extended header"));
    uint64_t len = 0;
    for (size_t i = 0; i < space; ++i) {
      if (data[i] < '0' || data[i] > '9' || len > data.size())
        return std::unexpected(SyncError::storage("malformed pax extended header"));
      len = len * 10 + static_cast<uint64_t>(data[i] - '0');
    }
    // The length covers the whole record, its own digits and the newline included. In "12
    // path=a/b\n" len is 12 and space is 2, which leaves the 8 bytes "path=a/b" for rec.
    if (len <= space + 1 || len > data.size() || data[len - 1] != '\n')
      return std::unexpected(SyncError::storage("malformed pax extended header"));
    std::string_view rec = data.substr(space + 1, len - space - 2);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return std::unexpected(SyncError::storage("malformed pax extended header"));
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") path = std::string(value);
    if (key == "size") {
      uint64_t v = 0;
      for (char c : value) {
        // The limit leaves room for v * 10 + 9 in 64 bits.
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10)
          return std::unexpected(SyncError::storage("malformed pax size"));
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      size = v;
    }
    data.remove_prefix(len);
  }
  return {};
}

}  // namespace

SyncResult<std::array<char, kBlock>> file_header(std::string_view name, uint64_t size) {
  // Starts as all zeros, so a text shorter than its field is already terminated.
  std::array<char, kBlock> h{};
  std::string_view prefix;
  std::string_view base = name;
  if (name.size() > 100) {
    // Split at a "/" so that the prefix holds at most 155 bytes and the name at most 100.
    size_t cut = std::string_view::npos;
    // The first slash that fits is taken, which leaves the longest possible name part. In a name
    // of 150 bytes it must be at index 49 or later, as at most 100 bytes may follow it. The slash
    // itself is not stored; read puts it back.
    for (size_t i = 0; i < name.size(); ++i)
      if (name[i] == '/' && i <= 155 && name.size() - i - 1 <= 100 && name.size() - i - 1 > 0) {
        cut = i;
        break;
      }
    if (cut == std::string_view::npos)
      return std::unexpected(SyncError::storage(fmt::format("tar member name is too long: {}", name)));
    prefix = name.substr(0, cut);
    base = name.substr(cut + 1);
  }
  std::memcpy(h.data(), base.data(), base.size());
  octal(h.data() + 100, 8, 0600);
  octal(h.data() + 108, 8, 0);
  octal(h.data() + 116, 8, 0);
  octal(h.data() + 124, 12, size);
  octal(h.data() + 136, 12, 0);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar\0", 6);
  std::memcpy(h.data() + 263, "00", 2);
  if (!prefix.empty()) std::memcpy(h.data() + 345, prefix.data(), prefix.size());
  // Comes last because the sum covers the other fields.
  octal(h.data() + 148, 8, header_sum(h.data()));
  return h;
}

SyncResult<void> Writer::append_file(std::string_view name, std::string_view data) {
  auto h = file_header(name, data.size());
  // A name that cannot be split is refused before anything is appended, so the archive stays as it
  // was.
  if (!h) return std::unexpected(h.error());
  out_.append(h->data(), h->size());
  out_.append(data);
  out_.append(padded(data.size()) - data.size(), '\0');
  return {};
}

std::string Writer::finish() {
  out_.append(2 * kBlock, '\0');
  return std::move(out_);
}

ReadResult read(std::string_view archive) {
  ReadResult out;
  auto& members = out.members;
  // Hands over the members collected so far together with the error.
  auto fail = [&](SyncError e) {
    out.error = std::move(e);
    return std::move(out);
  };
  size_t pos = 0;
  std::optional<std::string> long_name, pax_path;
  std::optional<uint64_t> pax_size;
  while (pos < archive.size()) {
    if (archive.size() - pos < kBlock) return fail(SyncError::storage("truncated tar archive"));
    const char* h = archive.data() + pos;
    if (std::all_of(h, h + kBlock, [](char c) { return c == '\0'; })) break;
    auto stored = parse_number(h + 148, 8);
    if (!stored || *stored != header_sum(h))
      return fail(SyncError::storage(fmt::format("tar header checksum mismatch at offset {}", pos)));
    auto size = parse_number(h + 124, 12);
    if (!size) return fail(SyncError::storage(fmt::format("invalid tar member size at offset {}", pos)));
    char type = h[156];
    // A pax size replaces the header's own for a regular file. An L, K or x header in between uses
    // its own size and leaves the pax size pending.
    uint64_t data_len = (type == '0' || type == '\0') && pax_size ? *pax_size : *size;
    pos += kBlock;
    if (data_len > archive.size() - pos) return fail(SyncError::storage("truncated tar archive"));
    std::string_view data = archive.substr(pos, static_cast<size_t>(data_len));
    size_t step = padded(data_len);
    // The last member's padding may be cut short; pos then goes to the end of the archive, which
    // ends the loop.
    pos = step > archive.size() - pos ? archive.size() : pos + step;
    if (type == 'L') {
      long_name = std::string(data.substr(0, strnlen(data.data(), data.size())));
      continue;
    }
    if (type == 'K') continue;
    if (type == 'x') {
      if (auto r = parse_pax(data, pax_path, pax_size); !r) return fail(r.error());
      continue;
    }
    Member m;
    m.typeflag = type;
    // A pax path goes before a long name, and a long name before the header's own fields.
    if (pax_path) {
      m.path = *pax_path;
    } else if (long_name) {
      m.path = *long_name;
    } else {
      std::string name = field_text(h, 100);
      // The prefix field is read only under the ustar magic; without it those bytes need not be a
      // prefix.
      std::string prefix = std::memcmp(h + 257, "ustar", 5) == 0 ? field_text(h + 345, 155) : std::string();
      m.path = prefix.empty() ? name : prefix + "/" + name;
    }
    m.data = data;
    members.push_back(std::move(m));
    // These values hold for one member; left set, they would rename or resize the next one.
    long_name.reset();
    pax_path.reset();
    pax_size.reset();
  }
  return out;
}

}  // namespace tavo::sync::ustar

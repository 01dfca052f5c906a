#pragma once
// A minimal ustar archive writer (regular files only, fixed header fields) and a reader that
// verifies every header checksum and applies long-name and per-member pax headers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/base/errors.hpp"

namespace tavo::sync::ustar {

inline constexpr size_t kBlock = 512;

// The header block of one regular-file member of `size` bytes, as Writer writes it.
SyncResult<std::array<char, kBlock>> file_header(std::string_view name, uint64_t size);
// The bytes of a member of `size` bytes, padded to whole blocks (its header not included).
inline constexpr uint64_t padded_size(uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

class Writer {
 public:
  // One regular-file member: mode 0600, owner 0, time 0, every numeric field in octal digits
  // with a terminating zero byte. Names longer than 100 bytes are split into prefix and name.
  SyncResult<void> append_file(std::string_view name, std::string_view data);
  // Appends the two zero blocks and hands the archive over.
  std::string finish();
  void reserve(size_t n) { out_.reserve(n); }

 private:
  std::string out_;
};

struct Member {
  char typeflag = '0';
  std::string path;       // bytes as stored (prefix "/" name, or the long name)
  std::string_view data;  // a view into the archive
};

struct ReadResult {
  std::vector<Member> members;  // those read before `error`, if any
  std::optional<SyncError> error;
};

// Members up to the first zero block (or the end of the input). A checksum mismatch or a
// truncation ends the reading with SyncError::Storage, after the members before it.
ReadResult read(std::string_view archive);

}  // namespace tavo::sync::ustar

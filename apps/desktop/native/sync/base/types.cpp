/*
 * Turns byte strings into 64-digit BLAKE3 hex and checks text for well-formed UTF-8. Each hash
 * function feeds a hasher of its own and finishes through one shared hex step, so they differ only
 * in which bytes go in.
 */
#include "sync/base/types.hpp"

#include <blake3.h>

#include <array>
#include <cstdint>

namespace tavo::sync {

namespace {
std::string hex_of(blake3_hasher& h) {
  std::array<uint8_t, 32> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  static const char* digits = "0123456789abcdef";
  std::string s(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    s[2 * i] = digits[out[i] >> 4];
    s[2 * i + 1] = digits[out[i] & 15];
  }
  return s;
}
}  // namespace

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  return hex_of(h);
}

std::string blake3_hex_joined(std::string_view a, std::string_view b) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, a.data(), a.size());
  // The zero byte marks the boundary: "ab" with "c" hashes differently from "a" with "bc".
  const uint8_t zero = 0;
  blake3_hasher_update(&h, &zero, 1);
  blake3_hasher_update(&h, b.data(), b.size());
  return hex_of(h);
}

std::string blake3_hex_of_parts(std::initializer_list<std::string_view> parts) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  for (std::string_view p : parts) blake3_hasher_update(&h, p.data(), p.size());
  return hex_of(h);
}

}  // namespace tavo::sync

namespace tavo::sync {
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // C0 and C1 could only start overlong forms, so two-byte sequences need no range check later.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return false;
    // Refuses a sequence cut off by the end, before its missing bytes are read.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses E0 80 80 (overlong), ED A0 80 (0xD800) and F4 90 80 80 (0x110000).
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}
}  // namespace tavo::sync

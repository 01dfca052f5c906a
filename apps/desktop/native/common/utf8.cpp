/*
 * Checks and repairs UTF-8 by walking the bytes one sequence at a time. The sign of
 * sequence_length tells a good sequence from a bad one and its size says how far to step, so both
 * public functions move forward on each pass.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace tavo {
namespace {

// Length of the well-formed sequence starting at i, or the negated length of the maximal
// subpart of an ill-formed sequence (at least 1).
int sequence_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  int need;
  // Bounds for the second byte only. E0 and F0 raise the lower one to refuse overlong forms; ED
  // lowers the upper one to refuse surrogates, F4 to stay within U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2; lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    need = 2; hi = 0x9F;
  } else if (c == 0xF0) {
    need = 3; lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3; hi = 0x8F;
  } else {
    return -1;
  }
  int got = 0;
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -(1 + got);
    const uint8_t t = b(i + k);
    const uint8_t l = (k == 1) ? lo : 0x80;
    const uint8_t h = (k == 1) ? hi : 0xBF;
    // The offending byte is not counted, since it may start a good sequence: E2 82 41 gives -2,
    // and 41 is read next.
    if (t < l || t > h) return -(1 + got);
    ++got;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

}  // namespace tavo

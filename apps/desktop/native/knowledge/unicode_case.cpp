#include "knowledge/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "knowledge/text.hpp"

namespace tavo::knowledge::text {
namespace {

constexpr char32_t kCapitalSigma = 0x03A3;

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A run of valid UTF-8 without a capital sigma: the root locale's mapping has no other
// context rule, so the whole run maps at once.
void lower_run(std::string& out, std::string_view run) {
  if (run.empty()) return;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(run.data(), static_cast<int32_t>(run.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

}  // namespace

std::string to_lower_full(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (is_ascii(s)) {
    for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode_at(s, i);
    if (!d.valid || d.cp == kCapitalSigma) {
      lower_run(out, s.substr(run_start, i - run_start));
      if (d.valid) {
        out += "σ";
      } else {
        out += s[i];
      }
      run_start = i + d.length;
    }
    i += d.length;
  }
  lower_run(out, s.substr(run_start));
  return out;
}

}  // namespace tavo::knowledge::text

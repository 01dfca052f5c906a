/*
 * Reads minisign public keys and signature files and checks an archive against them with
 * libsodium. Both parsers first pass their input through as_text, which undoes an optional outer
 * base64 layer, then split it into lines and decode the fixed-size binary fields. verify checks
 * the archive signature before the one over the trusted comment, and returns the comment only when
 * both hold. comment_names_version then lets a caller tie that comment to a version.
 */
#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "updater/updater.hpp"

namespace tavo::updater {
namespace {

UpdaterError err(std::string m) { return UpdaterError{std::move(m)}; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Four characters decode to three bytes and the extra three cover a partial group: 56 characters
// get 45 bytes of room for 42. Because an end pointer is passed, libsodium stops at a foreign
// character without failing, so the end comparison is what refuses trailing junk.
std::optional<std::vector<std::uint8_t>> b64(std::string_view s) {
  s = trim(s);
  std::vector<std::uint8_t> out(s.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != s.data() + s.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Empty lines inside the text are kept, since verify addresses lines by position; those at the end
// are dropped, so a final newline does not change the count.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    auto l = s.substr(0, nl);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The text form of a file that may also arrive base64-encoded.
std::string as_text(std::string_view s) {
  // A bare key line is valid base64 too, so the decoded form is used only if it contains a
  // newline, as a whole file does. Otherwise the input is returned unchanged.
  if (s.find('\n') == std::string_view::npos) {
    if (auto raw = b64(s)) {
      std::string t(raw->begin(), raw->end());
      if (t.find('\n') != std::string::npos) return t;
    }
  }
  return std::string(s);
}

}  // namespace

UResult<PublicKey> parse_public_key(std::string_view text) {
  std::string t = as_text(text);
  auto ls = lines(t);
  std::string_view key_line;
  for (auto l : ls)
    if (!l.empty() && !starts_with(l, "untrusted comment:")) { key_line = l; break; }
  // If no line qualified, key_line is empty, decodes to zero bytes and fails the size check. The
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key.
  auto raw = b64(key_line);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(err("invalid update public key"));
  PublicKey k;
  std::memcpy(k.key_id, raw->data() + 2, 8);
  std::memcpy(k.key, raw->data() + 10, 32);
  return k;
}

UResult<std::string> verify(const PublicKey& key, std::string_view signature,
                            std::span<const std::uint8_t> data) {
  if (sodium_init() < 0) return std::unexpected(err("signature check unavailable"));
  std::string t = as_text(signature);
  auto ls = lines(t);
  // untrusted comment, signature, trusted comment, global signature
  if (ls.size() != 4 || !starts_with(ls[0], "untrusted comment:") ||
      !starts_with(ls[2], "trusted comment: "))
    return std::unexpected(err("malformed update signature"));
  auto sig = b64(ls[1]);
  // 2 algorithm bytes, 8 of key id and the 64-byte signature make 74.
  if (!sig || sig->size() != 74) return std::unexpected(err("malformed update signature"));
  auto global = b64(ls[3]);
  if (!global || global->size() != 64) return std::unexpected(err("malformed update signature"));
  // Compared before any signature, so a different key is reported as such and not as a changed
  // archive.
  if (std::memcmp(sig->data() + 2, key.key_id, 8) != 0)
    return std::unexpected(err("update signed by another key"));

  // The second byte tells what was signed: 'D' the 64-byte BLAKE2b hash of the archive, 'd' the
  // archive bytes themselves.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected(err("unsupported signature algorithm"));
  const std::uint8_t* sig64 = sig->data() + 10;
  int rc;
  if (prehashed) {
    std::uint8_t h[crypto_generichash_BYTES_MAX];
    crypto_generichash(h, sizeof h, data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig64, h, sizeof h, key.key);
  } else {
    rc = crypto_sign_verify_detached(sig64, data.data(), data.size(), key.key);
  }
  if (rc != 0) return std::unexpected(err("update signature does not match the archive"));

  std::string_view comment = ls[2].substr(std::strlen("trusted comment: "));
  // The global signature covers the archive signature followed by the comment. This binds the two,
  // so a comment taken from another signature file does not verify.
  std::vector<std::uint8_t> signed_comment(sig64, sig64 + 64);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key) != 0)
    return std::unexpected(err("trusted comment signature does not match"));
  return std::string(comment);
}

bool comment_names_version(std::string_view comment, std::string_view version) {
  // find would match an empty string at position 0, so it is ruled out first.
  if (version.empty()) return false;
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The search resumes one character after a rejected match, so "12.1.0 2.1.0" still names 2.1.0
  // through its second item.
  for (std::size_t at = comment.find(version); at != std::string_view::npos; at = comment.find(version, at + 1)) {
    // Before: an item's start, a separator, or a "v" that itself starts a word.
    bool before = at == 0 || !(alnum(comment[at - 1]) || comment[at - 1] == '.');
    if (!before && comment[at - 1] == 'v') before = at == 1 || !alnum(comment[at - 2]);
    // After: an item's end, a separator that cannot continue a version, or a file extension.
    const std::size_t end = at + version.size();
    bool after = end == comment.size();
    if (!after) {
      const char c = comment[end];
      after = !(alnum(c) || c == '.' || c == '-' || c == '+');
      if (c == '.' && end + 1 < comment.size() && letter(comment[end + 1])) after = true;
    }
    if (before && after) return true;
  }
  return false;
}

}  // namespace tavo::updater

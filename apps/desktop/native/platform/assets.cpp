/*
 * Answers a request path from a compiled-in table of Brotli streams. serve_asset normalises the
 * path, tries a short series of keys through find_asset, decompresses the first match and labels
 * it by way of content_type_for. The table is only read, and each request decompresses into its
 * own string, so nothing is cached or shared between requests.
 */
#include "platform/assets.hpp"

#include <algorithm>
#include <brotli/decode.h>

namespace tavo::platform {
namespace {

// Gives 0 to 15, or -1 for a character that is not a hex digit, which percent_decode takes as a
// malformed escape. 'F' gives 70 - 65 + 10 = 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
  });
}

std::expected<std::string, std::string> brotli_decode(std::string_view in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::unexpected(std::string("out of memory"));
  std::string out;
  size_t avail_in = in.size();
  auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
  BrotliDecoderResult r;
  // Each round fills at most one 64 KiB buffer, while the decoder itself advances next_in and
  // avail_in, so the next round resumes where this one stopped.
  do {
    uint8_t buf[64 * 1024];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Freed before the result is looked at, so that success and failure both release the decoder.
  BrotliDecoderDestroyInstance(st);
  // The whole input was supplied at once, so a request for more input means a truncated stream and
  // counts as corrupt. Output gathered up to then is dropped.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected(std::string("corrupt asset stream"));
  return out;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the very end is copied as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, the slash. Decoding works byte by byte, so a multi-byte
        // UTF-8 character is rebuilt from its successive escapes. The output is not decoded again:
        // "%252F" becomes "%2F".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  // The binary search relies on the entries being in ascending byte order of their keys; an entry
  // out of order could be missed.
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first key not less than the one sought, which may be a different key or
  // the end, hence both tests.
  if (it == table.entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::string content_type_for(std::string_view key, std::string_view body) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},     {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},       {".json", "application/json"},
      {".map", "application/json"},              {".woff2", "font/woff2"},
      {".woff", "font/woff"},                    {".ttf", "font/ttf"},
      {".otf", "font/otf"},                      {".svg", "image/svg+xml"},
      {".png", "image/png"},                     {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                   {".gif", "image/gif"},
      {".webp", "image/webp"},                   {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},             {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& t : kTypes)
    if (ends_with_ci(key, t.ext)) return std::string(t.type);
  // No known extension: look at the content.
  std::string_view head = body.substr(0, 256);
  // Leading whitespace is skipped so that markup after blank lines is still recognised. Only the
  // first 256 bytes count; if they are all whitespace, the generic binary type results.
  while (!head.empty() && (head.front() == ' ' || head.front() == '\n' || head.front() == '\r' ||
                           head.front() == '\t'))
    head.remove_prefix(1);
  auto starts_ci = [&](std::string_view p) {
    return head.size() >= p.size() && ends_with_ci(head.substr(0, p.size()), p);
  };
  if (starts_ci("<!doctype html") || starts_ci("<html")) return "text/html; charset=utf-8";
  if (head.starts_with("wOF2")) return "font/woff2";
  if (head.starts_with("wOFF")) return "font/woff";
  if (head.starts_with("\x89PNG")) return "image/png";
  return "application/octet-stream";
}

std::expected<Asset, std::string> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  // One slash is removed, and before decoding, so an escaped "%2F" at the end stays part of the
  // name. "/" becomes empty here and then selects the page.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  const AssetEntry* entry = nullptr;
  // The order decides which entry wins: "/settings/" tries "/settings", "/settings.html",
  // "/settings/index.html" and then "/index.html". Because of the last one, an unknown path gets
  // the page instead of an error.
  for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                 std::string("/index.html")}) {
    if ((entry = find_asset(table, key))) break;
  }
  if (!entry) return std::unexpected("asset not found: " + path);

  auto body = brotli_decode(entry->brotli);
  if (!body) return std::unexpected(body.error());
  Asset out;
  out.key = std::string(entry->key);
  // The type follows the key that answered, not the request: "/settings" served from
  // "/settings.html" is sent as HTML. The body must still be intact here, as it is moved out on
  // the next line.
  out.content_type = content_type_for(out.key, *body);
  out.body = std::move(*body);
  return out;
}

}  // namespace tavo::platform

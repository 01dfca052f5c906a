#pragma once
// The embedded front end: a constant table from "/"-prefixed path to a Brotli stream, generated at
// build time from the web build output, and the request resolution every transport shares.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tavo::platform {

struct AssetEntry {
  std::string_view key;  // "/index.html", "/assets/index-1a2b3c4d.js", ...
  std::string_view brotli;
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // sorted by key
  // Content-Security-Policy sent with every response; carries the hashes of the page's inline
  // scripts, computed when the table was generated.
  std::string_view csp;
};

struct Asset {
  std::string key;           // the table key that answered
  std::string content_type;  // with "; charset=utf-8" for text types
  std::string body;          // decompressed bytes
};

// Resolves a request path (without query or fragment, still percent-encoded): a trailing "/" is
// dropped, the rest percent-decoded; empty means the page; a missing key tries ".html", then
// "/index.html", then the page itself. Fails with "asset not found: " and the path only when
// the page is missing too.
std::expected<Asset, std::string> serve_asset(const AssetTable& table, std::string_view request_path);

// The raw stream under a key, or none.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key);

// Content type from the file name, else from the first bytes.
std::string content_type_for(std::string_view key, std::string_view body);

// Percent-decoding of a URL path ("%2F" included); malformed escapes stay as written.
std::string percent_decode(std::string_view s);

// The table compiled from the web build output.
const AssetTable& embedded_assets();

}  // namespace tavo::platform

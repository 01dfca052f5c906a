#pragma once
// Files of the open vault for the page, read-only, under "/vault-file/<percent-encoded vault
// path>" on the window's scheme and on the loopback bridge (images in notes). Only regular files
// inside the vault: no hidden name (the vault's own ".tavo" included), no ".." leaving it, and
// nothing reached through a link that leads out of the vault or into a hidden folder.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::platform {

class App;

inline constexpr std::string_view kVaultFilePrefix = "/vault-file/";

// Sent with every vault file: a file opened on its own runs nothing and loads nothing.
inline constexpr std::string_view kVaultFileCsp = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox";

// Where the open vault is. The application manages one; without it every file is missing.
struct VaultFileSource {
  std::function<std::optional<std::string>()> root;
};

struct VaultFileReply {
  int status = 200;          // 200, 403 (refused), 404 (missing or no vault), 413 (too large)
  std::string content_type;  // of the body
  std::string body;          // the file's bytes, or the reason as text
};

inline constexpr size_t kMaxVaultFileBytes = size_t{64} << 20;

// Whether a vault path ("/"-separated, decoded) names a hidden entry: one of its names begins
// with "." (the vault's own ".tavo" and ".." included; empty and "." names are skipped). Neither
// the page nor the assistant is given such a path.
bool has_hidden_name(std::string_view relative);

// The content type of a vault file by its name: the image types, else application/octet-stream.
std::string vault_file_content_type(std::string_view name);

// Reads `relative` (decoded, "/"-separated) below `root`.
VaultFileReply read_vault_file(const std::string& root, std::string_view relative,
                               size_t max_bytes = kMaxVaultFileBytes);

// The answer for a request path (still percent-encoded, without query) under kVaultFilePrefix,
// or none for any other path.
std::optional<VaultFileReply> serve_vault_file(const App& app, std::string_view request_path);

}  // namespace tavo::platform

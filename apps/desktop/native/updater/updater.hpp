#pragma once
// Self-update: the update manifest, version order and minisign signature checks.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavo::updater {

struct UpdaterError {
  std::string message;
};

template <class T>
using UResult = tavo::Result<T, UpdaterError>;

// Largest archive an update may offer.
inline constexpr std::uint64_t kMaxArchiveSize = 1ull << 30;

// minisign public key: algorithm "Ed", 8-byte key id, 32-byte Ed25519 key.
struct PublicKey {
  std::uint8_t key_id[8];
  std::uint8_t key[32];
};

// Accepts the key line (56 base64 chars), the whole .pub file text, or that file
// text base64-encoded (the form build settings carry).
UResult<PublicKey> parse_public_key(std::string_view text);

// Checks a minisign signature (the .sig file text, or that text base64-encoded)
// over data: key id, the legacy ("Ed") or pre-hashed ("ED") algorithm, and the
// signature over the trusted comment. Gives the verified trusted comment.
UResult<std::string> verify(const PublicKey& key, std::string_view signature,
                            std::span<const std::uint8_t> data);

// Whether a trusted comment names `version`: one of its space- or tab-separated items
// ("file:tavo-2.1.0.tar", "version:2.1.0", "tavo-2.1.0") holds the version text, not as a part of
// a longer version ("12.1.0", "2.1.0.1", "2.1.0-beta" do not name 2.1.0).
bool comment_names_version(std::string_view comment, std::string_view version);

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;  // pre-release identifiers, dot separated; empty for a release
};

UResult<SemVer> parse_version(std::string_view text);
// Semantic-version precedence: <0, 0, >0.
int compare(const SemVer& a, const SemVer& b);

// The update manifest, a JSON object:
//   {"version": "2.1.0",                       semantic version of the offered release
//    "url": "https://.../tavo-2.1.0.tar",      the ustar archive holding bin/tavo
//    "size": 41234432,                         archive bytes, 1 .. kMaxArchiveSize
//    "signature": "..."}                       the archive's minisign signature file, base64
struct Manifest {
  std::string version;
  std::string url;
  std::uint64_t size = 0;
  std::string signature;
};

// https only; http only to a loopback host when allow_loopback_http is set.
UResult<void> check_url(std::string_view url, bool allow_loopback_http);

// Parses and validates the manifest document.
UResult<Manifest> parse_manifest(std::string_view json, bool allow_loopback_http);

// Whether the manifest offers a version newer than the running one.
UResult<bool> offers_update(const Manifest& m, std::string_view running_version);

}  // namespace tavo::updater

namespace tavo::updater {

// Verifies the archive's signature and that its trusted comment names `version` (the
// version offered, so a genuinely signed older build cannot pass for a newer one), extracts it
// (ustar: files, directories and links that stay inside) into a new directory beside
// install_dir, checks that it holds every program of the installation (bin/tavo, bin/tavo-cli
// and whatever else bin/ holds) and swaps it in with one rename. Nothing under install_dir
// changes unless every step before the swap succeeded. The previous version is kept beside
// it until remove_previous runs at the next start.
UResult<void> install_archive(const PublicKey& key, std::string_view signature,
                              std::span<const std::uint8_t> archive,
                              const std::string& install_dir, std::string_view version);

// Removes what a completed update left beside install_dir.
void remove_previous(const std::string& install_dir);

}  // namespace tavo::updater

#include <functional>
#include <optional>

namespace tavo::updater {

// Download progress as the page's channel reports it.
struct Progress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> chunk;
  std::function<void()> finished;
};

// GET over https (http only to loopback when allowed), redirects to https only; refuses
// bodies above max_bytes.
UResult<std::string> fetch(const std::string& url, bool allow_loopback_http, std::uint64_t max_bytes,
                           const Progress* progress = nullptr);

// The manifest at endpoint when it offers a version newer than running_version.
UResult<std::optional<Manifest>> check(const std::string& endpoint, std::string_view running_version,
                                       bool allow_loopback_http);

// A downloaded archive: a 0600 file in a private (0700) temporary directory, both removed
// when this goes. Read through a read-only mapping, so the archive is never held in memory.
class ArchiveFile {
 public:
  // Under the temporary directory (TMPDIR, else /tmp).
  static UResult<ArchiveFile> create();
  ArchiveFile(ArchiveFile&& o) noexcept;
  ArchiveFile& operator=(ArchiveFile&& o) noexcept;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile();

  UResult<void> append(const char* data, std::size_t len);
  std::uint64_t size() const { return size_; }
  const std::string& dir() const { return dir_; }
  // The whole file, mapped read-only; valid while this lives and nothing is appended.
  UResult<std::span<const std::uint8_t>> bytes();

 private:
  ArchiveFile() = default;
  void release();
  std::string dir_, path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  void* map_ = nullptr;
  std::size_t map_len_ = 0;
};

// Streams the manifest's archive into an ArchiveFile; refuses more or fewer bytes than the
// manifest's size. Nothing of it stays on disk when this fails.
UResult<ArchiveFile> download(const Manifest& m, bool allow_loopback_http, const Progress& progress);

// Verifies and installs a downloaded archive of `version` (see install_archive above).
UResult<void> install_file(const PublicKey& key, std::string_view signature, ArchiveFile& archive,
                           const std::string& install_dir, std::string_view version);

// Downloads the manifest's archive, verifies it and installs it over install_dir.
UResult<void> download_and_install(const Manifest& m, const PublicKey& key, const std::string& install_dir,
                                   bool allow_loopback_http, const Progress& progress);

}  // namespace tavo::updater

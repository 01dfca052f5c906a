/*
 * Answers requests for files of the open vault with a status, a content type and the bytes.
 * serve_vault_file checks the prefix, decodes the path once, asks the application's
 * VaultFileSource for the root and hands both to read_vault_file. That refuses hidden names before
 * it touches the disk, then resolves links and applies the same rule to the place they end at.
 */
#include "platform/vault_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/app.hpp"

namespace tavo::platform {

namespace {

namespace fs = std::filesystem;

VaultFileReply text_reply(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text)};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict decoding: a malformed escape or a NUL byte refuses the path.
std::optional<std::string> decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters: "a%4" stops here (1 + 2 >= 3), while "%41" goes on
      // and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so "%00" is caught as well as a raw NUL; a C path would end there and
    // name another file.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// The names of a vault path, empty and "." names skipped.
std::vector<std::string_view> split_names(std::string_view relative) {
  // The views point into `relative`, which must outlive them. "a//b/./c/" gives a, b and c.
  std::vector<std::string_view> names;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t slash = relative.find('/', start);
    const std::string_view name =
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!name.empty() && name != ".") names.push_back(name);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return names;
}

// The names of a vault path; none when a name is "..", hidden, or there is no name at all.
std::optional<std::vector<std::string>> names_of(std::string_view relative) {
  // This also refuses "..", since it begins with a dot.
  if (has_hidden_name(relative)) return std::nullopt;
  std::vector<std::string> names;
  for (std::string_view name : split_names(relative)) names.emplace_back(name);
  if (names.empty()) return std::nullopt;
  return names;
}

// `suffix` must already be lower case, as only `s` is folded, and only its ASCII letters.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

bool has_hidden_name(std::string_view relative) {
  // front() is valid here because split_names drops empty names.
  for (std::string_view name : split_names(relative))
    if (name.front() == '.') return true;
  return false;
}

std::string vault_file_content_type(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".avif", "image/avif"}, {".bmp", "image/bmp"},
      {".ico", "image/x-icon"},
  };
  // The dot is part of the match: "plot.PNG" is image/png, but a file called just "png" gets the
  // fallback.
  for (const auto& t : kTypes)
    if (ends_with_ci(name, t.ext)) return std::string(t.type);
  return "application/octet-stream";
}

VaultFileReply read_vault_file(const std::string& root, std::string_view relative, size_t max_bytes) {
  auto names = names_of(relative);
  if (!names) return text_reply(403, "path refused");
  std::error_code ec;
  // The root is resolved too: the wanted path is compared with it in resolved form, and a root
  // reached through a link would otherwise look like another place.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return text_reply(404, "no vault");
  fs::path wanted = real_root;
  for (const auto& n : *names) wanted /= n;
  // Links are followed, but where they end must still be a visible place inside the vault.
  const fs::path real = fs::canonical(wanted, ec);
  if (ec) return text_reply(404, "not found");
  // With root /v, /v/Notes/a.png gives Notes/a.png and /out/a.png gives ../out/a.png, which is
  // refused.
  const fs::path inside = real.lexically_relative(real_root);
  if (inside.empty() || *inside.begin() == "..") return text_reply(403, "path refused");
  // Catches a link with a visible name that ends in a hidden folder, and the root itself, whose
  // relative path is ".".
  for (const auto& part : inside)
    if (const std::string s = part.string(); s.empty() || s.front() == '.') return text_reply(403, "path refused");

  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_NOFOLLOW fails if the last
  // name has become a link since it was resolved.
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return text_reply(errno == ENOENT ? 404 : 403, "not found");
  struct stat st {};
  // Type and size are taken from the open descriptor, so they belong to the file that is read even
  // if the path is replaced.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return text_reply(404, "not found");
  }
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    ::close(fd);
    return text_reply(413, "file too large");
  }
  std::string body;
  body.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // A read may give less than asked for, hence the loop. Bytes added to the file after fstat are
  // left out.
  while (got < body.size()) {
    const ssize_t n = ::read(fd, body.data() + got, body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  body.resize(got);  // a file that shrank meanwhile gives what was there
  // The type follows the resolved name, so a link takes the type of its target.
  return {200, vault_file_content_type(real.filename().string()), std::move(body)};
}

std::optional<VaultFileReply> serve_vault_file(const App& app, std::string_view request_path) {
  if (!request_path.starts_with(kVaultFilePrefix)) return std::nullopt;
  auto relative = decode(request_path.substr(kVaultFilePrefix.size()));
  if (!relative) return text_reply(403, "path refused");
  auto source = app.find_state<VaultFileSource>();
  // No source, a source without a function and a function that answers none all end in the same
  // 404.
  std::optional<std::string> root = source && source->root ? source->root() : std::nullopt;
  if (!root) return text_reply(404, "no vault");
  return read_vault_file(*root, *relative);
}

}  // namespace tavo::platform

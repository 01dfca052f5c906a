/*
 * Installs a signed tar archive over an existing application directory by swapping whole trees.
 * install_archive checks the signature and version, then extracts into a staging directory beside
 * the installation and confirms that the programs are there. Only then does it exchange the two
 * directories in one step, so a failure before that leaves the installed version as it was. The
 * replaced version is kept under a hidden name until remove_previous deletes it, along with
 * staging directories left behind.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/fs.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "updater/updater.hpp"

namespace fs = std::filesystem;

namespace tavo::updater {
namespace {

UpdaterError err(std::string m) { return UpdaterError{"Update failed: " + std::move(m)}; }

// A tar field that fills its whole width has no terminating zero, so the length is bounded by n as
// well.
std::string field(const std::uint8_t* p, std::size_t n) {
  std::size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Reads a tar number: leading spaces, octal digits, then only spaces or zero bytes. "0000644" with
// its zero byte gives 420; a field without digits is refused rather than read as 0.
bool octal(const std::uint8_t* p, std::size_t n, std::uint64_t* out) {
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i, any = true) {
    // Tested before multiplying by 8, which would overflow for a larger v.
    if (v > (UINT64_MAX >> 3)) return false;
    v = v * 8 + (p[i] - '0');
  }
  for (; i < n; ++i)
    if (p[i] != 0 && p[i] != ' ') return false;
  *out = v;
  return any;
}

// A relative path of plain components, normalised; empty when it is not one.
std::string safe_relative(const std::string& name) {
  if (name.empty() || name[0] == '/') return {};
  std::string out;
  std::size_t i = 0;
  while (i <= name.size()) {
    auto j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string part = name.substr(i, j - i);
    i = j + 1;
    // Drops empty and "." parts, so "./bin//tavo" becomes "bin/tavo". A ".." is refused even where
    // it would cancel out, as in "a/../b".
    if (part.empty() || part == ".") continue;
    if (part == "..") return {};
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Whether a link at rel pointing to target resolves inside the tree.
bool link_stays_inside(const std::string& rel, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  // Starts at the number of directories above the link. For "lib/a/x" that is 2, so "../../bin/t"
  // goes 1, 0, 1, 2 and passes, while "../../../t" reaches -1 and is refused at that step,
  // whatever follows.
  int depth = 0;
  for (char c : rel) depth += c == '/';
  std::size_t i = 0;
  while (i <= target.size()) {
    auto j = target.find('/', i);
    if (j == std::string::npos) j = target.size();
    std::string part = target.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

struct Link { std::string rel, target; };

// Walks the archive in 512-byte blocks, a header and then its data, writing files and directories
// at once and collecting links. On an error the partial tree stays; the caller removes it.
UResult<void> extract(std::span<const std::uint8_t> a, const fs::path& root) {
  std::vector<Link> links;
  std::size_t off = 0;
  bool ended = false;
  while (off + 512 <= a.size()) {
    const std::uint8_t* h = a.data() + off;
    bool zero = true;
    for (int i = 0; i < 512 && zero; ++i) zero = h[i] == 0;
    if (zero) { ended = true; break; }
    std::uint64_t sum = 0, want = 0, size = 0, mode = 0;
    // The checksum is defined with its own field, bytes 148 to 155, counted as spaces.
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    if (!octal(h + 148, 8, &want) || want != sum || std::memcmp(h + 257, "ustar", 5) != 0)
      return std::unexpected(err("archive header is damaged"));
    if (!octal(h + 124, 12, &size) || !octal(h + 100, 8, &mode))
      return std::unexpected(err("archive header is damaged"));
    // A long path is split in ustar headers: the prefix field holds the leading directories and is
    // joined to the name with a slash.
    std::string name = field(h + 345, 155);
    name = name.empty() ? field(h, 100) : name + "/" + field(h, 100);
    const char type = static_cast<char>(h[156]);
    off += 512;
    // Compared with what is left instead of adding size to off, because that sum could overflow on
    // a huge size.
    if (size > a.size() - off) return std::unexpected(err("archive is truncated"));
    std::string rel = safe_relative(name);
    // An empty rel is accepted only for a directory entry that means the root itself, such as
    // "./": with "/x" added it normalises to "x". For ".." or "/" the test fails.
    if (rel.empty() && !(type == '5' && safe_relative(name + "/x") == "x"))
      return std::unexpected(err("archive entry name is not allowed: " + name));
    const fs::path dest = root / rel;
    std::error_code ec;
    if (type == '0' || type == '\0') {
      fs::create_directories(dest.parent_path(), ec);
      // O_EXCL makes a second entry of the same name fail instead of overwriting the first. Of the
      // archive's mode only the execute bits matter: 0750 asks for 0755 and 0640 for 0644.
      int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      (mode & 0111) ? 0755 : 0644);
      if (fd < 0) return std::unexpected(err("cannot write " + rel + ": " + std::strerror(errno)));
      std::size_t done = 0;
      while (done < size) {
        ssize_t n = ::write(fd, a.data() + off + done, size - done);
        if (n <= 0) { ::close(fd); return std::unexpected(err("cannot write " + rel)); }
        done += static_cast<std::size_t>(n);
      }
      // Puts the contents on disk before the swap can make this file part of the installation.
      if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected(err("cannot write " + rel));
    } else if (type == '5') {
      if (!rel.empty()) fs::create_directories(dest, ec);
      if (ec) return std::unexpected(err("cannot create " + rel));
    } else if (type == '2') {
      std::string target = field(h + 157, 100);
      if (!link_stays_inside(rel, target))
        return std::unexpected(err("archive link leaves the directory: " + name));
      links.push_back({rel, target});
    } else {
      // Hard links, devices and extended headers end up here too, so the archive must be plain
      // ustar.
      return std::unexpected(err("archive entry type is not allowed: " + name));
    }
    // Skips the data with its padding to a full block: 513 bytes take 1024, 512 take 512, and 0
    // take none.
    off += (size + 511) / 512 * 512;
  }
  // The closing zero block is required, so an archive cut exactly between two entries is noticed
  // as well.
  if (!ended) return std::unexpected(err("archive is truncated"));
  // Links last, so no file is written through one; none may sit under another.
  std::set<std::string> link_names;
  for (const auto& l : links) link_names.insert(l.rel);
  // Looks up each parent of a link's path: for "a/b/c" these are "a" and "a/b".
  for (const auto& l : links)
    for (auto slash = l.rel.find('/'); slash != std::string::npos; slash = l.rel.find('/', slash + 1))
      if (link_names.count(l.rel.substr(0, slash)))
        return std::unexpected(err("archive link leaves the directory: " + l.rel));
  for (const auto& l : links) {
    std::error_code ec;
    fs::create_directories((root / l.rel).parent_path(), ec);
    if (::symlink(l.target.c_str(), (root / l.rel).c_str()) != 0)
      return std::unexpected(err("cannot create link " + l.rel));
  }
  return {};
}

// Turns /opt/tavo and ".previous" into /opt/.tavo.previous. Sharing the parent lets the
// directories be exchanged by renaming.
fs::path beside(const fs::path& install, const char* suffix) {
  return install.parent_path() / ("." + install.filename().string() + suffix);
}

}  // namespace

UResult<void> install_archive(const PublicKey& key, std::string_view signature,
                              std::span<const std::uint8_t> archive, const std::string& install_dir,
                              std::string_view version) {
  auto comment = verify(key, signature, archive);
  if (!comment) return std::unexpected(err(comment.error().message));
  // A valid signature alone is not enough: a correctly signed archive of another version must not
  // be installed as the one offered.
  if (!comment_names_version(*comment, version))
    return std::unexpected(err("the signature does not name version " + std::string(version) +
                               ", the version offered"));
  fs::path install = fs::path(install_dir).lexically_normal();
  // A path with a trailing slash has an empty file name; its parent_path is the same directory
  // without the slash.
  if (install.filename().empty()) install = install.parent_path();
  std::error_code ec;
  if (!fs::is_regular_file(install / "bin" / "tavo", ec))
    return std::unexpected(err("no installed application in " + install.string()));
  const fs::path parent = install.parent_path();
  if (::access(parent.c_str(), W_OK) != 0 || ::access(install.c_str(), W_OK) != 0)
    return std::unexpected(err("the installation in " + install.string() + " is read-only"));

  // mkdtemp replaces the six X. The ".next-" part must match the prefix that remove_previous looks
  // for.
  std::string tmpl = (beside(install, ".next-") ).string() + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return std::unexpected(err(std::string("cannot stage: ") + std::strerror(errno)));
  const fs::path staged(tmpl);
  ::chmod(staged.c_str(), 0755);
  auto drop = [&] { std::error_code e; fs::remove_all(staged, e); };
  if (auto r = extract(archive, staged); !r) { drop(); return r; }
  // The swap replaces the whole installation: every program it has must come with the update.
  std::vector<std::string> programs{"tavo", "tavo-cli"};
  for (const auto& e : fs::directory_iterator(install / "bin", ec)) {
    const std::string name = e.path().filename().string();
    // Links in the installed bin directory are not demanded from the archive, only regular files.
    if (e.is_regular_file(ec) && !e.is_symlink(ec) && std::find(programs.begin(), programs.end(), name) == programs.end())
      programs.push_back(name);
  }
  for (const auto& p : programs) {
    // is_regular_file follows links, so a link to a file needs its own test to be refused.
    if (!fs::is_regular_file(staged / "bin" / p, ec) || fs::is_symlink(staged / "bin" / p, ec)) {
      drop();
      return std::unexpected(err("archive holds no bin/" + p));
    }
  }
  // Exchanges both names atomically, so the install path refers to a complete tree at each moment.
  // If the file system cannot do this, the call fails and nothing has changed.
  if (::syscall(SYS_renameat2, AT_FDCWD, staged.c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) != 0) {
    // Saved first, because the cleanup in drop may change errno.
    int e = errno;
    drop();
    return std::unexpected(err(std::string("cannot swap in the new version: ") + std::strerror(e)));
  }
  // The staged name now holds the previous version.
  const fs::path previous = beside(install, ".previous");
  // An older copy has to go first, as rename does not replace a directory that still has contents.
  fs::remove_all(previous, ec);
  // The new version is already in place, so a failure here is not reported; remove_previous finds
  // the directory by its staged name.
  if (::rename(staged.c_str(), previous.c_str()) != 0) { /* stays under its staged name */ }
  return {};
}

// Must not run while install_archive is staging for the same directory, since it would delete that
// tree as a leftover. Failed deletions are ignored.
void remove_previous(const std::string& install_dir) {
  fs::path install = fs::path(install_dir).lexically_normal();
  if (install.filename().empty()) install = install.parent_path();
  std::error_code ec;
  fs::remove_all(beside(install, ".previous"), ec);
  const std::string prefix = "." + install.filename().string() + ".next-";
  for (const auto& e : fs::directory_iterator(install.parent_path(), ec))
    if (e.path().filename().string().starts_with(prefix)) fs::remove_all(e.path(), ec);
}

}  // namespace tavo::updater

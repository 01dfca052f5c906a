#include "sync/scan/scanner.hpp"
#include "sync/base/switches.hpp"

#include <blake3.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <unordered_map>
#include <thread>
#include <unordered_set>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <numeric>
#include <system_error>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/result.hpp"
#include "sync/base/parallel.hpp"
#include "sync/base/types.hpp"
#include "vault/paths.hpp"
#include "vault/stale_temps.hpp"

namespace tavo::sync {

namespace fs = std::filesystem;

SyncFileInput ScannedFile::file_input() const {
  return {path, normalized_path, "markdown", plaintext_hash, size_bytes, mtime_ms, stat};
}

SyncFileInputView ScannedFile::file_input_view() const {
  return {path, normalized_path, "markdown", std::string_view(plaintext_hash), size_bytes, mtime_ms, stat};
}

std::vector<SyncFileInputView> file_input_views(std::span<const ScannedFile> files) {
  std::vector<SyncFileInputView> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(f.file_input_view());
  return out;
}

int64_t mtime_ms_of(int64_t seconds, int64_t nanoseconds) {
  if (seconds < 0) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (seconds > kMax / 1000) return kMax;
  int64_t ms = seconds * 1000;
  int64_t extra = nanoseconds / 1'000'000;
  if (ms > kMax - extra) return kMax;
  return ms + extra;
}

bool is_markdown_name(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return ext.size() == 2 && (ext[0] | 0x20) == 'm' && (ext[1] | 0x20) == 'd';
}

SyncResult<std::string> normalize_vault_relative_path(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty() || p.front() == '/')
    return std::unexpected(SyncError::invalid_argument("sync path must be vault-relative"));
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view seg(p.data() + start, end - start);
    if (seg == "..") return std::unexpected(SyncError::invalid_argument("sync path traversal is not allowed"));
    if (!seg.empty() && seg != ".") {
      // ASCII lowers letter by letter to what the root locale gives; anything else goes through ICU.
      if (std::all_of(seg.begin(), seg.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string lowered(seg);
        for (char& c : lowered)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        segments.push_back(std::move(lowered));
        start = end + 1;
        continue;
      }
      icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(seg.data(), static_cast<int32_t>(seg.size())));
      u.toLower(icu::Locale::getRoot());
      std::string lowered;
      u.toUTF8String(lowered);
      segments.push_back(std::move(lowered));
    }
    start = end + 1;
  }
  if (segments.empty()) return std::unexpected(SyncError::invalid_argument("sync path must include a file name"));
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '/';
    out += segments[i];
  }
  return out;
}

namespace {

int64_t ns_of(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The vault-relative form of a walked path as to_relative_path gives it, viewed in `full` when
// the path lies plainly below the root (no copy); else made in `made`.
std::string_view relative_view(const std::string& root, const std::string& full, std::string& made) {
  if (!root.empty() && root.back() != '/' && full.size() > root.size() + 1 && full.starts_with(root) &&
      full[root.size()] == '/') {
    const std::string_view rel = std::string_view(full).substr(root.size() + 1);
    bool plain = rel.find('\\') == std::string_view::npos && valid_utf8(rel);
    for (size_t start = 0; plain && start <= rel.size();) {
      size_t end = rel.find('/', start);
      if (end == std::string_view::npos) end = rel.size();
      const std::string_view name = rel.substr(start, end - start);
      plain = !name.empty() && name != "." && name != "..";
      start = end + 1;
    }
    if (plain) return rel;
  }
  made = vault::to_relative_path(root, full);
  return made;
}

std::string relative_of(const std::string& root, const std::string& full) {
  std::string made;
  const std::string_view rel = relative_view(root, full, made);
  return rel.data() == made.data() ? made : std::string(rel);
}

// The row of a file whose stat is still the recorded one; none when it must be read.
const KnownFile* known_row_unchanged(const std::string& root, const std::string& file, const struct stat& st,
                                     const KnownFiles& known, ScanMode mode) {
  if (!S_ISREG(st.st_mode)) return nullptr;
  std::string made;
  const KnownFile* found = known.find(relative_view(root, file, made));
  if (!found) return nullptr;
  const KnownFile& k = *found;
  if (mode == ScanMode::Contents && k.dirty) return nullptr;
  if (!row_describes_file(k.size_bytes, k.stat, look_of(st))) return nullptr;
  return found;
}

// Whether the live row found by the file's path holds every field as the file was scanned.
bool row_holds(const KnownFiles& known, const ScannedFile& f) {
  const KnownFile* k = known.find(f.path);
  return k && k->normalized_path == f.normalized_path &&
         row_change(fields_of(*k), fields_of(f.file_input_view())) == RowChange::Same;
}

int64_t mtime_ms_of_ns(int64_t ns) {
  const int64_t sec = ns >= 0 ? ns / 1'000'000'000 : (ns - 999'999'999) / 1'000'000'000;
  return mtime_ms_of(sec, ns - sec * 1'000'000'000);
}

// The record of a file that known_row_unchanged vouched for with its row `k`.
ScannedFile known_unchanged(const KnownFile& k) {
  ScannedFile out;
  out.file_id = file_id_for_normalized_path(k.normalized_path);
  out.path = std::string(k.path);
  out.normalized_path = std::string(k.normalized_path);
  out.plaintext_hash = std::string(k.plaintext_hash);
  out.size_bytes = k.size_bytes;
  out.mtime_ms = mtime_ms_of_ns(k.stat->mtime_ns);  // the file's own, as its stat equals the row's
  out.stat = k.stat;
  out.hash_reused = true;
  out.row_kept = out.mtime_ms == k.mtime_ms;
  return out;
}

// The record of a file that could not be read, as its row `k` records it.
ScannedFile unread_as_recorded(const KnownFile& k, std::string_view error) {
  ScannedFile out;
  out.file_id = file_id_for_normalized_path(k.normalized_path);
  out.path = std::string(k.path);
  out.normalized_path = std::string(k.normalized_path);
  out.plaintext_hash = std::string(k.plaintext_hash);
  out.size_bytes = k.size_bytes;
  out.mtime_ms = k.mtime_ms;
  out.stat = k.stat;
  out.hash_reused = true;
  out.row_kept = true;
  out.unreadable = std::string(error);
  return out;
}

// Reads one regular file without following a link and without blocking on a special file; its
// bytes go into `buffer` (grown when the file is larger than its room). With `dir_fd` (the folder
// the file was listed in, open), the file is opened by its name there.
SyncResult<ScannedFile> scan_file(const std::string& root, const std::string& file, ScanMode mode,
                                  int64_t began_ns, std::string buffer = {}, int dir_fd = -1) {
  ScannedFile out;
  out.content = std::move(buffer);
  out.path = relative_of(root, file);
  auto normalized = normalize_vault_relative_path(out.path);
  if (!normalized) return std::unexpected(normalized.error());
  out.normalized_path = std::move(*normalized);

  // A file that cannot be read is skipped (see ScannedFile::unreadable); one that has gone, or
  // that a folder or link has taken the place of since the listing, is no note (an empty text).
  auto skipped = [&](int err) {
    out.content.clear();
    out.unreadable = err == ENOENT || err == ENOTDIR || err == ELOOP ? std::string() : std::string(std::strerror(err));
    return std::move(out);
  };
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = dir_fd >= 0 ? ::openat(dir_fd, file.c_str() + file.rfind('/') + 1, kFlags) : ::open(file.c_str(), kFlags);
  if (fd < 0) return skipped(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return skipped(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return skipped(ENOENT);
  }
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::array<char, 1 << 16> buf;
  int64_t total = 0;
  // Contents are read straight into the kept string, sized as the file was first seen; bytes past
  // that size (a file growing meanwhile) are appended.
  const bool keep = mode == ScanMode::Contents;
  int read_errno = 0;
  bool at_end = false;
  // Reads into `dst` until it is full, the file ends or a read fails; answers the bytes read.
  auto fill = [&](char* dst, size_t room) {
    size_t got = 0;
    while (got < room) {
      ssize_t n = ::read(fd, dst + got, room - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        read_errno = errno;
        break;
      }
      if (n == 0) {
        at_end = true;
        break;
      }
      got += static_cast<size_t>(n);
    }
    blake3_hasher_update(&h, dst, got);
    total += static_cast<int64_t>(got);
    return got;
  };
  if (keep && st.st_size > 0) out.content.resize_and_overwrite(static_cast<size_t>(st.st_size), fill);
  while (!at_end && read_errno == 0) {
    size_t got = fill(buf.data(), buf.size());
    if (keep) out.content.append(buf.data(), got);
  }
  if (read_errno != 0) {
    ::close(fd);
    return skipped(read_errno);
  }
  ::close(fd);
  std::array<uint8_t, 32> digest{};
  blake3_hasher_finalize(&h, digest.data(), digest.size());
  static const char* hex = "0123456789abcdef";
  out.plaintext_hash.resize(64);
  for (size_t i = 0; i < 32; ++i) {
    out.plaintext_hash[2 * i] = hex[digest[i] >> 4];
    out.plaintext_hash[2 * i + 1] = hex[digest[i] & 15];
  }
  out.size_bytes = total;
  out.mtime_ms = mtime_ms_of(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  out.stat = stat_to_record(look_of(st), total, began_ns);
  out.file_id = file_id_for_normalized_path(out.normalized_path);
  return out;
}

// vault::should_ignore_path of the entry's path below the root. In a folder plainly below the
// root that the walk entered, no name above the entry's own is hidden (the folder would not have
// been entered), so a plain name decides alone.
bool ignored(const std::string& root, bool plain_folder, const std::string& path, std::string_view name) {
  if (!plain_folder || name.find('\\') != std::string_view::npos || !valid_utf8(name))
    return vault::should_ignore_path(relative_of(root, path));
  return vault::is_ignored_name(name);
}

// An entry of a folder's listing: its full path, whether it is a folder, and whether its path
// below the vault's root is UTF-8.
struct ListedEntry {
  std::string path;
  bool folder = false, valid = true;
};

// What a walk took of a folder's listing: its Markdown files and subfolders that no rule ignores,
// in listing order; and the folder's stat then.
struct FolderListing {
  int64_t device = 0, inode = 0, mtime_ns = 0, ctime_ns = 0;
  std::vector<ListedEntry> entries;
};

// A folder below the root that could not be listed: its full path and the system's text.
struct UnlistedFolder {
  std::string path, error;
};

// What a walk lists: the entries in walk order, in the listings it holds, and the folders it
// could not list.
struct WalkOut {
  std::vector<const ListedEntry*> entries;
  std::vector<std::shared_ptr<const FolderListing>> held;
  std::vector<UnlistedFolder> unlisted;
};

// The listings of folders last changed well before their walk, kept across walks: a folder that
// still shows the recorded inode and times is not listed again (a name made, removed or renamed
// in a folder changes both its times). Found by the vault's root and the folder.
class FolderListings {
 public:
  std::shared_ptr<const FolderListing> find(const std::string& root, const std::string& dir, const struct stat& st) {
    std::lock_guard lock(mu_);
    auto it = kept_.find(key(root, dir));
    if (it == kept_.end()) return nullptr;
    const FolderListing& l = *it->second;
    if (l.device != static_cast<int64_t>(st.st_dev) || l.inode != static_cast<int64_t>(st.st_ino) ||
        l.mtime_ns != ns_of(st.st_mtim) || l.ctime_ns != ns_of(st.st_ctim))
      return nullptr;
    return it->second;
  }
  void keep(const std::string& root, const std::string& dir, std::shared_ptr<const FolderListing> listing) {
    std::lock_guard lock(mu_);
    auto [it, added] = kept_.try_emplace(key(root, dir));
    if (!added) names_ -= it->second->entries.size();
    names_ += listing->entries.size();
    it->second = std::move(listing);
    if (names_ > kMaxNames) {  // a walk of more names than this lists its folders every time
      kept_.clear();
      names_ = 0;
    }
  }

 private:
  static constexpr size_t kMaxNames = 250'000;
  static std::string key(const std::string& root, const std::string& dir) {
    std::string k = root;
    k += '\0';
    k += dir;
    return k;
  }
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const FolderListing>> kept_;
  size_t names_ = 0;
};

FolderListings& folder_listings() {
  static FolderListings* listings = new FolderListings;  // never destroyed: a walk may run at exit
  return *listings;
}

// The walk only lists the files to read, in walk order; reading and hashing them is the costly part.
// With `deferred`, subdirectories are not entered: each is listed in `out` at its place and its
// index noted, to be walked later. A folder whose stat could be recorded (stat_to_record, the walk
// having begun at `began_ns`) keeps its listing for the next walk, which takes it while the folder
// shows the same stat.
SyncResult<void> scan_dir(const std::string& root, const std::string& dir, WalkOut& out, int64_t began_ns,
                          std::vector<size_t>* deferred = nullptr) {
  // Its entries, and those of the folders in it in their places.
  auto add = [&](const FolderListing& listing) -> SyncResult<void> {
    for (const ListedEntry& e : listing.entries) {
      if (!e.folder) {
        out.entries.push_back(&e);
      } else if (deferred) {
        deferred->push_back(out.entries.size());
        out.entries.push_back(&e);
      } else if (auto r = scan_dir(root, e.path, out, began_ns); !r) {
        return r;
      }
    }
    return {};
  };
  struct stat folder{};
  const bool looked = ::stat(dir.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
  const bool listings = kept_on(KeptPiece::FolderListings);
  if (looked && listings)
    if (auto kept = folder_listings().find(root, dir, folder)) {
      out.held.push_back(kept);
      return add(*kept);
    }
  auto listed = std::make_shared<FolderListing>();
  const bool keep = listings && looked && stat_to_record(look_of(folder), folder.st_size, began_ns);
  if (keep) {
    listed->device = static_cast<int64_t>(folder.st_dev);
    listed->inode = static_cast<int64_t>(folder.st_ino);
    listed->mtime_ns = ns_of(folder.st_mtim);
    listed->ctime_ns = ns_of(folder.st_ctim);
  }
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) {
    const int err = errno;
    // A folder below the root that cannot be listed is skipped, what it holds kept as recorded;
    // one gone since its parent was listed holds nothing.
    if (dir != root && (err == ENOENT || err == ENOTDIR)) return {};
    if (dir != root && err != ENOMEM) {
      out.unlisted.push_back({dir, std::strerror(err)});
      return {};
    }
    return std::unexpected(SyncError::storage(fmt::format("failed to read sync directory {}: {}", dir, std::strerror(err))));
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{listing};
  const std::string prefix = dir.ends_with('/') ? dir : dir + '/';
  // Whether the folder lies plainly below the root (or is the root), so that an entry's path
  // below the root is the folder's and its name.
  const bool plain = !root.empty() && root.back() != '/' &&
                     (dir == root || (dir.starts_with(root) && dir[root.size()] == '/' &&
                                      relative_of(root, dir) == std::string_view(dir).substr(root.size() + 1)));
  // A name that is not UTF-8 has no faithful form on another device: such a file stays out of
  // sync rather than travel under a substitute name. Whether a path is UTF-8 is told here once.
  const bool folder_valid = valid_utf8(dir.starts_with(root) ? std::string_view(dir).substr(root.size()) : dir);
  // The entries read before a failure are walked, as a walk that meets it on its way.
  SyncResult<void> read{};
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(listing);
    if (!e) {
      if (errno != 0)
        read = std::unexpected(SyncError::storage(
            fmt::format("failed to read sync directory entry {}: {}", dir, std::strerror(errno))));
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    std::string path = prefix;
    path += name;
    // The ignore rule is asked before anything is read from the entry. A temporary that a
    // killed write left behind goes on the way.
    if (ignored(root, plain, path, name)) {
      vault::remove_stale_write_temp(path, name);
      continue;
    }
    // The entry's own type as the listing reported it; the file is looked at only when the file
    // system reports no types.
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) {
        read = std::unexpected(
            SyncError::storage(fmt::format("failed to read sync file type {}: {}", path, std::strerror(errno))));
        break;
      }
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type != DT_DIR && (type != DT_REG || !is_markdown_name(name))) continue;
    const bool is_folder = type == DT_DIR;
    const bool valid = is_folder || (folder_valid && valid_utf8(name));
    listed->entries.push_back({std::move(path), is_folder, valid});
  }
  out.held.push_back(listed);
  if (keep && read) folder_listings().keep(root, dir, listed);
  if (auto r = add(*listed); !r) return r;
  return read;
}

constexpr size_t kScanThreads = 8;

// The folder part of a path ("a/b/" of "a/b/c.md"; empty for a path without one).
std::string_view folder_part(const std::string& path) { return std::string_view(path).substr(0, path.rfind('/') + 1); }

// [begin, end) runs of consecutive paths in one folder (walk order keeps a folder's files
// together), at most 64 each: a large folder is still shared among threads, and a thread that
// starts late finds work.
template <class PathOf>
std::vector<std::pair<size_t, size_t>> folder_runs(size_t n, PathOf path_of) {
  constexpr size_t kFilesPerRun = 64;
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < n; ++i)
    if (runs.empty() || i - runs.back().first >= kFilesPerRun || folder_part(path_of(i)) != folder_part(path_of(i - 1)))
      runs.push_back({i, i + 1});
    else
      runs.back().second = i + 1;
  return runs;
}

// The folder of `path`, opened for looking at its files by name; -1 when it cannot be (they are
// then looked at by full path).
int open_folder_of(const std::string& path) {
  try {
    const std::string folder(folder_part(path));
    return folder.empty() ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } catch (const std::exception&) {
    return -1;  // out of memory on a worker thread
  }
}
constexpr off_t kMaxPresizedBytes = off_t{64} << 20;

// Reads the listed files on a few threads; each result lands at its file's index. A file that
// `known` vouches for is only looked at. The buffers for the contents are made on this thread
// beforehand, sized from a first look at each file: made on the reading threads, each thread's
// heap would grow by one small step per file, and every step stalls the others' page faults.
// With `unchanged`, when every file keeps its row as recorded (see KnownScan), it is set and
// nothing is returned. With `sparse`, when no row is dirty and every live row is still seen (a
// vouched file, or a read one at its path), the rows of the vouched files kept as recorded go
// there, in walk order, and only the other files are returned.
// With `trusted` (rows of files not among `paths` that the watcher's report vouches for), each
// counts as a file looked at and kept as recorded. With `unsettled`, the paths the scan found
// differing from their rows are added: files read rather than vouched for, and rows of `known`
// whose files it neither looked at nor trusted.
std::vector<SyncResult<ScannedFile>> scan_files(const std::string& root, std::span<const std::string* const> paths,
                                                ScanMode mode, const KnownFiles* known, int64_t began_ns,
                                                bool* unchanged = nullptr,
                                                std::vector<const KnownFile*>* sparse = nullptr,
                                                std::span<const KnownFile* const> trusted = {},
                                                std::vector<std::string>* unsettled = nullptr) {
  const size_t workers = std::min(kScanThreads, (paths.size() + 63) / 64);
  // The row vouching for each file that needs no reading (none: read it).
  std::vector<const KnownFile*> kept(known ? paths.size() : 0, nullptr);
  auto vouched = [&](size_t i) { return !kept.empty() && kept[i]; };
  // Of a vouched file, whether its row holds its modification time as well: the row would not
  // change. Told while the row is at hand.
  std::vector<uint8_t> as_recorded(kept.size(), 0);
  auto kept_as_recorded = [&](size_t i) { return as_recorded[i] != 0; };
  std::vector<std::string> buffers;
  const bool presize = mode == ScanMode::Contents;
  if (presize || known) {
    std::vector<size_t> sizes(paths.size(), 0);
    // The files are looked at folder by folder, each by its name in its folder: a full path is
    // looked up anew one component at a time.
    const auto folders = folder_runs(paths.size(), [&](size_t i) -> const std::string& { return *paths[i]; });
    auto look = [&](size_t i, int dir_fd) {
      struct stat st{};
      const std::string& p = *paths[i];
      const int rc = dir_fd >= 0 ? ::fstatat(dir_fd, p.c_str() + p.rfind('/') + 1, &st, AT_SYMLINK_NOFOLLOW)
                                 : ::lstat(p.c_str(), &st);
      // A file that cannot be looked at is read below and fails there as it fails.
      if (rc != 0 || !S_ISREG(st.st_mode)) return;
      if (known) {
        try {
          if (const KnownFile* row = known_row_unchanged(root, *paths[i], st, *known, mode)) {
            kept[i] = row;
            as_recorded[i] = mtime_ms_of_ns(row->stat->mtime_ns) == row->mtime_ms;
            return;
          }
        } catch (const std::exception&) {
          // out of memory on a worker thread: the file is read below
        }
      }
      // A very large file gets its buffer when it is read.
      if (st.st_size <= kMaxPresizedBytes) sizes[i] = static_cast<size_t>(st.st_size);
    };
    parallel_for(folders.size(), std::min(kScanThreads, folders.size()), [&](size_t k) {
      const auto [begin, end] = folders[k];
      const int dir_fd = open_folder_of(*paths[begin]);
      for (size_t i = begin; i < end; ++i) look(i, dir_fd);
      if (dir_fd >= 0) ::close(dir_fd);
    });
    if (presize) {
      buffers.resize(paths.size());
      try {
        for (size_t i = 0; i < paths.size(); ++i)
          if (!vouched(i)) buffers[i].reserve(sizes[i]);
      } catch (const std::exception&) {
        // out of memory: each file is read into a buffer of its own, failing where it fails
      }
    }
  }
  // The files left to read, in walk order, and what each gave.
  std::vector<size_t> reading;
  for (size_t i = 0; i < paths.size(); ++i)
    if (!vouched(i)) reading.push_back(i);
  // Each is set below, whatever the read gives.
  std::vector<SyncResult<ScannedFile>> reads(reading.size());
  // Read folder by folder as they are looked at above, each file opened by its name in its folder.
  const auto batches = folder_runs(reading.size(), [&](size_t r) -> const std::string& { return *paths[reading[r]]; });
  parallel_for(batches.size(), std::min(workers, (reading.size() + 63) / 64), [&](size_t b) {
    const auto [begin, end] = batches[b];
    const int dir_fd = open_folder_of(*paths[reading[begin]]);
    for (size_t r = begin; r < end; ++r) {
      const size_t i = reading[r];
      try {
        reads[r] = scan_file(root, *paths[i], mode, began_ns,
                             buffers.empty() ? std::string() : std::move(buffers[i]), dir_fd);
      } catch (const std::exception& e) {  // out of memory on a worker thread
        reads[r] = std::unexpected(
            SyncError::storage(fmt::format("failed to read sync file {}: {}", *paths[i], e.what())));
      }
    }
    if (dir_fd >= 0) ::close(dir_fd);
  });
  if (unsettled) {
    std::vector<uint8_t> seen(known ? known->size() : 0, 0);
    for (const KnownFile* k : trusted) seen[known->index_of(*k)] = 1;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (vouched(i)) {
        seen[known->index_of(*kept[i])] = 1;
        continue;
      }
      std::string rel = relative_of(root, *paths[i]);
      if (const KnownFile* k = known ? known->find(rel) : nullptr) seen[known->index_of(*k)] = 1;
      unsettled->push_back(std::move(rel));
    }
    for (size_t i = 0; i < seen.size(); ++i)
      if (!seen[i]) unsettled->emplace_back(known->rows()[i].path);
  }
  auto trusted_as_recorded = [](const KnownFile* k) { return mtime_ms_of_ns(k->stat->mtime_ns) == k->mtime_ms; };
  // Every file keeps its own live row as recorded (as scan_keeps_rows asks), and no other row is
  // live: nothing to record, and the kept files' records are not made.
  if (unchanged && known && static_cast<int64_t>(paths.size() + trusted.size()) == known->live_rows()) {
    bool same = std::all_of(trusted.begin(), trusted.end(), trusted_as_recorded);
    for (size_t i = 0; same && i < paths.size(); ++i) same = !vouched(i) || kept_as_recorded(i);
    for (size_t r = 0; same && r < reads.size(); ++r) same = reads[r] && row_holds(*known, *reads[r]);
    if (same) {
      *unchanged = true;
      return {};
    }
  }
  if (sparse && known && known->dirty_rows() == 0) {
    int64_t seen = static_cast<int64_t>(trusted.size());
    for (size_t i = 0; i < paths.size(); ++i) seen += vouched(i) ? 1 : 0;
    for (const auto& r : reads) seen += r && known->find(r->path) ? 1 : 0;
    if (seen == known->live_rows()) {
      std::vector<SyncResult<ScannedFile>> out;
      out.reserve(reads.size());
      sparse->reserve(paths.size() - reads.size());
      for (size_t i = 0, r = 0; i < paths.size(); ++i) {
        if (!vouched(i)) {
          out.push_back(std::move(reads[r++]));
        } else if (kept_as_recorded(i)) {
          sparse->push_back(kept[i]);
        } else {
          out.push_back(known_unchanged(*kept[i]));
        }
      }
      for (const KnownFile* k : trusted) {
        if (trusted_as_recorded(k)) {
          sparse->push_back(k);
        } else {
          out.push_back(known_unchanged(*k));
        }
      }
      return out;
    }
  }
  std::vector<SyncResult<ScannedFile>> out(paths.size());
  for (size_t r = 0; r < reading.size(); ++r) out[reading[r]] = std::move(reads[r]);
  const size_t unread = paths.size() - reading.size();
  parallel_for(unread == 0 ? 0 : paths.size(), std::min(workers, (unread + 63) / 64), [&](size_t i) {
    if (!vouched(i)) return;
    try {
      out[i] = known_unchanged(*kept[i]);
    } catch (const std::exception& e) {  // out of memory on a worker thread
      out[i] = std::unexpected(
          SyncError::storage(fmt::format("failed to read sync file {}: {}", *paths[i], e.what())));
    }
  });
  out.reserve(out.size() + trusted.size());
  for (const KnownFile* k : trusted) out.push_back(known_unchanged(*k));
  return out;
}

// The files of the vault in walk order. The root's subdirectories are walked on a few threads;
// the result, and its first failure, are those of one depth-first walk.
SyncResult<void> walk_vault(const std::string& root, const std::string& dir, WalkOut& out, int64_t began_ns) {
  WalkOut top;
  std::vector<size_t> dirs;
  auto listed = scan_dir(root, dir, top, began_ns, &dirs);
  out.held = std::move(top.held);
  std::vector<WalkOut> below(dirs.size());
  std::vector<SyncResult<void>> walked(dirs.size());
  parallel_for(dirs.size(), kScanThreads, [&](size_t k) {
    const std::string& folder = top.entries[dirs[k]]->path;
    try {
      walked[k] = scan_dir(root, folder, below[k], began_ns);
    } catch (const std::exception& e) {  // out of memory on a worker thread
      walked[k] = std::unexpected(
          SyncError::storage(fmt::format("failed to read sync directory {}: {}", folder, e.what())));
    }
  });
  out.unlisted = std::move(top.unlisted);
  for (auto& b : below) {
    out.held.insert(out.held.end(), b.held.begin(), b.held.end());
    for (auto& u : b.unlisted) out.unlisted.push_back(std::move(u));
  }
  size_t k = 0;
  for (size_t i = 0; i < top.entries.size(); ++i) {
    if (k < dirs.size() && dirs[k] == i) {
      out.entries.insert(out.entries.end(), below[k].entries.begin(), below[k].entries.end());
      if (!walked[k]) return walked[k];
      ++k;
      continue;
    }
    out.entries.push_back(top.entries[i]);
  }
  return listed;
}

}  // namespace

bool scan_keeps_rows(const KnownFiles& known, std::span<const ScannedFile> files) {
  if (known.live_rows() != static_cast<int64_t>(files.size())) return false;
  return std::all_of(files.begin(), files.end(), [&](const ScannedFile& f) {
    return f.row_kept || row_holds(known, f);  // a kept row, found by its path, holds every field as scanned
  });
}

SyncResult<std::vector<ScannedFile>> scan_vault(const fs::path& root, ScanMode mode, std::vector<SyncFileIssue>* issues,
                                                const KnownFiles* known, const fs::path& marker) {
  // Taken before any file is looked at: a file changed later than this, less the margin, is read
  // again by the next scan.
  return scan_vault_trusting(root, mode, issues, known, file_system_time_ns(marker));
}

namespace {

// The files to read in walk order, and how the walk ended: with a failure, the files before it.
// The paths lie in the folder listings held.
struct Walked {
  std::vector<const std::string*> paths;
  std::vector<std::shared_ptr<const FolderListing>> held;
  SyncResult<void> ended;
  std::vector<UnlistedFolder> unlisted;
  // Of a walk of reported paths only: the rows taken as recorded without a look.
  std::vector<const KnownFile*> trusted;
};

// The paths a scan found differing from their rows, for the watcher's report.
struct Unsettled {
  std::vector<std::string> files, folders;
};

SyncResult<Walked> walk_for_scan(const fs::path& root, std::vector<SyncFileIssue>* issues, int64_t began_ns) {
  std::error_code ec;
  auto st = fs::status(root, ec);
  if (ec) return std::unexpected(SyncError::storage(fmt::format("failed to read vault root: {}", ec.message())));
  if (!fs::is_directory(st))
    return std::unexpected(SyncError::invalid_argument(fmt::format("vault root is not a directory: {}", root.native())));
  WalkOut walk;
  Walked out;
  // A folder changed later than the scan's start, less the margin, is listed again by the next walk.
  out.ended = walk_vault(root.native(), root.native(), walk, began_ns);
  out.paths.reserve(walk.entries.size());
  for (const ListedEntry* e : walk.entries) {
    if (e->valid) {
      out.paths.push_back(&e->path);
    } else if (issues) {
      issues->push_back({"invalidName", {vault::to_relative_path(root.native(), e->path)}, {}, {}});
    }
  }
  out.held = std::move(walk.held);
  out.unlisted = std::move(walk.unlisted);
  return out;
}

// The records of files vouched for by their rows `kept`, appended to `files` (made on a few threads).
SyncResult<void> append_kept_records(std::vector<ScannedFile>& files, std::span<const KnownFile* const> kept) {
  const size_t start = files.size();
  try {
    files.resize(start + kept.size());
  } catch (const std::exception& e) {
    return std::unexpected(SyncError::storage(fmt::format("failed to read sync files: {}", e.what())));
  }
  std::atomic<bool> failed{false};
  parallel_for(kept.size(), std::min(kScanThreads, (kept.size() + 1023) / 1024), [&](size_t i) {
    try {
      files[start + i] = known_unchanged(*kept[i]);
    } catch (const std::exception&) {  // out of memory on a worker thread
      failed = true;
    }
  });
  if (failed) return std::unexpected(SyncError::storage("failed to read sync files: out of memory"));
  return {};
}

// Sorted by normalized path, files of one path keeping their order.
void sort_by_normalized_path(std::vector<ScannedFile>& files) {
  // Sorted as keys beside their indexes (equal keys keep their order), then the records are put in
  // their places where they lie, one cycle of the order at a time: a second array of a large
  // vault's records would be fresh memory, each of its pages faulted in on this thread.
  std::vector<std::pair<std::string_view, uint32_t>> order(files.size());
  for (uint32_t i = 0; i < files.size(); ++i) order[i] = {files[i].normalized_path, i};
  std::sort(order.begin(), order.end());
  std::vector<uint32_t> from(files.size());  // the record that goes to each place
  for (uint32_t k = 0; k < files.size(); ++k) from[k] = order[k].second;
  std::vector<std::pair<std::string_view, uint32_t>>().swap(order);  // its keys view the records moved below
  for (uint32_t start = 0; start < files.size(); ++start) {
    if (from[start] == start) continue;
    ScannedFile held = std::move(files[start]);
    uint32_t at = start;
    for (uint32_t next = from[at]; next != start; next = from[at]) {
      files[at] = std::move(files[next]);
      from[at] = at;
      at = next;
    }
    files[at] = std::move(held);
    from[at] = at;
  }
}

// With `sparse`, the rows of files kept as recorded may be listed there instead of in the result
// (see scan_files), unless one shares its normalized path with a file read: then every file is in
// the result, which tells the duplicate.
// With `unsettled`, the paths a report's reader has yet to settle (see scan_files; and the folders
// that could not be listed).
SyncResult<std::vector<ScannedFile>> read_walked(const fs::path& root, const Walked& walked, ScanMode mode,
                                                 std::vector<SyncFileIssue>* issues, const KnownFiles* known,
                                                 int64_t began_ns, bool* unchanged = nullptr,
                                                 std::vector<const KnownFile*>* sparse = nullptr,
                                                 Unsettled* unsettled = nullptr) {
  auto read = scan_files(root.native(), walked.paths, mode, known, began_ns, unchanged, sparse, walked.trusted,
                         unsettled ? &unsettled->files : nullptr);
  if (unsettled)
    for (const auto& u : walked.unlisted) unsettled->folders.push_back(relative_of(root.native(), u.path));
  // The folders that could not be listed, and below, the files that could not be read: named,
  // and what their rows record kept.
  std::vector<SyncFileIssue> skipped;
  std::vector<ScannedFile> kept_unread;
  for (const auto& u : walked.unlisted) {
    const std::string rel = relative_of(root.native(), u.path);
    skipped.push_back({"unlistable", {rel}, {}, {}, u.error});
    if (!known) continue;
    const std::string below = rel + "/";
    for (const KnownFile& k : known->rows())
      if (k.path.starts_with(below)) kept_unread.push_back(unread_as_recorded(k, u.error));
  }
  auto name_skipped = [&] {
    if (!issues) return;
    std::sort(skipped.begin(), skipped.end(), [](const auto& a, const auto& b) { return a.paths < b.paths; });
    issues->insert(issues->end(), skipped.begin(), skipped.end());
  };
  if (unchanged && *unchanged) {
    if (!walked.ended) {
      *unchanged = false;
      return std::unexpected(walked.ended.error());
    }
    name_skipped();
    return std::vector<ScannedFile>{};
  }
  // The first failure in walk order decides, as a sequential walk would meet it.
  std::vector<ScannedFile> files;
  files.reserve(read.size() + kept_unread.size());
  for (auto& r : read) {
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->unreadable) {
      if (r->unreadable->empty()) continue;  // no note there any more
      skipped.push_back({"unreadable", {r->path}, {}, {}, *r->unreadable});
      const KnownFile* k = known ? known->find(r->path) : nullptr;
      if (k && k->normalized_path == r->normalized_path) files.push_back(unread_as_recorded(*k, *r->unreadable));
      continue;
    }
    files.push_back(std::move(*r));
  }
  for (auto& f : kept_unread) files.push_back(std::move(f));
  if (!walked.ended) return std::unexpected(walked.ended.error());
  name_skipped();
  if (sparse && !sparse->empty() && !files.empty()) {
    // Rows hold each normalized path once, and a kept row is the row of another walked path: a
    // read file whose own row holds its normalized path shares it with no kept row.
    std::unordered_set<std::string_view> read_paths;
    for (const auto& f : files) {
      const KnownFile* own = known->find(f.path);
      if (!own || own->normalized_path != f.normalized_path) read_paths.insert(f.normalized_path);
    }
    if (!read_paths.empty() &&
        std::any_of(sparse->begin(), sparse->end(),
                    [&](const KnownFile* k) { return read_paths.contains(k->normalized_path); })) {
      TAVO_TRY_VOID(append_kept_records(files, *sparse));
      sparse->clear();
    }
  }
  sort_by_normalized_path(files);
  std::optional<std::string> duplicate;
  for (size_t i = 1; i < files.size(); ++i) {
    if (files[i].normalized_path != files[i - 1].normalized_path) continue;
    if (!duplicate) duplicate = files[i].normalized_path;
    if (!issues) break;
    // Every group once, with the names as they are on disk.
    if (i >= 2 && files[i - 2].normalized_path == files[i].normalized_path) {
      issues->back().paths.push_back(files[i].path);
    } else {
      issues->push_back({"caseConflict", {files[i - 1].path, files[i].path}, {}, {}});
    }
  }
  if (issues)
    for (auto& issue : *issues)
      if (issue.reason == "caseConflict") std::sort(issue.paths.begin(), issue.paths.end());
  if (duplicate)
    return std::unexpected(SyncError::invalid_argument(fmt::format("duplicate normalized sync path: {}", *duplicate)));
  return files;
}

}  // namespace

SyncResult<std::vector<ScannedFile>> scan_vault_trusting(const fs::path& root, ScanMode mode,
                                                         std::vector<SyncFileIssue>* issues, const KnownFiles* known,
                                                         int64_t began_ns) {
  TAVO_TRY(auto walked, walk_for_scan(root, issues, began_ns));
  return read_walked(root, walked, mode, issues, known, began_ns);
}

namespace {

// The walked files read with the rows `known`, noting an unchanged vault when asked and no row is
// dirty; with `note_unchanged` or `sparse`, the rows of files kept as recorded go to `kept` when
// they can (see KnownScan).
SyncResult<KnownScan> read_with_rows(const fs::path& root, const Walked& walked, ScanMode mode,
                                     std::shared_ptr<const KnownFiles> known, int64_t began_ns,
                                     bool note_unchanged, bool sparse, Unsettled* unsettled = nullptr) {
  bool unchanged = false;
  std::vector<const KnownFile*> kept;
  const bool clean = known->dirty_rows() == 0;
  std::vector<SyncFileIssue> issues;
  TAVO_TRY(auto files, read_walked(root, walked, mode, &issues, known.get(), began_ns,
                                   clean && note_unchanged ? &unchanged : nullptr,
                                   clean && (note_unchanged || sparse) ? &kept : nullptr, unsettled));
  std::erase_if(issues, [](const SyncFileIssue& i) { return i.reason != "unreadable" && i.reason != "unlistable"; });
  return KnownScan{std::move(known), std::move(files), unchanged, std::move(kept), std::move(issues)};
}

// ---- Scans of reported paths ----

// The roots whose runs have a report of their watcher, with the reader the rows are.
class ReportedRoots {
 public:
  void add(const std::shared_ptr<const ReportedRoot>& r) {
    std::lock_guard lock(mu_);
    roots_.push_back(r);
  }
  void remove(const ReportedRoot* r) {
    std::lock_guard lock(mu_);
    std::erase_if(roots_, [&](const auto& e) { return e.get() == r; });
  }
  std::shared_ptr<const ReportedRoot> find(const std::string& root) {
    std::lock_guard lock(mu_);
    for (auto it = roots_.rbegin(); it != roots_.rend(); ++it)
      if ((*it)->root == root) return *it;
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<const ReportedRoot>> roots_;
};

ReportedRoots& reported_roots() {
  static ReportedRoots* roots = new ReportedRoots;  // never destroyed: a scan may run at exit
  return *roots;
}

// One scan's look at its root's report.
struct ReportedLook {
  std::shared_ptr<const ReportedRoot> source;
  vault::watcher::ChangeReport::Look look;

  void settle(const Unsettled& u) const {
    auto report = source->report;
    report.settle(source->reader, look, u.files, u.folders);
  }
};

std::optional<ReportedLook> reported_look(const fs::path& root) {
  auto source = reported_roots().find(root.native());
  if (!source || source->root.empty() || source->root.back() == '/') return std::nullopt;
  auto report = source->report;
  auto look = report.look(source->root, source->reader);
  if (!look) return std::nullopt;
  return ReportedLook{std::move(source), std::move(*look)};
}

constexpr size_t kMaxReportedFolders = 64;

// The reported paths and the rows that need a look whatever the report says (none recorded stat;
// dirty, in a Contents scan), walked as a scan would walk them; every other live row trusted.
// None when the report cannot serve: too many folders, or the root among them.
std::optional<SyncResult<Walked>> walk_reported(const fs::path& root_path, const ReportedLook& reported,
                                                const KnownFiles& known, ScanMode mode, int64_t began_ns) {
  const std::string& root = root_path.native();
  std::vector<std::string> folders = reported.look.folders;
  if (folders.size() > kMaxReportedFolders) return std::nullopt;
  for (const auto& f : folders)
    if (f.empty() || f.starts_with('/')) return std::nullopt;
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  // Whether a folder above the path is among the reported ones.
  auto under = [](const std::vector<std::string>& sorted, std::string_view path) {
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      if (std::binary_search(sorted.begin(), sorted.end(), path.substr(0, slash),
                             [](std::string_view a, std::string_view b) { return a < b; }))
        return true;
    return false;
  };
  std::vector<std::string> tops;  // none below another
  for (const auto& f : folders)
    if (!under(folders, f)) tops.push_back(f);
  auto under_top = [&](std::string_view path) { return under(tops, path); };
  // Whether every folder above the path below the root is a folder, not a link.
  std::unordered_map<std::string, bool> plain_folders;
  auto plain_above = [&](std::string_view rel) {
    for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
      const std::string above(rel.substr(0, slash));
      auto [it, added] = plain_folders.try_emplace(above, false);
      if (added) {
        struct stat st{};
        it->second = ::lstat((root + "/" + above).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (!it->second) return false;
    }
    return true;
  };

  std::error_code ec;
  auto st = fs::status(root_path, ec);
  if (ec) return std::unexpected(SyncError::storage(fmt::format("failed to read vault root: {}", ec.message())));
  if (!fs::is_directory(st))
    return std::unexpected(SyncError::invalid_argument(fmt::format("vault root is not a directory: {}", root)));

  Walked out;
  WalkOut walk;
  for (const auto& top : tops) {
    if (vault::should_ignore_path(top) || !plain_above(top)) continue;
    struct stat folder{};
    if (::lstat((root + "/" + top).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) continue;
    if (auto r = scan_dir(root, root + "/" + top, walk, began_ns); !r) {
      out.ended = std::move(r);
      break;
    }
  }
  auto own = std::make_shared<FolderListing>();
  std::vector<uint8_t> taken(known.size(), 0);
  auto add_file = [&](std::string_view rel) {
    const std::string_view name = rel.substr(rel.rfind('/') + 1);
    if (!is_markdown_name(name) || vault::should_ignore_path(rel) || !plain_above(rel)) return;
    own->entries.push_back({root + "/" + std::string(rel), false, valid_utf8(rel)});
  };
  std::vector<std::string> files = reported.look.files;
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  for (const auto& f : files) {
    if (f.empty() || f.starts_with('/') || under_top(f)) continue;
    if (const KnownFile* k = known.find(f)) taken[known.index_of(*k)] = 1;
    add_file(f);
  }
  const auto rows = known.rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (taken[i]) continue;
    const KnownFile& k = rows[i];
    if (!tops.empty() && under_top(k.path)) continue;  // looked at by the folder's walk
    if (!k.stat || (mode == ScanMode::Contents && k.dirty)) {
      add_file(k.path);
    } else {
      out.trusted.push_back(&k);
    }
  }
  out.paths.reserve(walk.entries.size() + own->entries.size());
  for (const ListedEntry* e : walk.entries)
    if (e->valid) out.paths.push_back(&e->path);
  for (const ListedEntry& e : own->entries)
    if (e.valid) out.paths.push_back(&e.path);
  out.held = std::move(walk.held);
  out.held.push_back(std::move(own));
  out.unlisted = std::move(walk.unlisted);
  return out;
}

// scan_vault_with_known's reading once the rows are listed: of the reported paths alone when the
// report serves, else of the whole vault (`walked`, or walked now); either settles the report's
// paths once the scan is complete.
SyncResult<KnownScan> read_reported(const fs::path& root, const std::optional<ReportedLook>& reported,
                                    std::optional<SyncResult<Walked>> walked, ScanMode mode,
                                    std::shared_ptr<const KnownFiles> known, int64_t began_ns,
                                    bool note_unchanged, bool sparse) {
  if (reported && !reported->look.whole) {
    if (auto partial = walk_reported(root, *reported, *known, mode, began_ns)) walked = std::move(*partial);
  }
  if (!walked) walked = walk_for_scan(root, nullptr, began_ns);
  if (!*walked) return std::unexpected(std::move(walked->error()));
  Unsettled unsettled;
  auto scan = read_with_rows(root, **walked, mode, std::move(known), began_ns, note_unchanged, sparse,
                             reported ? &unsettled : nullptr);
  if (scan && reported) reported->settle(unsettled);
  free_later(std::move((*walked)->held));  // a large vault's fresh listings take a while to free
  return scan;
}

}  // namespace

bool scan_keeps_rows(const KnownScan& scan) {
  if (scan.unchanged) return true;
  if (scan.kept.empty()) return scan_keeps_rows(*scan.known, scan.files);
  if (scan.known->live_rows() != static_cast<int64_t>(scan.kept.size() + scan.files.size())) return false;
  return std::all_of(scan.files.begin(), scan.files.end(),
                     [&](const ScannedFile& f) { return f.row_kept || row_holds(*scan.known, f); });
}

SyncResult<void> add_kept_records(KnownScan& scan) {
  if (scan.kept.empty()) return {};
  TAVO_TRY_VOID(append_kept_records(scan.files, scan.kept));
  scan.kept.clear();
  try {
    sort_by_normalized_path(scan.files);
  } catch (const std::exception& e) {
    return std::unexpected(SyncError::storage(fmt::format("failed to read sync files: {}", e.what())));
  }
  return {};
}

SyncResult<KnownScan> scan_vault_with_known(const fs::path& root, ScanMode mode, SyncDb& db, bool note_unchanged) {
  const int64_t began_ns = file_system_time_ns(scan_start_marker(db));
  const auto reported = reported_look(root);
  if (reported && !reported->look.whole) {
    TAVO_TRY(auto known, known_files(db));
    return read_reported(root, reported, std::nullopt, mode, std::move(known), began_ns, note_unchanged,
                         note_unchanged);
  }
  auto walk = [&] { return walk_for_scan(root, nullptr, began_ns); };
  std::future<SyncResult<Walked>> walking;
  try {
    walking = std::async(std::launch::async, walk);
  } catch (const std::system_error&) {
    // no thread: walked after the rows are listed
  }
  auto known = known_files(db);
  auto walked = walking.valid() ? walking.get() : walk();
  if (!known) return std::unexpected(std::move(known.error()));
  if (!walked) return std::unexpected(std::move(walked.error()));
  return read_reported(root, reported, std::move(walked), mode, std::move(*known), began_ns, note_unchanged,
                       note_unchanged);
}

ReportedScanScope::ReportedScanScope(std::string root, vault::watcher::ChangeReport report, std::string reader)
    : entry_(std::make_shared<const ReportedRoot>(ReportedRoot{std::move(root), std::move(report), std::move(reader)})) {
  reported_roots().add(entry_);
}

ReportedScanScope::~ReportedScanScope() { reported_roots().remove(entry_.get()); }

struct ScanAheadOfRows::Running {
  Running(fs::path root, ScanMode mode, const fs::path& marker)
      : root_(std::move(root)),
        mode_(mode),
        // Taken before the walk: a file changed later than this, less the margin, is read again.
        began_ns_(file_system_time_ns(marker)),
        rows_given_(rows_.get_future()) {}
  ~Running() {
    give_rows(nullptr);
    if (thread_.joinable()) thread_.join();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  void start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // scanned here once the rows are given
    }
  }
  void run() {
    try {
      const auto reported = reported_look(root_);
      std::optional<SyncResult<Walked>> walked;
      if (!reported || reported->look.whole) walked = walk_for_scan(root_, nullptr, began_ns_);
      auto known = rows_given_.get();
      if (!known) return;  // not scanned
      result_ = read_reported(root_, reported, std::move(walked), mode_, std::move(known), began_ns_, false,
                              true);
    } catch (const std::exception& e) {  // out of memory on the scan's thread
      result_ = std::unexpected(
          SyncError::storage(fmt::format("failed to read sync directory {}: {}", root_.native(), e.what())));
    }
  }
  void give_rows(std::shared_ptr<const KnownFiles> known) {
    if (given_) return;
    given_ = true;
    known_ = known;
    rows_.set_value(std::move(known));
    if (!thread_.joinable()) run();
  }
  void finish() {
    give_rows(nullptr);
    if (thread_.joinable()) thread_.join();
  }

  fs::path root_;
  ScanMode mode_;
  int64_t began_ns_;
  std::promise<std::shared_ptr<const KnownFiles>> rows_;
  std::future<std::shared_ptr<const KnownFiles>> rows_given_;
  bool given_ = false;
  std::shared_ptr<const KnownFiles> known_;
  SyncResult<KnownScan> result_ = std::unexpected(SyncError::storage("vault not scanned"));
  std::thread thread_;
};

void ScanAheadOfRows::Stop::operator()(Running* r) const { delete r; }

ScanAheadOfRows::ScanAheadOfRows(fs::path root, ScanMode mode, const fs::path& marker)
    : running_(new Running(std::move(root), mode, marker)) {
  running_->start();
}

void ScanAheadOfRows::give_rows(std::shared_ptr<const KnownFiles> known) {
  if (running_) running_->give_rows(std::move(known));
}

std::optional<SyncResult<KnownScan>> ScanAheadOfRows::take_if_current(SyncDb& db) && {
  assert(running_ && "a scan ahead is taken once");
  if (!running_) return std::nullopt;
  const std::unique_ptr<Running, Stop> taken = std::move(running_);
  taken->finish();
  if (!taken->known_) return std::nullopt;
  auto now = known_files(db);
  if (!now || now->get() != taken->known_.get()) return std::nullopt;
  return std::move(taken->result_);
}

SyncResult<KnownScan> ScanAheadOfRows::take() && {
  assert(running_ && "a scan ahead is taken once");
  if (!running_) return std::unexpected(SyncError::storage("vault not scanned"));
  const std::unique_ptr<Running, Stop> taken = std::move(running_);
  taken->finish();
  return std::move(taken->result_);
}

}  // namespace tavo::sync

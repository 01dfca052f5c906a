/*
 * Deletes leftover write temporaries, judged by the shape of the name and by a modification time
 * older than a cutoff. The sweep walks the tree and hands regular files to the single-file
 * function, which makes both checks itself before it unlinks. The default cutoff is wall-clock
 * time read once during static initialisation, so it can be compared with file times.
 */
#include "vault/stale_temps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace tavo::vault {
namespace {

timespec now_realtime() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// Initialised as the program loads.
const timespec g_process_start = now_realtime();

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

bool is_write_temp_name(std::string_view name) {
  constexpr std::string_view kInfix = ".tavo-", kSuffix = ".tmp";
  constexpr size_t kHex = 16;
  constexpr size_t kTail = kInfix.size() + kHex + kSuffix.size();
  // The tail is 6 + 16 + 4 = 26 characters, so the shortest match has 28: the leading dot, a
  // one-character target name and the tail.
  if (name.size() < 2 + kTail || name.front() != '.' || !name.ends_with(kSuffix)) return false;
  const std::string_view tail = name.substr(name.size() - kTail);
  if (!tail.starts_with(kInfix)) return false;
  for (char c : tail.substr(kInfix.size(), kHex))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

timespec process_start_time() { return g_process_start; }

bool remove_stale_write_temp(const std::string& path, std::string_view name, timespec before) {
  if (!is_write_temp_name(name)) return false;
  struct stat st {};
  // lstat looks at a link itself, so a symbolic link with a matching name stays. A file stamped
  // exactly at the cutoff stays too.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !earlier(st.st_mtim, before)) return false;
  return ::unlink(path.c_str()) == 0;
}

size_t remove_stale_write_temps(const std::string& root, timespec before) {
  namespace fs = std::filesystem;
  size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    const fs::file_status st = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(st)) {
      // Must run before the loop's increment, which is what would enter the folder.
      if (name.starts_with('.') && name != ".tavo") it.disable_recursion_pending();
      continue;
    }
    if (fs::is_regular_file(st) && remove_stale_write_temp(it->path().string(), name, before)) ++removed;
  }
  return removed;
}

}  // namespace tavo::vault

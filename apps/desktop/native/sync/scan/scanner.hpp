#pragma once
// The vault scanner: every Markdown file of the vault, read whole and hashed, with the
// normalized path that is its identity across devices. Given the rows recorded by an earlier scan,
// a file that still shows the recorded stat is taken as recorded without being read.
//
// Which files a scan looks at: every one, unless the vault's watcher reports for this root and
// these rows (ReportedScanScope, set by a run of a process whose vault is open on a case-sensitive
// folder). Then a scan looks only at the paths the report names (everything below a reported
// folder), at files whose rows record no stat (and dirty ones, in a Contents scan), and takes every
// other live row as recorded without a look. That holds while one watcher has run without a gap
// since the rows' last whole look: a row with a stat describes the file as it was when that stat
// was seen, and every change since has reached the report. A path leaves the report only when a
// complete scan found its file as its row records it (or found neither); a scan that failed, or
// whose rows were never written, leaves it for the next. A scan looks at every file on the
// process's first scan of the vault, after any overflow or error of the watcher, when the report
// grew past its bound, and kWholeLookInterval after the last whole look (vault/watcher.hpp).
// Folder listings, file stats in rows and the scan ahead of a run: sync/DESIGN.md, 3, 4 and 14.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sync/store/db.hpp"
#include "sync/base/errors.hpp"
#include "sync/base/state.hpp"
#include "vault/watcher.hpp"

namespace tavo::sync {

struct ScannedFile {
  std::string file_id;
  std::string path;             // vault-relative, "/" separators, case as on disk
  std::string normalized_path;  // normalize_vault_relative_path(path)
  std::string plaintext_hash;   // lowercase hex BLAKE3 of the content
  std::string content;          // empty in a hash-only scan
  int64_t size_bytes = 0;       // bytes read
  int64_t mtime_ms = 0;
  std::optional<SyncFileStat> stat;  // recorded for the next scan; none when it must read the file
  bool hash_reused = false;          // taken from its row without reading: no content, even in a Contents scan
  bool row_kept = false;             // hash reused and its modification time as recorded: its row would not change
  // Why the file (or a folder above it) could not be read: it is then taken as its row records it,
  // left out of every plan, until a scan reads it again.
  std::optional<std::string> unreadable;

  SyncFileInput file_input() const;
  SyncFileInputView file_input_view() const;
};

// The database inputs of a scan as views of its records, which outlive them.
std::vector<SyncFileInputView> file_input_views(std::span<const ScannedFile> files);

enum class ScanMode {
  Contents,  // every file's bytes are kept for packing
  HashOnly,  // files are hashed as they stream; no contents are held
};

// Sorted by normalized path; two files with one normalized path fail the scan. A file whose
// path below the root is not valid UTF-8 is left out. A file that cannot be read, or a folder
// below the root that cannot be listed, is skipped: with `known`, each file of it that has a live
// row is taken as that row records it (marked unreadable); without, it is left out. With
// `issues`, those files and folders ("unreadable", "unlistable") and every group of paths that
// differ only in letter case are added to it (also when the scan fails).
// With `known` (list_known_files of the vault's database), a file whose row still describes it
// (row_describes_file) keeps its recorded hash and is not read; in a Contents scan only when its
// row is clean (a dirty one is packed, so its bytes are read). The scan begins at the time the
// file system gives `marker` (scan_start_marker of the vault's database; none: the local clock's),
// and records the stats that stat_to_record gives for that start.
SyncResult<std::vector<ScannedFile>> scan_vault(const std::filesystem::path& root, ScanMode mode = ScanMode::Contents,
                                                std::vector<SyncFileIssue>* issues = nullptr,
                                                const KnownFiles* known = nullptr,
                                                const std::filesystem::path& marker = {});

// Whether recording `files` (a scan given `known`, listed before it looked at any file) would
// leave every row as it is: each file has its own live row holding its path, hash, size,
// modification time and stat, and no other row is live, so none would be marked deleted either.
bool scan_keeps_rows(const KnownFiles& known, std::span<const ScannedFile> files);

// The vault's live rows (known_files of `db`) and scan_vault with them, the rows listed while
// the vault's folders are walked, begun at the time of `db`'s scan_start_marker. A failure to
// list the rows comes before the scan's.
// With `note_unchanged`, a scan in which every file keeps its live row as recorded (the row_kept
// of each, no other row live and none dirty) says so in `unchanged` and lists no files; and when
// no row is dirty and every live row is still seen, the rows of the files kept as recorded are
// listed in `kept` (in walk order) instead of being made into records in `files`, which then
// holds only the files read or whose rows would change.
struct KnownScan {
  std::shared_ptr<const KnownFiles> known;
  std::vector<ScannedFile> files;
  bool unchanged = false;
  std::vector<const KnownFile*> kept;  // rows of `known`
  std::vector<SyncFileIssue> unreadable;  // the files and folders the scan could not read
};
// scan_keeps_rows of the whole scan, its kept rows included.
bool scan_keeps_rows(const KnownScan& scan);
// Makes the records of the kept rows into `files`, which stays in normalized path order.
SyncResult<void> add_kept_records(KnownScan& scan);
SyncResult<KnownScan> scan_vault_with_known(const std::filesystem::path& root, ScanMode mode, SyncDb& db,
                                            bool note_unchanged = false);
// scan_vault_with_known on a thread of its own while the caller goes on, with the rows the caller
// lists (known_files) meanwhile. Its result counts only while those rows are still the database's.
// A value that is taken once: taking it (take_if_current, take) empties it, whatever it answers,
// so a step that comes later (a push starting over) finds none and scans by itself. Taking an
// empty one is a fault of the caller (asserted in debug builds; it answers as a stale scan).
class ScanAheadOfRows {
 public:
  ScanAheadOfRows() = default;  // none
  // The vault is walked at once, and its files looked at once give_rows gives the rows. The rows
  // of files kept as recorded are listed in `kept` when they can be (see KnownScan); an unchanged
  // vault is not noted, as both the pull and the push read the scan. `marker` as for scan_vault.
  ScanAheadOfRows(std::filesystem::path root, ScanMode mode, const std::filesystem::path& marker = {});
  ScanAheadOfRows(ScanAheadOfRows&&) noexcept = default;
  ScanAheadOfRows& operator=(ScanAheadOfRows&&) noexcept = default;
  ~ScanAheadOfRows() = default;
  // Whether there is a scan to take.
  explicit operator bool() const { return running_ != nullptr; }
  // The rows to look at the files with (known_files of the database), once; none fails the scan.
  void give_rows(std::shared_ptr<const KnownFiles> known);
  // The scan, once done, when known_files of `db` still gives the rows it was given; else none.
  std::optional<SyncResult<KnownScan>> take_if_current(SyncDb& db) &&;
  // The scan, once done.
  SyncResult<KnownScan> take() &&;

 private:
  struct Running;  // the scanning thread and what it found; stays in place while the value moves
  struct Stop {
    void operator()(Running* r) const;
  };
  std::unique_ptr<Running, Stop> running_;
};

// While a scope lives, the scans of `root` given the rows of the sync database `reader` names
// (scan_vault_with_known, ScanAheadOfRows) look only at the paths the vault watcher's `report`
// names, whenever it can answer for the rest (see the rules at the head of this file).
struct ReportedRoot {
  std::string root;
  vault::watcher::ChangeReport report;
  std::string reader;
};
class ReportedScanScope {
 public:
  ReportedScanScope(std::string root, vault::watcher::ChangeReport report, std::string reader);
  ~ReportedScanScope();
  ReportedScanScope(const ReportedScanScope&) = delete;
  ReportedScanScope& operator=(const ReportedScanScope&) = delete;

 private:
  std::shared_ptr<const ReportedRoot> entry_;
};

// scan_vault begun at `began_ns` (nanoseconds since the epoch, as file times are; scan_vault
// takes file_system_time_ns of its marker).
SyncResult<std::vector<ScannedFile>> scan_vault_trusting(const std::filesystem::path& root, ScanMode mode,
                                                         std::vector<SyncFileIssue>* issues, const KnownFiles* known,
                                                         int64_t began_ns);

// "\" -> "/", "." and empty segments dropped, ".." refused, Unicode default lower-casing.
SyncResult<std::string> normalize_vault_relative_path(std::string_view path);
// Whether sync carries the file: the extension of the last name (not counting a leading dot) is
// "md" in any letter case.
bool is_markdown_name(std::string_view path);

// Whole milliseconds of a file time: 0 before the epoch, saturating at the int64 maximum.
int64_t mtime_ms_of(int64_t seconds, int64_t nanoseconds);

}  // namespace tavo::sync

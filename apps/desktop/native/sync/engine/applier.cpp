/*
 * Applies remote changes to the vault on disk and keeps local edits while doing so. An upsert or
 * delete first observes the local file, chooses between write, three-way merge and conflict copy,
 * then acts through helpers that compare the bytes on disk with those the choice was made on.
 * Mutations are announced to the optional ledger before the disk is touched, withdrawn when they
 * fail, and reported to the search service afterwards. Held files left in the vault are found and
 * settled separately, against the note, the recorded hashes and the local head's tree. Conflict
 * copies arriving in a commit are detected first and recorded as rows in a second call.
 */
#include "sync/engine/applier.hpp"

#include <fmt/format.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <tuple>
#include <type_traits>
#include <variant>

#include "common/fs.hpp"
#include "common/result.hpp"
#include "sync/engine/merge.hpp"
#include "sync/engine/pack_cache.hpp"
#include "sync/base/types.hpp"
#include "vault/file_ops.hpp"
#include "vault/paths.hpp"

namespace tavo::sync {
namespace {

namespace fs = std::filesystem;
using vault::watcher::ExpectedMutationLedger;
using vault::watcher::MutationKind;

using Ledger = std::optional<ExpectedMutationLedger>;

// The format text is checked at run time, not at compile time, so it must hold exactly the two
// plain placeholders used here: the path, then the system's message.
SyncError io_storage(std::string_view format_text, std::string_view path, const std::error_code& ec) {
  return SyncError::storage(fmt::format(fmt::runtime(format_text), path, ec.message()));
}

// Records a ledger entry when there is a ledger; answers its id (0 for none).
uint64_t announce(const Ledger& ledger, MutationKind kind, std::string_view path,
                  std::optional<std::string> other = std::nullopt) {
  // The 0 doubles as "nothing to withdraw": finish_remote_mutation cancels only a nonzero id.
  if (!ledger) return 0;
  ExpectedMutationLedger handle = *ledger;
  return handle.record(kind, std::string(path), std::move(other), false);
}

// Withdraws the announcement of a mutation that failed, so that no entry waits for a change that
// did not happen. The outcome passes through unchanged, and on success the entry stays.
template <class T>
SyncResult<T> finish_remote_mutation(const Ledger& ledger, uint64_t id, SyncResult<T> outcome) {
  if (!outcome && ledger && id != 0) {
    ExpectedMutationLedger handle = *ledger;
    handle.cancel(id);
  }
  return outcome;
}

// Creates the missing parents of `target`; with a ledger, each folder is announced before it is made.
SyncResult<void> make_parent(const fs::path& root, const std::string& target, const Ledger& ledger) {
  const std::string parent = vault::parent_of(target);
  // An empty parent leaves nothing to create and counts as success.
  if (parent.empty()) return {};
  auto r = ledger ? vault::create_dirs(parent, vault::FolderLedger{root.string(), *ledger}) : vault::create_dirs(parent);
  if (!r)
    return std::unexpected(SyncError::storage(fmt::format("failed to create sync parent directory: {}", r.error().message())));
  return {};
}

// One atomic write at a resolved vault path; `ec_out` receives the I/O error of a failed write.
SyncResult<void> write_at(const fs::path& root, std::string_view path, std::string_view bytes, vault::WriteMode mode,
                          const Ledger& ledger, const std::shared_ptr<vault::SearchService>& search,
                          std::error_code* ec_out = nullptr) {
  // The path is checked before the announcement, so a refused path leaves no ledger entry behind.
  auto abs = resolve_remote_path(root, path);
  if (!abs) return std::unexpected(abs.error());
  const std::string target = abs->string();
  // Announced before the write, so that the entry exists by the time the file changes on disk.
  const uint64_t id = announce(ledger, MutationKind::Write, path);
  auto outcome = [&]() -> SyncResult<void> {
    if (auto r = make_parent(root, target, ledger); !r) return r;
    if (auto r = vault::write_file(target, bytes, mode); !r) {
      // Set for a failed write alone. After a refused path, a failed parent folder or a search
      // error it keeps the caller's value, so callers that test it for file_exists must pass a
      // cleared code.
      if (ec_out) *ec_out = r.error();
      return std::unexpected(io_storage("failed to apply remote file {}: {}", target, r.error()));
    }
    return {};
  }();
  // Past this point the file is on disk: an error from the search service is returned, but the
  // write is not undone and its ledger entry stays.
  if (auto done = finish_remote_mutation(ledger, id, std::move(outcome)); !done) return done;
  if (search) {
    if (auto n = search->notify_written(std::string(path), kRemoteApplySource); !n)
      return std::unexpected(SyncError::storage(n.error()));
  }
  return {};
}

// The file of this change as it is on disk now, judged against what the latest scan recorded
// of it: a file changed, created or removed since that scan counts as a local change.
struct Observed {
  // Clean also covers a file that is absent and was never scanned, which is the usual case of a
  // note new to this device. Deleted means a record of it exists but the file does not.
  enum class State { Clean, Edited, Deleted } state = State::Clean;
  bool exists = false;
  std::string path;   // where the file is on disk (its letter case), else the change's path
  std::string bytes;  // the current content when it exists
};

// Looks for the file under the scanned path, then the dirty path, then the change's path, and
// takes the first that is a regular file. With "A.md" scanned and "a.md" in the change, a file
// system that tells case apart still yields "A.md", which write_over_local can then rename.
SyncResult<Observed> observe_local(const fs::path& root, const RemoteChange& change,
                                   const std::optional<SyncFileRecord>& dirty,
                                   const std::optional<SyncFileRecord>& scanned) {
  Observed o;
  std::vector<std::string> candidates;
  if (scanned) candidates.push_back(scanned->path);
  if (dirty) candidates.push_back(dirty->path);
  candidates.push_back(change.path);
  for (const auto& c : candidates) {
    auto abs = resolve_remote_path(root, c);
    if (!abs) return std::unexpected(abs.error());
    struct stat st {};
    // lstat does not follow links, so a symbolic link or a folder at the path counts as no file.
    if (::lstat(abs->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      o.exists = true;
      o.path = c;
      break;
    }
  }
  if (!o.exists) o.path = dirty ? dirty->path : change.path;
  if (o.exists) {
    auto bytes = read_local_file(root, o.path);
    if (!bytes) return std::unexpected(bytes.error());
    o.bytes = std::move(*bytes);
  }
  using S = Observed::State;
  // A dirty record settles the matter without a hash: the file is Edited if present and Deleted if
  // not.
  if (dirty) {
    o.state = o.exists ? S::Edited : S::Deleted;
  } else if (o.exists) {
    // A file without a scan record, or with a record that has no hash, cannot be shown to be
    // unchanged and so counts as Edited. That sends it to the merge or copy path instead of a
    // plain overwrite.
    const bool same = scanned && scanned->plaintext_hash && *scanned->plaintext_hash == blake3_hex(o.bytes);
    o.state = same ? S::Clean : S::Edited;
  } else {
    // Gone since the scan is a local delete; gone and never scanned is nothing at all, so the
    // remote file may simply be written.
    o.state = scanned ? S::Deleted : S::Clean;
  }
  return o;
}

// Renames a file to the remote letter case of the same normalized path.
SyncResult<void> rename_to_remote_case(const fs::path& root, std::string_view from, std::string_view to,
                                       const Ledger& ledger, const std::shared_ptr<vault::SearchService>& search) {
  auto a = resolve_remote_path(root, from);
  if (!a) return std::unexpected(a.error());
  auto b = resolve_remote_path(root, to);
  if (!b) return std::unexpected(b.error());
  // The entry is filed under the new path, with the old one as its second path.
  const uint64_t id = announce(ledger, MutationKind::Rename, to, std::string(from));
  auto outcome = [&]() -> SyncResult<void> {
    std::error_code ec;
    if (auto r = make_parent(root, b->string(), ledger); !r) return r;
    // On a file system that ignores case both spellings reach one file, so the target seems to
    // exist already. A plain rename then changes just the case, where the no-replace rename would
    // be stopped by the file itself.
    const bool same_file = fs::exists(*b, ec) && fs::equivalent(*a, *b, ec);
    if (same_file) {
      if (::rename(a->c_str(), b->c_str()) != 0)
        return std::unexpected(io_storage("failed to apply remote file {}: {}", b->string(),
                                          std::error_code(errno, std::generic_category())));
      return {};
    }
    // Here the target is free or belongs to a different file, and a different file must not be
    // overwritten.
    if (auto r = vault::rename_noreplace(a->string(), b->string()); !r)
      return std::unexpected(io_storage("failed to apply remote file {}: {}", b->string(), r.error()));
    return {};
  }();
  if (auto done = finish_remote_mutation(ledger, id, std::move(outcome)); !done) return done;
  if (search) {
    if (auto n = search->notify_renamed(std::string(from), std::string(to), false, kRemoteApplySource); !n)
      return std::unexpected(SyncError::storage(n.error()));
  }
  return {};
}

// How writing over the local file went: written, or a save found in its place and kept there.
struct OverLocal {
  std::optional<std::string> kept;  // the bytes of that save, in place again
  bool rechecked = false;           // written after a recheck: the file system cannot exchange
};

// Touches `out` only on failure, so the caller passes in a success value and tests it afterwards.
void notify_written(const PullRemoteChangesInput& input, std::string_view path, SyncResult<void>& out) {
  if (!input.search) return;
  if (auto n = input.search->notify_written(std::string(path), kRemoteApplySource); !n)
    out = std::unexpected(SyncError::storage(n.error()));
}

// Where the file system cannot exchange: the file is read once more just before the write.
SyncResult<OverLocal> recheck_and_write(const PullRemoteChangesInput& input, std::string_view path,
                                        std::string_view decided, std::string_view bytes) {
  auto now = read_local_file(input.root, path);
  if (!now) return std::unexpected(now.error());
  // Nothing is written here, so the newer save stays where it is and its bytes go back to the
  // caller. The flag is set on both outcomes, which lets the caller tell this route from an
  // exchange.
  if (*now != decided) return OverLocal{.kept = std::move(*now), .rechecked = true};
  if (auto w = apply_remote_write(input.root, path, bytes, input.ledger, input.search); !w)
    return std::unexpected(w.error());
  return OverLocal{.rechecked = true};
}

// Writes `bytes` over the existing file at `path` only while it holds `decided`, the bytes the
// decision was made on (vault::replace_unless_changed): a save that landed in between is put back
// (the newest one when several landed).
SyncResult<OverLocal> exchange_over_local(const PullRemoteChangesInput& input, std::string_view path,
                                          std::string_view decided, std::string_view bytes) {
  // The test switch takes the fallback route without trying an exchange first.
  if (input.exchange_unsupported_for_test) return recheck_and_write(input, path, decided, bytes);
  auto abs = resolve_remote_path(input.root, path);
  if (!abs) return std::unexpected(abs.error());
  const std::string target = abs->string();
  using Step = vault::ReplaceFailure::Step;
  const uint64_t id = announce(input.ledger, MutationKind::Write, path);
  // The callback announces a further write of the same path. Its id is dropped, so that entry is
  // not withdrawn here, unlike the first one.
  auto done = vault::replace_unless_changed(target, decided, bytes,
                                            [&] { (void)announce(input.ledger, MutationKind::Write, path); });
  // The error passed in only makes finish_remote_mutation cancel the entry; its text is thrown
  // away. The cancel must come before the fallback, because recheck_and_write announces its own
  // write and one write would otherwise have two entries.
  if (!done && done.error().step == Step::Write) {
    (void)finish_remote_mutation(input.ledger, id, SyncResult<void>(std::unexpected(SyncError::storage(""))));
    if (vault::is_exchange_unsupported(done.error().code)) return recheck_and_write(input, path, decided, bytes);
    return std::unexpected(io_storage("failed to apply remote file {}: {}", target, done.error().code));
  }
  // The local bytes are not back at their path, so the message has to name the file that holds
  // them.
  if (!done && done.error().step == Step::PutBack)
    return std::unexpected(SyncError::storage(fmt::format("failed to put back local file {} (its bytes are in {}): {}",
                                                          target, done.error().held, done.error().code.message())));
  // Reached on success and also on the remaining kind of failure, so the search service is told
  // about the path in both cases before that failure is returned.
  SyncResult<void> out;
  notify_written(input, path, out);
  if (!out) return std::unexpected(out.error());
  if (!done) return std::unexpected(io_storage("failed to read local merge file {}: {}", target, done.error().code));
  return OverLocal{.kept = std::move(done->kept)};
}

// Deletes the file at `path` by moving it aside first, then compares what was moved with
// `decided`, the bytes the decision was made on (none when nothing was there): the bytes of a
// save that landed in between are answered, for a copy.
SyncResult<std::optional<std::string>> delete_unless_saved(const PullRemoteChangesInput& input, std::string_view path,
                                                           std::optional<std::string_view> decided) {
  auto abs = resolve_remote_path(input.root, path);
  if (!abs) return std::unexpected(abs.error());
  struct stat st {};
  // No regular file is there to move aside. apply_remote_delete accepts a missing file and leaves
  // a folder alone, and there are no bytes to answer.
  if (::lstat(abs->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (auto d = apply_remote_delete(input.root, path, input.ledger, input.search); !d) return std::unexpected(d.error());
    return std::optional<std::string>();
  }
  const uint64_t id = announce(input.ledger, MutationKind::Delete, path);
  // Once the file is moved, a later save under the same name creates a new file that this delete
  // no longer touches, and the bytes read below are exactly those taken from the path.
  auto aside = vault::rename_to_temporary(abs->string());
  std::optional<std::string> saved;
  if (!aside) {
    auto failed = std::unexpected(io_storage("failed to apply remote delete {}: {}", abs->string(), aside.error()));
    (void)finish_remote_mutation(input.ledger, id, SyncResult<void>(failed));
    // The entry was withdrawn above either way. A file that vanished by itself is a finished
    // delete, so control goes on to tell the search service.
    if (aside.error() != std::errc::no_such_file_or_directory) return failed;  // else gone meanwhile
  } else {
    auto bytes = read_file(*aside);
    // The moved file is left in place when it cannot be read, since it may hold the sole copy of a
    // save. It is unlinked only after its bytes are in memory.
    if (!bytes)
      return std::unexpected(SyncError::storage(fmt::format("failed to read deleted file {} (its bytes are in {}): {}",
                                                            abs->string(), *aside, bytes.error().message())));
    // With "a" decided and "ab" moved, "ab" is answered. With nothing decided, whatever was moved
    // counts as a save, even an empty file.
    if (!decided || *bytes != *decided) saved = std::move(*bytes);
    ::unlink(aside->c_str());
  }
  if (input.search) {
    if (auto n = input.search->notify_removed(std::string(path), false, kRemoteApplySource); !n)
      return std::unexpected(SyncError::storage(n.error()));
  }
  return saved;
}

// Writes the remote (or merged) text over the local file, in the remote letter case. The file
// is never replaced unseen: a save that lands after the decision is kept (see OverLocal).
SyncResult<OverLocal> write_over_local(const PullRemoteChangesInput& input, const RemoteChange& change,
                                       const Observed& local, std::string_view bytes) {
  // Done first, so that the write below replaces the existing file instead of creating a second
  // one beside it under the other case.
  if (local.exists && local.path != change.path) {
    if (auto r = rename_to_remote_case(input.root, local.path, change.path, input.ledger, input.search); !r)
      return std::unexpected(r.error());
  }
  // The text is there already: no write, no ledger entry and no hook call. The caller sees the
  // same answer as after a write, because nothing is marked as kept.
  if (local.exists && local.bytes == bytes) return OverLocal{};
  // The hook runs between the decision and the write, so a file it changes or creates at the path
  // is noticed by the checks that follow.
  if (input.before_remote_write) input.before_remote_write(change.path);
  if (local.exists) return exchange_over_local(input, change.path, local.bytes, bytes);
  // Nothing was there: a file created meanwhile is never replaced.
  std::error_code ec;
  auto w = write_at(input.root, change.path, bytes, vault::WriteMode::CreateNew, input.ledger, input.search, &ec);
  if (w) return OverLocal{};
  // Only a taken name is handled further. Other failures, among them a search error after a
  // successful write, go to the caller as they are.
  if (ec != std::errc::file_exists) return std::unexpected(w.error());
  auto abs = resolve_remote_path(input.root, change.path);
  if (!abs) return std::unexpected(abs.error());
  struct stat st {};
  // The name is taken by something that is not a regular file, such as a link, or is free again by
  // now. There is no save to keep, so a replacing write is used.
  if (::lstat(abs->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (auto r = apply_remote_write(input.root, change.path, bytes, input.ledger, input.search); !r)
      return std::unexpected(r.error());
    return OverLocal{};
  }
  // A regular file appeared after the decision. It stays, the remote bytes are not written here,
  // and the caller puts them into a conflict copy.
  auto now = read_local_file(input.root, change.path);
  if (!now) return std::unexpected(now.error());
  return OverLocal{.kept = std::move(*now)};
}

// The base text of a merge, none when the base cannot be used: no pack entry named, or a pack
// that does not open or lacks the entry. A failed download ends the pull.
SyncResult<std::optional<std::string>> base_text(const SyncPullPipeline& pipeline, const PullRemoteChangesInput& input,
                                                 const SyncTreeEntryRecord& base) {
  if (!base.content_object_id || !base.pack_entry_id) return std::optional<std::string>();
  const std::string& object_id = *base.content_object_id;
  // Filled only when the download itself failed. A wrong object kind or a failed decryption leaves
  // it empty, which is how the code below tells an error that ends the pull from a base that is
  // merely unusable.
  std::optional<SyncError> transfer;
  auto load = [&]() -> SyncResult<UnpackedPack> {
    auto obj = pipeline.download_one(input.workspace_id, input.device_id, object_id);
    if (!obj) {
      transfer = obj.error();
      return std::unexpected(obj.error());
    }
    // The kind is passed on to decrypt_pack. An object that is neither pack kind counts as an
    // unusable base, not as a failed transfer.
    std::string_view kind;
    if (obj->kind == client::SyncObjectKind::SYNC_OBJECT_KIND_CONTENT_PACK) kind = "content_pack";
    else if (obj->kind == client::SyncObjectKind::SYNC_OBJECT_KIND_CHECKPOINT_PACK) kind = "checkpoint_pack";
    else return std::unexpected(SyncError::invalid_argument("sync object is not a decryptable pack"));
    return decrypt_pack(input.workspace_key, input.workspace_id, object_id, kind, base.commit_id, std::move(obj->bytes));
  };
  // A local cache stands in when the input brings none, so the lookup has one form. It lives for
  // this call only.
  PackCache own(0);
  PackCache& cache = input.pack_cache ? *input.pack_cache : own;
  auto pack = cache.get(object_id, base.commit_id, load);
  if (!pack) {
    if (transfer) return std::unexpected(std::move(*transfer));
    cache.offer(object_id, base.commit_id, UnpackedPack{});  // unusable for the rest of the run, not fetched again
    return std::optional<std::string>();
  }
  auto it = (*pack)->entries.find(*base.pack_entry_id);
  // The empty pack stored above for an unusable object also ends here on later lookups, giving the
  // same answer without another download.
  if (it == (*pack)->entries.end()) return std::optional<std::string>();
  // The text is copied out, since a pack in the local cache need not outlive this call.
  return std::optional<std::string>(it->second.bytes);
}

}  // namespace

// Refuses control characters first, then text that is not UTF-8. The unsigned type matters: "é" is
// the bytes 0xC3 0xA9, which as signed values would be negative, below 0x20, and so refused as
// control characters.
SyncResult<void> check_remote_path_text(std::string_view path) {
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F)
      return std::unexpected(SyncError::invalid_argument(
          fmt::format("remote path contains a control character: '{}'", quoted_excerpt(path))));
  if (!valid_utf8(path))
    return std::unexpected(
        SyncError::invalid_argument(fmt::format("remote path is not valid UTF-8: '{}'", quoted_excerpt(path))));
  return {};
}

// Every helper here that turns a remote path into a disk path through this function gets the same
// three checks in order: the text, the vault's ignore rules, the strict resolution. Each refusal
// is an invalid argument, not a storage error.
SyncResult<fs::path> resolve_remote_path(const fs::path& root, std::string_view path) {
  if (auto r = check_remote_path_text(path); !r) return std::unexpected(r.error());
  if (vault::should_ignore_path(path))
    return std::unexpected(
        SyncError::invalid_argument(fmt::format("remote path is ignored by the vault: {}", quoted_excerpt(path))));
  auto r = vault::resolve_vault_path_strict(root.string(), path);
  if (!r) return std::unexpected(SyncError::invalid_argument(quoted_excerpt(r.error(), 400)));
  return fs::path(*r);
}

SyncResult<std::string> read_local_file(const fs::path& root, std::string_view path) {
  auto abs = resolve_remote_path(root, path);
  if (!abs) return std::unexpected(abs.error());
  std::ifstream in(*abs, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  // Only the input stream is tested. Copying an empty file inserts no characters, which sets the
  // fail bit on `out` and not on `in`, so an empty note is read as an empty string and not as an
  // error.
  if (!in || in.bad()) {
    // The stream reports no code of its own, so errno is used, with a general I/O error where
    // errno is zero.
    std::error_code ec(errno ? errno : EIO, std::generic_category());
    return std::unexpected(io_storage("failed to read local merge file {}: {}", abs->string(), ec));
  }
  return std::move(out).str();
}

SyncResult<void> apply_remote_write(const fs::path& root, std::string_view path, std::string_view bytes,
                                    const Ledger& ledger, const std::shared_ptr<vault::SearchService>& search) {
  // Replaces what is at the path without comparing its bytes. Where a local save could be there,
  // use write_over_local, which does compare.
  return write_at(root, path, bytes, vault::WriteMode::Replace, ledger, search);
}

SyncResult<void> apply_remote_delete(const fs::path& root, std::string_view path, const Ledger& ledger,
                                     const std::shared_ptr<vault::SearchService>& search) {
  auto abs = resolve_remote_path(root, path);
  if (!abs) return std::unexpected(abs.error());
  struct stat st {};
  const bool exists = ::lstat(abs->c_str(), &st) == 0;
  // A folder at the path is not the note: the note is gone already and the folder stays.
  const bool folder = exists && S_ISDIR(st.st_mode);
  // An entry is made only when there is something to unlink, since a missing file or a folder left
  // alone causes no delete on disk.
  const uint64_t id = exists && !folder ? announce(ledger, MutationKind::Delete, path) : 0;
  auto outcome = [&]() -> SyncResult<void> {
    if (folder) return {};
    // A file that vanished after the lstat is already in the wanted state, so ENOENT counts as
    // success.
    if (::unlink(abs->c_str()) != 0 && errno != ENOENT)
      return std::unexpected(io_storage("failed to apply remote delete {}: {}", abs->string(),
                                        std::error_code(errno, std::generic_category())));
    return {};
  }();
  if (auto done = finish_remote_mutation(ledger, id, std::move(outcome)); !done) return done;
  // Told even when nothing was unlinked, because in each of these cases no note remains at the
  // path.
  if (search) {
    if (auto n = search->notify_removed(std::string(path), false, kRemoteApplySource); !n)
      return std::unexpected(SyncError::storage(n.error()));
  }
  return {};
}

// Derives the id from the row's own fields, so equal fields give an equal id.
std::string conflict_id_for(std::string_view path, std::string_view conflict_path,
                            const std::optional<std::string>& base_commit_id, std::string_view remote_commit_id,
                            int64_t created_at_ms) {
  // The zero bytes keep the fields apart: "a" with "bc" and "ab" with "c" would otherwise hash
  // alike. A missing base and an empty one do give the same input.
  std::string bytes;
  bytes.append(path).push_back('\0');
  bytes.append(conflict_path).push_back('\0');
  if (base_commit_id) bytes.append(*base_commit_id);
  bytes.push_back('\0');
  bytes.append(remote_commit_id).push_back('\0');
  bytes += std::to_string(created_at_ms);
  // The first 32 characters of the hash are kept after the prefix.
  return "conflict_" + blake3_hex(bytes).substr(0, 32);
}

namespace {

// write_conflict_copy; without a remote commit (a held copy's), the row names none.
SyncResult<std::string> write_conflict_row(const PullRemoteChangesInput& input, std::string_view path,
                                           std::string_view content, const std::optional<std::string>& base_commit_id,
                                           const std::optional<std::string>& remote_commit_id) {
  std::string copy;
  // The name is free when chosen; a file appearing there meanwhile moves on to the next one.
  for (int attempt = 0;; ++attempt) {
    auto name = conflict_copy_relative_path(path, input.now_ms, input.root);
    if (!name) return std::unexpected(name.error());
    std::error_code ec;
    // The copy is written before the row, so a row is not stored for a copy that failed. If
    // storing the row fails, the copy stays in the vault.
    auto w = write_at(input.root, *name, content, vault::WriteMode::CreateNew, input.ledger, input.search, &ec);
    if (w) {
      copy = std::move(*name);
      break;
    }
    // Only a taken name is tried again. Attempts run from 0 to 64, so the 65th taken name ends the
    // search with the write's error.
    if (ec != std::errc::file_exists || attempt >= 64) return std::unexpected(w.error());
  }
  // For a missing remote commit the id is made from an empty text, while the row's own field stays
  // unset.
  SyncConflictRecord row{
      .conflict_id = conflict_id_for(path, copy, base_commit_id, remote_commit_id.value_or(""), input.now_ms),
      .path = std::string(path),
      .conflict_path = copy,
      .base_commit_id = base_commit_id,
      .local_commit_id = std::nullopt,
      .remote_commit_id = remote_commit_id,
      .status = "open",
      .created_at_ms = input.now_ms};
  if (auto r = upsert_conflict(input.db, row); !r) return std::unexpected(r.error());
  return copy;
}

// The note a held file's name was made for: ".{name}.tavo-held-{16 hex}.tmp" gives {name}.
std::optional<std::string_view> held_note_name(std::string_view name) {
  // The tail is 11 + 16 + 4 = 31 characters long. For ".a.md.tavo-held-0123456789abcdef.tmp", 36
  // characters, it starts at index 5, and what lies between the first dot and the tail is "a.md".
  constexpr std::string_view kInfix = ".tavo-held-", kSuffix = ".tmp";
  constexpr size_t kHex = 16, kTail = kInfix.size() + kHex + kSuffix.size();
  // More than 32 characters are required, which leaves at least one for the note's name and keeps
  // the subtraction below from wrapping around.
  if (name.size() <= 1 + kTail || name.front() != '.' || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view tail = name.substr(name.size() - kTail);
  if (!tail.starts_with(kInfix)) return std::nullopt;
  for (char c : tail.substr(kInfix.size(), kHex))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return name.substr(1, name.size() - 1 - kTail);
}

void find_held_in(const std::string& root, const std::string& rel, std::vector<HeldCopy>& out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;  // a folder that cannot be listed holds none to look at
  // Subfolders are collected and visited after closedir, so one directory handle is open at a time
  // however deep the vault is.
  std::vector<std::string> folders;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    const std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
    unsigned char type = e->d_type;
    // Some file systems do not fill in the entry type, so lstat supplies it. What is neither a
    // folder nor a regular file is given the link type, which both branches below skip, so links
    // are not followed out of the vault or in a circle.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((root + "/" + child).c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    // The ignore rule is asked about folders only; a held file is recognized by its name alone.
    if (type == DT_REG) {
      if (auto note = held_note_name(name); note && !note->empty()) {
        const std::string note_rel = rel.empty() ? std::string(*note) : rel + "/" + std::string(*note);
        out.push_back({child, note_rel});
      }
    } else if (type == DT_DIR && !vault::is_ignored_name(name)) {
      folders.push_back(child);
    }
  }
  ::closedir(d);
  for (const auto& f : folders) find_held_in(root, f, out);
}

}  // namespace

SyncResult<std::string> write_conflict_copy(const PullRemoteChangesInput& input, std::string_view path,
                                            std::string_view content, const std::optional<std::string>& base_commit_id,
                                            std::string_view remote_commit_id) {
  return write_conflict_row(input, path, content, base_commit_id, std::string(remote_commit_id));
}

// Changes nothing on disk. Paths in the answer are relative to the root, and the files of a folder
// come before those of its subfolders.
std::vector<HeldCopy> find_held_copies(const fs::path& root) {
  std::vector<HeldCopy> out;
  find_held_in(root.string(), "", out);
  return out;
}

// Removes a held file once its bytes are found elsewhere: in the note on disk, as the hash
// recorded for the note, or in the local head's tree. One found in none of them is answered
// untouched, or with keep_rest turned into a conflict copy, whose path is added to `copies` when
// given.
SyncResult<std::vector<HeldCopy>> settle_held_copies(const PullRemoteChangesInput& input, std::vector<HeldCopy> held,
                                                     const std::optional<std::string>& local_head, bool keep_rest,
                                                     std::vector<std::string>* copies) {
  std::vector<HeldCopy> left;
  if (held.empty()) return left;
  TAVO_TRY(auto known, known_files(input.db));
  std::optional<std::vector<SyncTreeEntryRecord>> tree;  // of the local head, read when first needed
  for (auto& h : held) {
    const fs::path at = input.root / h.path;
    auto bytes = read_file(at);
    if (!bytes) continue;  // gone meanwhile, or unreadable: left as it is
    const std::string hash = blake3_hex(*bytes);
    bool kept_elsewhere = false;
    struct stat st {};
    // The cheapest proof comes first: the note itself holds the same bytes. A note that cannot be
    // read proves nothing, and the later checks decide.
    if (::lstat((input.root / h.note).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto note = read_file(input.root / h.note);
      kept_elsewhere = note && *note == *bytes;
    }
    if (const KnownFile* row = known->find(h.note); !kept_elsewhere && row) kept_elsewhere = row->plaintext_hash == hash;
    // Without a local head there is no tree to look in. The tree is compared by normalized path,
    // so a different letter case in the held name still finds its entry.
    if (!kept_elsewhere && local_head && !local_head->empty()) {
      auto normalized = normalize_vault_relative_path(h.note);
      if (normalized) {
        if (!tree) {
          TAVO_TRY(tree, list_tree_entries(input.db, *local_head));
        }
        for (const auto& e : *tree)
          if (e.normalized_path == *normalized) kept_elsewhere = e.plaintext_hash == hash;
      }
    }
    // Handed back with the file still on disk, so a later call with keep_rest can settle it.
    if (!kept_elsewhere && !keep_rest) {
      left.push_back(std::move(h));
      continue;
    }
    // The copy comes before the unlink, so if it fails the held file still has the bytes.
    if (!kept_elsewhere) {
      // Bytes found nowhere else, a save perhaps: they stay in the vault as a conflict copy.
      TAVO_TRY(auto copy, write_conflict_row(input, h.note, *bytes, std::nullopt, std::nullopt));
      if (copies) copies->push_back(std::move(copy));
    }
    ::unlink(at.c_str());
  }
  return left;
}

// Brings one remote file into the vault and answers true only when the path ends up with exactly
// the remote text. A merged text that differs from it, or a conflict copy, answers false.
// Unchanged files are overwritten, edited ones merged against the base, and where no merge is
// possible the local state stays and the remote text goes beside it. `applied` is filled only when
// no error is returned.
SyncResult<bool> merge_remote_upsert(const SyncPullPipeline& pipeline, const PullRemoteChangesInput& input,
                                     const RemoteChange& change, std::string_view remote_plaintext,
                                     std::string_view remote_commit_id, const std::optional<SyncTreeEntryRecord>& base,
                                     const std::optional<SyncFileRecord>& dirty,
                                     const std::optional<SyncFileRecord>& scanned, AppliedFile* applied) {
  if (input.before_remote_change) input.before_remote_change(change.path);
  auto local = observe_local(input.root, change, dirty, scanned);
  if (!local) return std::unexpected(local.error());
  AppliedFile out;
  // Moves `out` away, so it must be the last step of whichever route was taken.
  auto done = [&](bool synced) -> SyncResult<bool> {
    if (applied) *applied = std::move(out);
    return synced;
  };
  // The file is left as it was (or stays deleted).
  auto kept = [&] {
    // For a file that stays deleted the hash is left unset, which marks that nothing is at the
    // path.
    out.path = local->path;
    if (local->exists) out.hash = blake3_hex(local->bytes);
  };
  using S = Observed::State;
  std::optional<std::string> base_commit;
  if (base) base_commit = base->commit_id;
  // The copy holds the remote text, while the local text keeps the note's own path. The base is a
  // parameter because a conflict without a base must not name one.
  auto copy = [&](const std::optional<std::string>& row_base) -> SyncResult<bool> {
    auto c = write_conflict_copy(input, change.path, remote_plaintext, row_base, remote_commit_id);
    if (!c) return std::unexpected(c.error());
    kept();
    out.copies.emplace_back(std::move(*c), blake3_hex(remote_plaintext));
    return done(false);
  };
  // Writes the remote or merged text; a save found in the file's place stays, beside a copy
  // of the remote text.
  auto write = [&](std::string_view bytes) -> SyncResult<bool> {
    auto w = write_over_local(input, change, *local, bytes);
    if (!w) return std::unexpected(w.error());
    out.rechecked = w->rechecked;
    // The observation is replaced by the save just found, so that kept() reports the bytes on disk
    // now and not those the decision was made on.
    if (w->kept) {
      local->exists = true;
      local->path = change.path;
      local->bytes = std::move(*w->kept);
      return copy(base_commit);
    }
    out.path = change.path;
    out.hash = blake3_hex(bytes);
    // A merge may come out equal to the remote text, and that counts as synced too.
    return done(bytes == remote_plaintext);
  };
  switch (local->state) {
    case S::Clean:
      return write(remote_plaintext);
    // A local delete is not undone by a remote edit: the path stays empty and the edited text is
    // kept as a copy.
    case S::Deleted:
      return copy(base_commit);
    case S::Edited:
      break;
  }
  // Equal texts lose nothing: the file is in the commit's state already.
  if (local->bytes == remote_plaintext) return write(remote_plaintext);
  // With no base there is no common text to merge from, so both sides are kept.
  if (!base) return copy(std::nullopt);
  auto base_bytes = base_text(pipeline, input, *base);
  if (!base_bytes) return std::unexpected(base_bytes.error());
  // The base text could not be read, but its commit is still known and goes into the row.
  if (!*base_bytes) return copy(base_commit);
  // A merge that cannot run (texts that are not UTF-8) keeps both sides as a conflict does.
  auto merged = merge_markdown(**base_bytes, local->bytes, remote_plaintext);
  if (!merged || !*merged) return copy(base_commit);
  return write(**merged);
}

// Removes the note in any case and answers true unless an error occurs; local text that the remote
// side has not seen survives as a conflict copy. An edited file and a save landing during the
// delete can each give a copy, so there may be two.
SyncResult<bool> merge_remote_delete(const PullRemoteChangesInput& input, const RemoteChange& change,
                                     std::string_view remote_commit_id, const std::optional<SyncFileRecord>& dirty,
                                     const std::optional<SyncFileRecord>& scanned, AppliedFile* applied) {
  if (input.before_remote_change) input.before_remote_change(change.path);
  auto local = observe_local(input.root, change, dirty, scanned);
  if (!local) return std::unexpected(local.error());
  AppliedFile out;
  // Here the copy holds local bytes, the reverse of the upsert, where it holds the remote text.
  // The row names no base.
  auto keep_copy = [&](std::string_view bytes) -> SyncResult<void> {
    auto c = write_conflict_copy(input, change.path, bytes, std::nullopt, remote_commit_id);
    if (!c) return std::unexpected(c.error());
    out.copies.emplace_back(std::move(*c), blake3_hex(bytes));
    return {};
  };
  // The edit is copied before anything is removed, so a failed copy ends the call with the note
  // still in place.
  if (local->state == Observed::State::Edited) {
    if (auto c = keep_copy(local->bytes); !c) return std::unexpected(c.error());
  }
  // The path as found on disk is used, since its letter case can differ from the change's.
  const std::string& target = local->exists ? local->path : change.path;
  if (input.before_remote_write) input.before_remote_write(target);
  // Left empty when no file was observed, so delete_unless_saved treats a file that appears
  // meanwhile as a save. The view points into `local`, which has to outlive the call.
  std::optional<std::string_view> decided;
  if (local->exists) decided = local->bytes;
  auto saved = delete_unless_saved(input, target, decided);
  if (!saved) return std::unexpected(saved.error());
  if (*saved) {
    if (auto c = keep_copy(**saved); !c) return std::unexpected(c.error());
  }
  // The hash stays unset, as nothing is left at the path.
  out.path = change.path;
  if (applied) *applied = std::move(out);
  return true;
}

namespace {

// The file a conflict copy's name stands beside: "{stem}.conflict-{yyyymmdd}-{hhmmss}[-{n}][.{ext}]"
// gives "{stem}[.{ext}]" in the same folder; none for any other name.
std::optional<std::string> conflict_copy_source(std::string_view path) {
  // For "notes/a.conflict-12345678-123456-2.md" the folder is "notes/", the stem "a" and the
  // remainder after the digits ".md", which gives "notes/a.md". The digits are checked for form
  // only, not as a real date or time.
  const size_t slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view name = path.substr(folder.size());
  const std::string_view marker = ".conflict-";
  // The last marker is taken, so a copy of a copy leads back to the first copy and not to the
  // original note. A marker at the very start leaves no stem and is refused.
  const size_t at = name.rfind(marker);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = name.substr(at + marker.size());
  // Takes n digits off the front of `rest`, or answers false and leaves it as it was.
  auto digits = [&](size_t n) {
    if (rest.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (rest[i] < '0' || rest[i] > '9') return false;
    rest.remove_prefix(n);
    return true;
  };
  if (!digits(8) || rest.empty() || rest.front() != '-') return std::nullopt;
  rest.remove_prefix(1);
  if (!digits(6)) return std::nullopt;
  if (!rest.empty() && rest.front() == '-') {
    rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // A dash after the time must be followed by a number: "-2" passes, a bare "-" does not.
    if (n == 0) return std::nullopt;
    rest.remove_prefix(n);
  }
  // What remains must be nothing or a single extension: ".md" passes, ".tar.gz" and "x.md" do not.
  if (!rest.empty() && (rest.front() != '.' || rest.find('.', 1) != std::string_view::npos)) return std::nullopt;
  return std::string(folder) + std::string(name.substr(0, at)) + std::string(rest);
}

// Answers whether the commit is stored here with the direction 'local'. An unknown commit is a
// plain false, not an error.
SyncResult<bool> published_here(SyncDb& db, const std::string& commit_id) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.handle(), "SELECT 1 FROM sync_commits WHERE commit_id = ?1 AND direction = 'local'", -1,
                         &stmt, nullptr) != SQLITE_OK)
    return std::unexpected(SyncError::storage(fmt::format("failed to read sync commits: {}", sqlite3_errmsg(db.handle()))));
  sqlite3_bind_text(stmt, 1, commit_id.data(), static_cast<int>(commit_id.size()), SQLITE_TRANSIENT);
  // The code is saved so that the statement can be finalized before either return.
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    return std::unexpected(SyncError::storage(fmt::format("failed to read sync commits: {}", sqlite3_errmsg(db.handle()))));
  return rc == SQLITE_ROW;
}

}  // namespace

// Finds files in a commit that preserve this tree's text of a note the same commit changes. If the
// tree has a.md with hash H1, and the commit sets a.md to H2 and adds a conflict-named copy of it
// with H1, that copy is answered with the commit a.md came from. `tree` must be the state before
// the commit is applied, or the old hash is lost.
std::vector<ArrivingConflictCopy> arriving_conflict_copies(const WorkingTree& tree, const DecryptedCommit& commit) {
  std::vector<ArrivingConflictCopy> out;
  for (const auto& op : commit.body.changes) {
    const auto* copy = std::get_if<CommitBodyUpsert>(&op);
    // A file id the tree already knows is an update of an existing copy, not a new arrival.
    if (!copy || tree.contains(copy->file_id)) continue;
    auto source = conflict_copy_source(copy->path);
    if (!source) continue;
    auto normalized = normalize_vault_relative_path(*source);
    if (!normalized) continue;
    // The file the copy stands beside, changed by the same commit to something else.
    for (const auto& other : commit.body.changes) {
      // The hash stays empty for a delete, so a note removed by the commit passes the "changed to
      // something else" test below.
      const auto [file_id, normalized_path, new_hash] = std::visit(
          [](const auto& o) {
            std::optional<std::string_view> hash;
            if constexpr (std::is_same_v<std::decay_t<decltype(o)>, CommitBodyUpsert>) hash = o.plaintext_hash;
            return std::tuple<std::string_view, std::string_view, std::optional<std::string_view>>(o.file_id,
                                                                                                   o.normalized_path, hash);
          },
          other);
      // Normalized paths are compared, so a difference in letter case does not hide the note. The
      // first change at that path decides, as each way out below leaves the loop.
      if (normalized_path != *normalized) continue;
      auto base = tree.find(std::string(file_id));
      // The copy must hold exactly the text the tree had for the note; otherwise it preserves some
      // other version.
      if (base == tree.end() || base->second.plaintext_hash != copy->plaintext_hash) break;
      // The commit leaves the note with the same text, so nothing was displaced.
      if (new_hash && *new_hash == copy->plaintext_hash) break;
      out.push_back({*source, copy->path, base->second.commit_id});
      break;
    }
  }
  return out;
}

SyncResult<void> record_arriving_conflict_copies(const PullRemoteChangesInput& input,
                                                 const std::vector<ArrivingConflictCopy>& copies,
                                                 std::string_view remote_commit_id) {
  for (const auto& c : copies) {
    // Only a text this device published counts as its edit.
    TAVO_TRY(auto ours, published_here(input.db, c.base_commit_id));
    if (!ours) continue;
    // The published commit stands as both base and local side, since the copy holds the text of
    // that commit. An error ends the loop, and rows stored before it are not taken back here.
    SyncConflictRecord row{.conflict_id = conflict_id_for(c.path, c.conflict_path, c.base_commit_id, remote_commit_id,
                                                          input.now_ms),
                           .path = c.path,
                           .conflict_path = c.conflict_path,
                           .base_commit_id = c.base_commit_id,
                           .local_commit_id = c.base_commit_id,
                           .remote_commit_id = std::string(remote_commit_id),
                           .status = "open",
                           .created_at_ms = input.now_ms};
    if (auto r = upsert_conflict(input.db, row); !r) return r;
  }
  return {};
}

}  // namespace tavo::sync

/*
 * Keeps the search index of at most one open vault running and turns vault switches, config
 * changes and file notices into jobs for its writer thread. A switch resolves the database path,
 * opens the database, starts a writer and installs a Runtime; later notices send index, remove or
 * rename jobs to that writer, or queue a full rebuild when incremental updates are off. With no
 * runtime installed, notices succeed without doing anything. The manager mutex is taken before any
 * mutex inside the shared runtime state, and it is not recursive, so a method must release it
 * before calling another one that locks it.
 */
#include "search/mod.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>

#include "common/os_error.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "search/db.hpp"
#include "vault/checksum.hpp"
#include "vault/paths.hpp"

namespace tavo::search {

namespace fs = std::filesystem;

// Replaced as a whole on a vault switch, so the reader pool and the graph text cache always belong
// to the database at db_path.
struct Runtime {
  writer::WriterSender sender;
  std::string root;
  fs::path db_path;
  RuntimeShared shared;
  std::shared_ptr<db::ReaderPool> readers;
  std::shared_ptr<GraphTextCache> graph_text;
};

// mu guards runtime and config. An empty runtime means no vault is open, while config outlives
// each runtime and seeds the next one.
struct SearchState::Manager {
  mutable std::mutex mu;
  std::optional<Runtime> runtime;
  IndexerConfig config;
  DataRootFn data_root;
};

namespace {

// Resolves symlinks and dot segments, so the path must exist; phrase becomes the start of the
// error text.
std::expected<std::string, std::string> canonicalize(const std::string& path, std::string_view phrase) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::unexpected(std::string(phrase) + ": " + last_os_error_text());
  std::string out(real);
  ::free(real);
  return out;
}

// Notices name each file by its one canonical relative path; any other spelling would index a
// second document for the same file.
Status check_canonical(const std::string& path) {
  if (vault::is_canonical_relative_path(path)) return {};
  return std::unexpected("Path is not in canonical form: '" + path + "'");
}

// The caller holds the manager mutex. The writer is cancelled before the Runtime that holds its
// sender is dropped; an empty runtime is left alone.
void shut_down(std::optional<Runtime>& runtime) {
  if (!runtime) return;
  runtime->sender.cancel_and_shut_down();
  runtime.reset();
}

}  // namespace

// For the root /home/u/notes, vault-local storage gives /home/u/notes/.tavo/search.sqlite3.
// Otherwise the file name is a checksum of the root, so another spelling of the same folder would
// lead to a second database; pass a canonical root.
std::expected<fs::path, std::string> database_path(const std::string& canonical_root, IndexerStorageLocation location,
                                                   const DataRootFn& data_root) {
  if (location == IndexerStorageLocation::VaultLocal) return fs::path(canonical_root) / ".tavo" / "search.sqlite3";
  auto base = data_root ? data_root() : std::nullopt;
  if (!base) return std::unexpected(std::string("Cannot resolve home directory"));
  return *base / "search" / (vault::checksum::compute_checksum(lossy_utf8(canonical_root)) + ".sqlite3");
}

SearchState::SearchState(DataRootFn data_root) : m_(std::make_shared<Manager>()) {
  m_->data_root = std::move(data_root);
}

SearchState::~SearchState() = default;

// Each step that returns an error comes before the swap, so a failed switch leaves the previous
// runtime in place. Call it without holding the manager mutex.
Status SearchState::switch_vault_internal(const std::string& root, bool from_open) {
  auto canonical = canonicalize(root, "Failed to canonicalize vault root");
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  IndexerConfig config;
  DataRootFn data_root;
  {
    std::lock_guard lk(m_->mu);
    config = m_->config;
    data_root = m_->data_root;
  }
  auto hashed = canonicalize(*canonical, "Failed to canonicalize vault path for hashing");
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  auto db_path = database_path(*hashed, config.storage_location, data_root);
  if (!db_path) return std::unexpected(std::move(db_path.error()));
  std::error_code ec;
  fs::create_directories(db_path->parent_path(), ec);
  if (ec) return std::unexpected("Failed to create search directory: " + os_error_text(ec));
  bool reset = false;
  {
    auto opened = db::open_connection_with_outcome(*db_path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    reset = opened->reset;
  }

  RuntimeShared shared = RuntimeShared::create(config);
  writer::WriterSender sender = writer::start_writer_thread(*canonical, *db_path, shared);
  {
    // Stopping the old writer and installing the new runtime under one lock means no other caller
    // sees the gap between them.
    std::lock_guard lk(m_->mu);
    shut_down(m_->runtime);
    m_->runtime = Runtime{std::move(sender), *canonical, *db_path, std::move(shared),
                          std::make_shared<db::ReaderPool>(*db_path), make_graph_text_cache(*db_path)};
  }
  // The lock is already released here because the request takes it again. A reset database is
  // rebuilt whatever the config says, and its reason wins over the vault-open one.
  if (reset) request_rebuild_with_reason(kReasonIndexVersionMismatch);
  else if (from_open && config.reindex_on_vault_open) request_rebuild_with_reason(kReasonVaultOpen);
  return {};
}

void SearchState::close_runtime() {
  std::lock_guard lk(m_->mu);
  shut_down(m_->runtime);
}

// A new storage location restarts the runtime; any other change is passed to the running one
// through the shared config, and only a new resolution policy then asks for a rebuild.
Status SearchState::set_config(const IndexerConfig& config) {
  std::unique_lock lk(m_->mu);
  const IndexerConfig old = m_->config;
  if (old == config) return {};
  const bool location = old.storage_location != config.storage_location;
  const bool policy = old.resolution_policy != config.resolution_policy;
  m_->config = config;
  if (!m_->runtime) return {};
  if (location) {
    // Copied before unlocking, because the switch destroys the Runtime that owns this string.
    const std::string root = m_->runtime->root;
    lk.unlock();
    if (auto r = switch_vault_internal(root, false); !r) return r;
    request_rebuild_with_reason(kReasonConfigStorageLocation);
    return {};
  }
  {
    std::lock_guard c(m_->runtime->shared.config->mu);
    m_->runtime->shared.config->value = config;
  }
  lk.unlock();
  if (policy) request_rebuild_with_reason(kReasonConfigResolutionPolicy);
  return {};
}

IndexerConfig SearchState::get_config() const {
  std::lock_guard lk(m_->mu);
  return m_->config;
}

IndexerStatus SearchState::get_status() const {
  std::lock_guard lk(m_->mu);
  if (!m_->runtime) return IndexerStatus{};
  return m_->runtime->shared.status->copy();
}

IndexerDebugStatus SearchState::get_debug_status() const {
  std::lock_guard lk(m_->mu);
  if (!m_->runtime) return IndexerDebugStatus{};
  IndexerDebugStatus out = m_->runtime->shared.debug->copy();
  {
    // The rebuild flags live apart from the debug record, so they are laid over the copy here.
    std::lock_guard f(m_->runtime->shared.flags->mu);
    const RebuildFlags& flags = m_->runtime->shared.flags->value;
    out.rebuild_queued = flags.queued;
    out.rebuild_running = flags.running;
    out.rebuild_rerun = flags.rerun;
  }
  out.db_path = lossy_utf8(m_->runtime->db_path.native());
  out.runtime_active = true;
  return out;
}

// Lets callers do slow database work without the manager mutex. The shared pointers keep the
// reader pool and text cache alive even if the vault is switched meanwhile.
std::optional<RuntimeSnapshot> SearchState::runtime_snapshot() const {
  std::lock_guard lk(m_->mu);
  if (!m_->runtime) return std::nullopt;
  const Runtime& r = *m_->runtime;
  return RuntimeSnapshot{r.sender, r.root, r.db_path, r.shared.config->copy().incremental_updates, r.readers,
                         r.graph_text};
}

void SearchState::note_watcher_event(const FileChangeEvent& event, std::string_view source, bool deduped) {
  std::lock_guard lk(m_->mu);
  if (!m_->runtime) return;
  std::lock_guard d(m_->runtime->shared.debug->mu);
  auto& debug = m_->runtime->shared.debug->value;
  debug.last_watcher_event_kind = std::string(to_string(event.kind));
  debug.last_watcher_event_path = event.path;
  debug.last_watcher_event_source = std::string(source);
  debug.last_watcher_event_skipped = deduped;
  debug.last_watcher_event_at = static_cast<uint64_t>(now_unix_ms());
}

Status SearchState::handle_watcher_event(const FileChangeEvent& event) {
  switch (event.kind) {
    case ChangeKind::Create:
    case ChangeKind::Modify:
      return notify_written_with_source(event.path, kSourceExternalWatch);
    case ChangeKind::Delete:
      return notify_removed_with_source(event.path, event.is_dir, kSourceExternalWatch);
    case ChangeKind::Rename:
      return notify_renamed_with_source(event.old_path.value_or(""), event.path, event.is_dir, kSourceExternalWatch);
  }
  return {};
}

// Queues an index job only when the file has no stored row or is newer than it. A file that cannot
// be read by stat is skipped without an error.
Status SearchState::reconcile_loaded_markdown(const std::string& path) {
  if (!is_markdown_path(path)) return {};
  auto snap = runtime_snapshot();
  if (!snap || !snap->incremental_updates) return {};
  if (auto r = check_canonical(path); !r) return r;
  struct stat st {};
  if (::stat(vault::join_path(snap->root, path).c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return {};
  // Whole milliseconds, to match the stored value: 1700000000 s and 123456789 ns give
  // 1700000000123.
  const int64_t file_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  auto conn = db::open_read_connection(snap->db_path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto fresh = db::load_document_freshness(*conn, path);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (!*fresh || file_ms > (*fresh)->mtime_ms) {
    if (auto r = snap->sender.send(writer::IndexFile{path, std::string(kSourceLoadStaleReconcile)}); !r)
      return std::unexpected("Failed to enqueue load reconcile job: " + r.error());
  }
  return {};
}

// The canonical check runs before the markdown filter, so a badly spelled path is an error even
// for other file types.
Status SearchState::notify_written_with_source(const std::string& path, std::string_view source) {
  std::lock_guard lk(m_->mu);
  if (!m_->runtime) return {};
  if (auto r = check_canonical(path); !r) return r;
  if (!is_markdown_path(path)) return {};
  Runtime& rt = *m_->runtime;
  if (!rt.shared.config->copy().incremental_updates) {
    writer::queue_rebuild(rt.shared, rt.sender, source);
    return {};
  }
  auto coalesce = [&rt] {
    std::lock_guard d(rt.shared.debug->mu);
    rt.shared.debug->value.coalesced_index_count += 1;
  };
  {
    std::lock_guard f(rt.shared.flags->mu);
    // A rebuild still waiting to start stands in for this write. Once it is running, the write
    // gets a job of its own.
    if (rt.shared.flags->value.queued && !rt.shared.flags->value.running) {
      coalesce();
      return {};
    }
  }
  {
    std::lock_guard p(rt.shared.pending->mu);
    // Two quick saves of a.md send one job: the second insert finds the path still pending and
    // only raises the counter.
    if (!rt.shared.pending->value.insert(path).second) {
      coalesce();
      return {};
    }
  }
  if (auto r = rt.sender.send(writer::IndexFile{path, std::string(source)}); !r) {
    std::lock_guard p(rt.shared.pending->mu);
    // Without this, the path would stay pending and later writes would be dropped as duplicates.
    rt.shared.pending->value.erase(path);
    return std::unexpected("Failed to enqueue index job: " + r.error());
  }
  return {};
}

// There is no markdown filter here, since a removed folder has no such extension.
Status SearchState::notify_removed_with_source(const std::string& path, bool is_dir, std::string_view source) {
  std::lock_guard lk(m_->mu);
  if (!m_->runtime) return {};
  if (auto r = check_canonical(path); !r) return r;
  Runtime& rt = *m_->runtime;
  if (!rt.shared.config->copy().incremental_updates) {
    writer::queue_rebuild(rt.shared, rt.sender, source);
    return {};
  }
  {
    std::lock_guard p(rt.shared.pending->mu);
    // After write, remove, write, the last write must queue its own job behind the removal instead
    // of being merged into the first.
    rt.shared.pending->value.erase(path);
  }
  if (auto r = rt.sender.send(writer::RemoveFile{path, is_dir, std::string(source)}); !r)
    return std::unexpected("Failed to enqueue remove job: " + r.error());
  return {};
}

Status SearchState::notify_renamed_with_source(const std::string& from, const std::string& to, bool is_dir,
                                               std::string_view source) {
  std::lock_guard lk(m_->mu);
  if (!m_->runtime) return {};
  if (auto r = check_canonical(from); !r) return r;
  if (auto r = check_canonical(to); !r) return r;
  Runtime& rt = *m_->runtime;
  if (!rt.shared.config->copy().incremental_updates) {
    writer::queue_rebuild(rt.shared, rt.sender, source);
    return {};
  }
  // Both names are released, so a write to either one after the rename is queued behind it.
  for (const std::string* p : {&from, &to}) {
    std::lock_guard g(rt.shared.pending->mu);
    rt.shared.pending->value.erase(*p);
  }
  if (auto r = rt.sender.send(writer::RenameFile{from, to, is_dir, std::string(source)}); !r)
    return std::unexpected("Failed to enqueue rename job: " + r.error());
  return {};
}

// Takes the manager mutex, which is why the notify methods, already holding it, call queue_rebuild
// directly. With no vault open the request is dropped, not remembered.
void SearchState::request_rebuild_with_reason(std::string_view reason) {
  std::lock_guard lk(m_->mu);
  if (!m_->runtime) return;
  writer::queue_rebuild(m_->runtime->shared, m_->runtime->sender, reason);
}

}  // namespace tavo::search

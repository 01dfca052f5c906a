// Catching up with a workspace's history through the commands, against the loopback stand-in:
// device A publishes commits of one changed note each in a vault of 1,000 notes, and device B,
// behind by 10, then 1,000, then 2,000 commits, catches up in one run each. The run of 1,000
// commits is printed beside the bare transfers of the same objects (their download addresses
// asked in batches, the GETs over as many connections as the run's downloads), with the requests
// it made per 100 commits. After each run, B's sync database on disk is printed beside what the
// current tree alone needs (the files' rows and one whole tree in a fresh database). Set
// TAVO_BENCH_CATCHUP_SCALE to a fraction to run fewer commits.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench_fixture.hpp"
#include "sync/store/db.hpp"
#include "sync/engine/push.hpp"
#include "sync/run/service.hpp"
#include "sync/engine/transfer.hpp"

namespace fs = std::filesystem;
using namespace tavo;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

struct Requests {
  size_t calls = 0, batches = 0, gets = 0, total = 0;
};

Requests count(const json& log) {
  Requests r;
  for (const auto& e : log) {
    const std::string path = e.value("path", "");
    ++r.total;
    if (path.starts_with("/__objects/")) {
      r.gets += e.value("method", "") == "GET";
    } else if (path.starts_with("/tavo.")) {
      ++r.calls;
      r.batches += path.ends_with("/CreateObjectDownloadBatch");
    }
  }
  return r;
}

// The database file and its log once the run's housekeeping (after its answer) has settled: its
// log truncated, or no change for 5 s (at most 2 minutes).
std::pair<uint64_t, uint64_t> settled_db_size(const fs::path& db) {
  const fs::path wal = db.string() + "-wal";
  uint64_t last = UINT64_MAX;
  int still = 0;
  for (int i = 0; i < 1200 && still < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t now = size_or_zero(db) + size_or_zero(wal);
    if (i >= 15 && size_or_zero(wal) == 0) break;
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return {size_or_zero(db), size_or_zero(wal)};
}

// A fresh database holding only what the current tree needs: the vault's row, the files' rows
// and the local head's tree written whole.
uint64_t current_tree_needs(const fs::path& db_path, const fs::path& scratch) {
  auto src = sync::open_sync_db(db_path);
  if (!src) throw std::runtime_error("open failed: " + src.error().message());
  std::string head;
  {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(src->handle(), "SELECT local_head_commit_id FROM sync_vaults", -1, &s, nullptr);
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
      head = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  auto entries = sync::list_tree_entries(*src, head);
  if (!entries) throw std::runtime_error("tree failed: " + entries.error().message());
  fs::remove(scratch);
  {
    auto dst = sync::open_sync_db(scratch);
    if (!dst) throw std::runtime_error("open failed: " + dst.error().message());
    const std::string attach = fmt::format(
        "ATTACH '{}' AS src; INSERT INTO sync_vaults SELECT * FROM src.sync_vaults; "
        "INSERT INTO sync_files SELECT * FROM src.sync_files; DETACH src;",
        db_path.string());
    if (sqlite3_exec(dst->handle(), attach.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("copy failed: ") + sqlite3_errmsg(dst->handle()));
    if (!head.empty()) {
      if (auto r = sync::persist_tree_cache(*dst, head, sync::tree_id_for_entries(*entries),
                                            sync::tree_entries_json(*entries), "remote", 1, *entries);
          !r)
        throw std::runtime_error("tree write failed: " + r.error().message());
    }
    sqlite3_exec(dst->handle(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  }
  const uint64_t n = size_or_zero(scratch) + size_or_zero(scratch.string() + "-wal");
  fs::remove(scratch);
  fs::remove(scratch.string() + "-wal");
  fs::remove(scratch.string() + "-shm");
  return n;
}

// The bare transfers of `ids`: their addresses asked `per_batch` at a time, then every GET over
// `connections` threads sharing one client's connections. Answers seconds.
double bare_transfers(const std::string& token, const std::string& ws, const std::string& device,
                      const std::vector<std::string>& ids, size_t per_batch, size_t connections) {
  auto client = std::make_shared<sync::client::ConnectSyncClient>("Bearer " + token);
  sync::PresignedObjectTransferHttp http;
  return seconds_of([&] {
    std::vector<sync::client::ObjectDownloadTargetDescriptor> targets;
    for (size_t i = 0; i < ids.size(); i += per_batch) {
      std::vector<std::string> part(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                    ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + per_batch)));
      auto got = client->create_object_download_batch(ws, device, part);
      if (!got) throw std::runtime_error("bare batch failed: " + got.error().message());
      targets.insert(targets.end(), got->begin(), got->end());
    }
    std::mutex mu;
    size_t next = 0;
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < connections; ++t)
      threads.emplace_back([&] {
        for (;;) {
          size_t i;
          {
            std::lock_guard lk(mu);
            if (next == targets.size()) return;
            i = next++;
          }
          if (!http.get({targets[i].get_url, targets[i].headers, static_cast<uint64_t>(targets[i].size_bytes)}))
            throw std::runtime_error("bare GET failed");
        }
      });
  });
}

}  // namespace

int main() {
  const char* scale_text = std::getenv("TAVO_BENCH_CATCHUP_SCALE");
  const double scale = scale_text ? std::atof(scale_text) : 1.0;
  auto scaled = [&](int n) { return std::max(1, static_cast<int>(n * scale)); };
  constexpr int kNotes = 1000;
  sync::bench::CommandsFixture fx("catchup");
  if (!fx.ready()) return 1;
  try {
    sync::bench::CommandDevice a(fx, "a"), b(fx, "b");
    for (int i = 0; i < kNotes; ++i) {
      const fs::path p = a.vault / fmt::format("dir{:02}/note{:04}.md", i % 20, i);
      fs::create_directories(p.parent_path());
      std::ofstream(p) << fmt::format("# Note {}\n\nSome text of note {} with a few words.\n", i, i);
    }
    const std::string workspace = sync::bench::share_workspace({&a, &b});
    a.call("sync_run_once");
    b.call("sync_run_once");
    auto b_db = sync::sync_db_path_for_vault(b.vault_id);
    if (!b_db) throw std::runtime_error("no database path");
    std::string b_device;
    {
      auto db = sync::open_sync_db(*b_db);
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db->handle(), "SELECT device_id FROM sync_vaults", -1, &s, nullptr);
      if (sqlite3_step(s) == SQLITE_ROW) b_device = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      sqlite3_finalize(s);
    }

    int made = 1;  // commits in the workspace
    int edits = 0;
    auto publish = [&](int n) {
      for (int i = 0; i < n; ++i) {
        const int note = (edits * 7919) % kNotes;
        std::ofstream(a.vault / fmt::format("dir{:02}/note{:04}.md", note % 20, note))
            << fmt::format("# Note {}\n\nEdit {} of note {}.\n", note, ++edits, note);
        a.call("sync_run_once");
        if (i % 100 == 99) fx.standin.clear_log();
      }
      made += n;
    };
    auto catch_up = [&](int behind, bool anchor) {
      fx.standin.clear_log();
      const double s = seconds_of([&] { b.call("sync_run_once"); });
      const Requests r = count(fx.standin.log());
      fmt::print("sync_catch_up_{}_commits: {:.2f} s ({} requests: {} service calls of which {} download batches, {} "
                 "object GETs; {:.0f} requests per 100 commits)\n",
                 behind, s, r.total, r.calls, r.batches, r.gets, 100.0 * static_cast<double>(r.total) / behind);
      if (anchor) {
        sync::client::ConnectSyncClient lister("Bearer " + b.token);
        std::vector<sync::client::SyncCommitHeader> all;
        int64_t cursor = 0;
        for (;;) {
          auto page = lister.list_commits(workspace, cursor, 100);
          if (!page) throw std::runtime_error("listing failed");
          all.insert(all.end(), page->commits.begin(), page->commits.end());
          if (!page->has_more) break;
          cursor = page->next_after_server_seq;
        }
        std::vector<std::string> ids;
        for (size_t i = all.size() - static_cast<size_t>(behind); i < all.size(); ++i) {
          ids.push_back(all[i].body_object_id);
          ids.insert(ids.end(), all[i].referenced_object_ids.begin(), all[i].referenced_object_ids.end());
        }
        const size_t connections = sync::ObjectTransferConfig{}.max_download_concurrency;
        std::vector<double> runs;
        for (int k = 0; k < 3; ++k) runs.push_back(bare_transfers(b.token, workspace, b_device, ids, 200, connections));
        std::sort(runs.begin(), runs.end());
        const double bare = runs[1];
        fmt::print("sync_catch_up_bare_transfers_{}_commits: {:.2f} s ({} objects over {} connections, their "
                   "addresses in batches of 200; median of 3)\n",
                   behind, bare, ids.size(), connections);
        fmt::print("sync_catch_up_{}_commits_vs_bare: {:.2f}x the bare transfers (goal <= 2x)\n", behind, s / bare);
      }
      const auto [db, wal] = settled_db_size(*b_db);
      const uint64_t needs = current_tree_needs(*b_db, fs::path(fx.home) / "needs.sqlite");
      fmt::print("sync_db_after_{}_commits: {:.1f} MiB on disk (database {:.1f} MiB, log {:.1f} MiB; the current "
                 "tree alone needs {:.1f} MiB: {:.1f}x, goal a small multiple)\n",
                 made, mib(db + wal), mib(db), mib(wal), mib(needs), static_cast<double>(db + wal) / needs);
    };
    const int first = scaled(10), second = scaled(1000), third = scaled(2000);
    publish(first);
    catch_up(first, false);
    publish(second);
    catch_up(second, true);
    publish(third);
    catch_up(third, false);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  return 0;
}

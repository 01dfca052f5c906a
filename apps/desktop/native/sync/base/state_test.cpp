/*
 * Exercises the sync runtime state and the JSON forms of its records through their public calls.
 * Most state tests restore a vault first, because nearly every operation on a fresh state is
 * refused, and then drive runs, phases, transfer events and errors in sequence. Steps inside a
 * test build on each other: the same state object carries its current run, error text and counters
 * from one expectation to the next, so moving a line can change later results. Whole statuses are
 * compared as serialised text, which catches a change in any emitted field. The record tests at
 * the end cover writing and strict reading without any state object.
 */
#include "sync/base/state.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

namespace tavo::sync {
namespace {

// Fills the required texts and leaves every optional unset. The remember flag is set to false,
// against the default of true, so a status that shows false must have taken it from here.
SyncVaultConfig config(std::string root = "/home/u/Notes") {
  SyncVaultConfig c;
  c.vault_id = "vault-1";
  c.root_path = std::move(root);
  c.remote_workspace_id = "ws-1";
  c.device_id = "dev-1";
  c.remember_workspace_key = false;
  return c;
}

// A configured state, enabled or not.
std::unique_ptr<SyncState> configured_state(bool enabled) {
  // The small start time makes later clock stamps easy to tell from the initial one.
  auto st = std::make_unique<SyncState>(1);
  EXPECT_TRUE(st->restore_vault_with_status(config(), enabled, std::nullopt));
  return st;
}

// Comparing the text pins key order and left-out keys as well as values.
std::string dump(const SyncRuntimeStatus& s) {
  Json j;
  to_json(j, s);
  return j.dump();
}

using Ev = TransferProgressEvent;
constexpr auto kUp = TransferDirection::Upload;
constexpr auto kDown = TransferDirection::Download;

TEST(SyncState, StartStatusIsNotConfigured) {
  SyncState st(1234);
  EXPECT_FALSE(st.is_sync_running());
  EXPECT_EQ(st.next_run_id(), 1u);
  // Unset optionals have no key at all rather than null, and the same goes for a false
  // pendingUnknown and an empty list of unsynced files.
  EXPECT_EQ(dump(st.status()), R"({"configured":false,"enabled":false,"phase":"notConfigured",)"
                               R"("rememberWorkspaceKey":true,"pendingUploads":0,"pendingDownloads":0,)"
                               R"("transfer":{"active":false,"direction":"idle","retrying":false,)"
                               R"("uploadTotalObjects":0,"uploadCompletedObjects":0,"uploadFailedObjects":0,)"
                               R"("downloadTotalObjects":0,"downloadCompletedObjects":0,"downloadFailedObjects":0},)"
                               R"("conflictCount":0,"updatedAtMs":1234})");
  // Reset stamps the current time, so only a lower bound can be checked.
  EXPECT_GE(st.reset().updated_at_ms, 1234);
}

TEST(SyncState, UnconfiguredOperationsFail) {
  SyncState st(1);
  const auto nc = SyncError::not_configured();
  EXPECT_EQ(st.set_phase(SyncPhase::Idle).error(), nc);
  EXPECT_EQ(st.set_enabled(true).error(), nc);
  EXPECT_EQ(st.begin_sync_run().error(), nc);
  EXPECT_EQ(st.set_pending_counts(1, 1).error(), nc);
  EXPECT_EQ(st.complete_manual_sync(0).error(), nc);
  EXPECT_EQ(st.clear_remote_status_error().error(), nc);
  EXPECT_EQ(st.set_error(SyncError::server("x")).error(), nc);
  // This call has no error channel: an unconfigured state answers with none, just as an unchanged
  // name does.
  EXPECT_FALSE(st.update_workspace_name("ws-1", "n"));
  EXPECT_EQ(st.begin_sync_run().error().message(), "sync is not configured");
}

TEST(SyncState, RunIdsAndRunningChecks) {
  auto p_ = configured_state(true);
  auto& st = *p_;
  EXPECT_EQ(*st.begin_sync_run(), 1u);
  EXPECT_EQ(st.begin_sync_run().error().text(), "sync is already running");
  st.end_sync_run(1);
  EXPECT_EQ(*st.begin_sync_run(), 2u);
  st.end_sync_run(2);
  EXPECT_EQ(*st.begin_sync_run(), 3u);
  st.end_sync_run(3);
  // Puts the counter at its last value to show the wrap: the run gets the maximum id, and the one
  // after it gets 1, so 0 is skipped.
  st.set_next_run_id_for_test(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*st.begin_sync_run(), std::numeric_limits<uint64_t>::max());
  st.end_sync_run(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*st.begin_sync_run(), 1u);
  // Disabled wins over "already running".
  ASSERT_TRUE(st.set_enabled(false));
  // Run 1 is still current here, so both refusals apply and the order of the checks decides the
  // text.
  EXPECT_EQ(st.begin_sync_run().error().text(), "sync must be enabled before running sync now");
  // Disabling the vault does not end the run; its id stays current until it is ended or the state
  // is reset.
  EXPECT_TRUE(st.is_sync_running());
  st.reset();
  EXPECT_FALSE(st.is_sync_running());
  // Reset forgets the run but not the counter. Were it to start again at 1, late events of the
  // dropped run 1 would match a new run.
  EXPECT_EQ(st.next_run_id(), 2u);
}

TEST(SyncState, PhasesAndEnabling) {
  auto p_ = configured_state(false);
  auto& st = *p_;
  EXPECT_EQ(st.status().phase, SyncPhase::Disabled);
  EXPECT_EQ(st.set_phase(SyncPhase::Planning).error().text(), "sync must be enabled before entering an active phase");
  // A disabled vault refuses active phases such as planning, but the disabled phase itself is
  // accepted.
  EXPECT_TRUE(st.set_phase(SyncPhase::Disabled));
  auto on = st.set_enabled(true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(on->phase, SyncPhase::Idle);
  ASSERT_TRUE(st.set_error(SyncError::connection("down")));
  // Entering an active phase clears the error text and its category together, so the connection
  // error set just before is gone.
  auto p = st.set_phase(SyncPhase::Planning);
  EXPECT_FALSE(p->last_error);
  EXPECT_FALSE(p->last_error_category);
  auto off = st.set_enabled(false);
  EXPECT_EQ(off->phase, SyncPhase::Disabled);
  EXPECT_EQ(st.complete_manual_sync(2).error().text(), "sync must be enabled before running sync now");
}

TEST(SyncState, TransferProgress) {
  auto p_ = configured_state(true);
  auto& st = *p_;
  const uint64_t run = *st.begin_sync_run();
  // One object in total, attempt 1 of 3. The first event of a run also moves the phase to
  // transferring.
  auto s = st.apply_transfer_progress(run, {Ev::Started{kUp, 1, 1, 3}});
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->phase, SyncPhase::Transferring);
  st.apply_transfer_progress(run, {Ev::ObjectCompleted{kUp}});
  s = st.apply_transfer_progress(run, {Ev::ObjectCompleted{kUp}});
  EXPECT_EQ((*s)->transfer.upload_completed_objects, 1);  // never above the total
  st.apply_transfer_progress(run, {Ev::Started{kDown, 0, 1, 3}});
  st.apply_transfer_progress(run, {Ev::ObjectCompleted{kDown}});
  s = st.apply_transfer_progress(run, {Ev::ObjectCompleted{kDown}});
  EXPECT_EQ((*s)->transfer.download_completed_objects, 2);  // a total of 0 sets no limit
  // The upload total was 1 until the download started; a start event resets the counts of the
  // other direction too.
  EXPECT_EQ((*s)->transfer.upload_total_objects, 0);
  // Attempt 2 of 3, with the next try due at 99 ms. The text "timeout" is kept as the transfer's
  // own error.
  s = st.apply_transfer_progress(run, {Ev::Retrying{kDown, "timeout", 2, 3, 99}});
  EXPECT_TRUE((*s)->transfer.retrying);
  EXPECT_EQ((*s)->transfer.next_retry_at_ms, 99);
  // set_error keeps the transfer's own text.
  auto e = st.set_error(SyncError::connection("gone"));
  EXPECT_EQ(e->transfer.last_transfer_error, "timeout");
  EXPECT_EQ(e->last_error, "sync connection error: gone");
  EXPECT_FALSE(e->transfer.active);
  // The error did not end the run, so its events still count, and a finished transfer moves the
  // phase from error to applying.
  s = st.apply_transfer_progress(run, {Ev::Finished{kDown}});
  EXPECT_EQ((*s)->phase, SyncPhase::Applying);
  // A failed transfer records its text but leaves the phase alone; the error phase is left to
  // set_error.
  s = st.apply_transfer_progress(run, {Ev::Failed{kUp, "bad"}});
  EXPECT_EQ((*s)->transfer.last_transfer_error, "bad");
  EXPECT_EQ((*s)->phase, SyncPhase::Applying);

  // An event of a finished run is dropped without a change.
  st.end_sync_run(run);
  const auto before = dump(st.status());
  // The outer result is a success and the inner one is empty: a late event is normal, not an
  // error. The equal dump shows that even the update time stayed put.
  auto stale = st.apply_transfer_progress(run, {Ev::Started{kUp, 5, 1, 3}});
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  EXPECT_EQ(dump(st.status()), before);

  // The current run on a vault switched off meanwhile.
  const uint64_t run2 = *st.begin_sync_run();
  ASSERT_TRUE(st.set_enabled(false));
  // The run id still matches, so the event is not dropped as stale; the disabled vault turns it
  // into an error instead.
  EXPECT_EQ(st.apply_transfer_progress(run2, {Ev::ObjectCompleted{kUp}}).error().text(),
            "sync must be enabled before reporting transfer progress");
}

TEST(SyncState, ErrorWithoutTransferTextAndClearing) {
  auto p_ = configured_state(true);
  auto& st = *p_;
  auto e = st.set_error(SyncError::transport("Unavailable"));
  // With no earlier transfer text, set_error copies the full error text into the transfer part.
  EXPECT_EQ(e->transfer.last_transfer_error, e->last_error);
  // The category follows from the text of the transport error: "Unavailable" gives offline here,
  // while "unauthorized" gives a required login in the golden test.
  EXPECT_EQ(e->last_error_category, SyncErrorCategory::Offline);

  // Errors that a successful remote check says nothing about. Clearing succeeds but returns none,
  // and the error stays.
  for (auto err : {SyncError::crypto("wrong passphrase"), SyncError::quota_exceeded("q"),
                   SyncError::not_configured(), SyncError::storage("s")}) {
    ASSERT_TRUE(st.set_error(err));
    auto c = st.clear_remote_status_error();
    ASSERT_TRUE(c);
    EXPECT_FALSE(*c) << err.message();
  }
  ASSERT_TRUE(st.set_enabled(false));
  ASSERT_TRUE(st.set_error(SyncError::connection("x")));
  auto c = st.clear_remote_status_error();
  ASSERT_TRUE(c && *c);
  // Clearing falls back to the phase that fits the vault: disabled here, since it is switched off.
  EXPECT_EQ((*c)->phase, SyncPhase::Disabled);
  EXPECT_FALSE((*c)->last_error);
}

TEST(SyncState, PendingCountsAndWorkspaceName) {
  auto p_ = configured_state(true);
  auto& st = *p_;
  // Each count is clamped at zero on its own: -5 becomes 0 while 3 is kept.
  auto s = st.set_pending_counts(-5, 3);
  EXPECT_EQ(s->pending_uploads, 0);
  EXPECT_EQ(s->pending_downloads, 3);
  EXPECT_FALSE(st.update_workspace_name("ws-2", "Other"));
  auto n = st.update_workspace_name("ws-1", "Mine");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->workspace_name, "Mine");
  auto done = st.complete_manual_sync(4);
  EXPECT_EQ(done->conflict_count, 4);
  // One clock reading serves both fields, so they match exactly.
  EXPECT_EQ(done->last_synced_at_ms, done->updated_at_ms);
  EXPECT_EQ(done->pending_downloads, 0);
  EXPECT_FALSE(dump(*done).contains("notice"));
  // A run's notice stays until the next run ends.
  auto noted = st.complete_manual_sync(0, "written after a recheck");
  EXPECT_TRUE(dump(*noted).contains(R"("notice":"written after a recheck")"));
  EXPECT_FALSE(st.complete_manual_sync(0)->notice);
}

TEST(SyncState, RestoreVaultName) {
  // The name is the last path component with surrounding blanks trimmed; trailing slashes and "."
  // are skipped. There is none for the root, for "..", for bytes that are not UTF-8, or for a name
  // made only of U+3000, which counts as a blank.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/home/u/Notes", "Notes"}, {"/home/u/Notes/", "Notes"}, {"/", std::nullopt},
      {"/home/u/ Notes ", "Notes"}, {"/home/u/\xff", std::nullopt}, {"Notes", "Notes"},
      {"/home/u/Notes/./", "Notes"}, {"/home/u/..", std::nullopt}, {"/home/u/\xe3\x80\x80", std::nullopt},
  };
  for (const auto& [root, name] : cases) {
    SyncState st(1);
    auto s = st.restore_vault_with_status(config(root), true, 77);
    ASSERT_TRUE(s) << root;
    EXPECT_EQ(s->vault_name, name) << root;
    // The path itself is stored as given, even where no name could be drawn from it.
    EXPECT_EQ(s->root_path, root);
    EXPECT_EQ(s->last_synced_at_ms, 77);
  }
  SyncState st(1);
  auto blank = config();
  blank.vault_id = " \t\xe3\x80\x80";
  // message() carries the prefix of the error kind, text() only the detail, as the next check
  // shows.
  EXPECT_EQ(st.restore_vault_with_status(blank, true, {}).error().message(), "invalid sync argument: vault_id is required");
  auto noroot = config(" ");
  EXPECT_EQ(st.restore_vault_with_status(noroot, true, {}).error().text(), "root_path is required");
}

// The local scan's findings, a success that drops what blocked the push, and the kept error of a
// restart (shown only while the vault is enabled).
TEST(SyncState, LocalScanAndRestoredError) {
  SyncState st(1);
  EXPECT_EQ(st.set_local_scan(1, 0, {}).error(), SyncError::not_configured());
  ASSERT_TRUE(st.restore_vault_with_status(config(), true, std::nullopt));
  // A restored vault has not been scanned yet, so its zero counts must not be read as "nothing
  // pending".
  EXPECT_TRUE(st.status().pending_unknown);
  const SyncFileIssue bad{"invalidName", {"r\xEF\xBF\xBD.md"}, {}, {}}, pair{"caseConflict", {"A.md", "a.md"}, {}, {}};
  auto s = *st.set_local_scan(-3, 1, {bad, pair});
  EXPECT_EQ(s.pending_uploads, 0);
  EXPECT_FALSE(s.pending_unknown);
  const int64_t stamp = s.updated_at_ms;
  // The stored upload count is the clamped 0, so passing 0 with the same files is no change and
  // the stamp stays.
  EXPECT_EQ(st.set_local_scan(0, 1, {bad, pair})->updated_at_ms, stamp);  // nothing changed
  auto run = *st.begin_sync_run();
  st.end_sync_run(run);
  s = *st.complete_manual_sync(0);
  // A finished sync means the push went through, so the case conflict that would have blocked it
  // is dropped. The invalid name blocks nothing and stays listed.
  EXPECT_EQ(s.unsynced_files, std::vector<SyncFileIssue>{bad});

  s = *st.restore_last_error(SyncErrorCategory::Unknown, "invalid sync argument: duplicate normalized sync path: a.md");
  EXPECT_EQ(s.phase, SyncPhase::Error);
  EXPECT_EQ(s.last_error_category, SyncErrorCategory::Unknown);
  ASSERT_TRUE(st.set_enabled(false));
  s = *st.restore_last_error(SyncErrorCategory::Offline, "x");
  EXPECT_EQ(s.phase, SyncPhase::Disabled);
  // Disabling had already cleared the error restored above, and the refused restore puts none
  // back, though the call itself succeeds.
  EXPECT_FALSE(s.last_error);
}

TEST(SyncState, GoldenJson) {
  SyncState st(1);
  auto c = config();
  c.account_key_id = "account_00112233445566778899aabbccddeeff";
  c.workspace_name = "W";
  c.device_name = "D";
  // Set only so that the search at the end can show it never reaches the status text.
  c.passphrase = "secret";
  ASSERT_TRUE(st.restore_vault_with_status(c, true, 5));
  // No upload count: pendingUploads stays 0 and pendingUnknown stays true, while the download
  // count of 1 is still stored.
  ASSERT_TRUE(st.set_local_scan(std::nullopt, 1,
                                {{"caseConflict", {"Notes.md", "notes.md"}, {}, {}}, {"tooLarge", {"huge.md"}, 30, 28}}));
  auto run = *st.begin_sync_run();
  st.apply_transfer_progress(run, {Ev::Retrying{kUp, "slow", 2, 3, 9}});
  // Ends the retry: the attempt numbers and retry time vanish from the output, but "slow" remains
  // as the transfer error.
  auto s = *st.set_error(SyncError::transport("unauthorized"));
  // Fixes the clock value on the copy so that the whole text can be compared.
  s.updated_at_ms = 10;
  const auto text = dump(s);
  EXPECT_EQ(text, R"({"configured":true,"enabled":true,"phase":"error","vaultId":"vault-1",)"
                  R"("rootPath":"/home/u/Notes","vaultName":"Notes",)"
                  R"("accountKeyId":"account_00112233445566778899aabbccddeeff","remoteWorkspaceId":"ws-1",)"
                  R"("workspaceName":"W","deviceId":"dev-1","deviceName":"D","rememberWorkspaceKey":false,)"
                  R"("lastError":"sync transport error: unauthorized","lastErrorCategory":"loginRequired",)"
                  R"("lastSyncedAtMs":5,"pendingUploads":0,"pendingDownloads":1,"pendingUnknown":true,)"
                  R"("unsyncedFiles":[{"reason":"caseConflict","paths":["Notes.md","notes.md"]},)"
                  R"({"reason":"tooLarge","paths":["huge.md"],"sizeBytes":30,"limitBytes":28}],)"
                  R"("transfer":{"active":false,"direction":"idle","retrying":false,"uploadTotalObjects":0,)"
                  R"("uploadCompletedObjects":0,"uploadFailedObjects":0,"downloadTotalObjects":0,)"
                  R"("downloadCompletedObjects":0,"downloadFailedObjects":0,"lastTransferError":"slow"},)"
                  R"("conflictCount":0,"updatedAtMs":10})");
  EXPECT_EQ(text.find("secret"), std::string::npos);
  Json ev;
  to_json(ev, SyncStatusEvent{st.reset()});
  EXPECT_EQ(ev.begin().key(), "status");
  EXPECT_EQ(ev["status"]["phase"], "notConfigured");
}

TEST(SyncRecords, RemoteStatusAndSummaryJson) {
  SyncRemoteStatus r{"ws", "c2", 4, "c1", std::nullopt, "c0", true, 8};
  Json j;
  to_json(j, r);
  EXPECT_EQ(j.dump(), R"({"workspaceId":"ws","remoteHeadCommitId":"c2","remoteHeadVersion":4,)"
                      R"("latestCheckpointCommitId":"c1","localHeadCommitId":"c0","hasRemoteChanges":true,"checkedAtMs":8})");
  // Dropping the opening brace splices an unknown key in front of the written text; the reader
  // must ignore it and read the absent optional key back as none.
  auto back = parse_sync_remote_status(R"({"extra":1,)" + j.dump().substr(1));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  auto missing = parse_sync_remote_status(R"({"workspaceId":"ws","remoteHeadCommitId":"c","remoteHeadVersion":1,"hasRemoteChanges":false,"checkedAtMs":1})");
  EXPECT_EQ(missing.error().text(), "missing field `latestCheckpointCommitId`");
  Json w;
  to_json(w, SyncWorkspaceSummary{"ws", "N", true, 1, 2, 3});
  EXPECT_EQ(w.dump(), R"({"workspaceId":"ws","name":"N","current":true,"headVersion":1,"metadataVersion":2,"workspaceKeyVersion":3})");
}

TEST(SyncRecords, VaultConfigReader) {
  auto ok = parse_sync_vault_config(
      R"({"deviceId":"d","vaultId":"v","rootPath":"/r","remoteWorkspaceId":"w","rememberWorkspaceKey":true,"passphrase":"p","x":[1]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->passphrase, "p");
  EXPECT_FALSE(ok->account_key_id);
  // Where several keys are missing, the first in reading order is named: the second row lacks
  // three and reports rootPath. The last row lacks four more, yet the repeated key is reported
  // first.
  const std::pair<const char*, const char*> bad[] = {
      {R"({})", "missing field `vaultId`"},
      {R"({"vaultId":"v","deviceId":"d"})", "missing field `rootPath`"},
      {R"({"vaultId":"v","rootPath":"/r","deviceId":"d","rememberWorkspaceKey":true})", "missing field `remoteWorkspaceId`"},
      {R"({"vaultId":"v","rootPath":"/r","remoteWorkspaceId":"w","rememberWorkspaceKey":true})", "missing field `deviceId`"},
      {R"({"vaultId":"v","rootPath":"/r","remoteWorkspaceId":"w","deviceId":"d"})", "missing field `rememberWorkspaceKey`"},
      {R"({"vaultId":"v","vaultId":"v"})", "duplicate field `vaultId`"},
  };
  for (const auto& [text, msg] : bad) {
    auto r = parse_sync_vault_config(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().is(SyncError::Kind::Serialization));
    EXPECT_EQ(r.error().text(), msg) << text;
  }
}

}  // namespace
}  // namespace tavo::sync

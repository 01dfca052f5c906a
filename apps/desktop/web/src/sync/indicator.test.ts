import { describe, expect, it } from "vitest";
import { syncErrorCategory, syncErrorMessage, failureText } from "./errors";
import { indicatorLabel, indicatorState, phaseText, popoverErrorText, remoteText, transferText } from "./indicator";
import { readStatus } from "./store";
import { initialTransfer, type SyncRuntimeStatus } from "./types";
import { fileIssueText, pendingText } from "./unsynced";
import { deriveVaultId } from "./vault-id";

const NOW = 1_000_000;
const live = { configured: true, enabled: true, phase: "idle" };
const status = (patch: Record<string, unknown>): SyncRuntimeStatus => readStatus(patch);
const transfer = (patch: Record<string, unknown>) => ({ ...initialTransfer(), active: true, ...patch });

describe("pill kind, tone and label", () => {
  it.each([
    ["category loginRequired wins over everything", { ...live, lastErrorCategory: "loginRequired", conflictCount: 2 }, "loginRequired", "error", false, "Sign in"],
    ["category quotaExceeded", { ...live, lastErrorCategory: "quotaExceeded" }, "quotaExceeded", "error", false, "Quota reached"],
    ["category offline", { ...live, lastErrorCategory: "offline" }, "offline", "error", false, "Offline"],
    ["category server", { ...live, lastErrorCategory: "server" }, "serverError", "error", false, "Sync error"],
    ["category unknown", { ...live, lastErrorCategory: "unknown" }, "unknownError", "error", false, "Sync failed"],
    ["phase error without category", { ...live, phase: "error" }, "unknownError", "error", false, "Sync failed"],
    ["conflicts", { ...live, conflictCount: 1 }, "conflict", "warning", false, "Conflicts 1"],
    ["retrying upload", { ...live, transfer: transfer({ direction: "upload", retrying: true, retryAttempt: 2, maxAttempts: 5 }) }, "retryingUpload", "neutral", true, "Retry upload 2/5"],
    ["retrying download, no maximum", { ...live, transfer: transfer({ direction: "download", retrying: true, retryAttempt: 3 }) }, "retryingDownload", "neutral", true, "Retry download 3/3"],
    ["retrying with no attempt", { ...live, transfer: transfer({ direction: "both", retrying: true }) }, "retryingUpload", "neutral", true, "Retry upload 1/1"],
    ["uploading", { ...live, transfer: transfer({ direction: "upload", uploadCompletedObjects: 3, uploadTotalObjects: 10 }) }, "uploading", "neutral", true, "Uploading 3/10"],
    ["downloading", { ...live, transfer: transfer({ direction: "download", downloadCompletedObjects: 1, downloadTotalObjects: 4 }) }, "downloading", "neutral", true, "Downloading 1/4"],
    ["transferring both ways", { ...live, transfer: transfer({ direction: "both" }) }, "transferring", "neutral", true, "Syncing"],
    ["a running phase", { ...live, phase: "packing" }, "syncing", "neutral", true, "Syncing"],
    ["pending uploads", { ...live, pendingUploads: 2 }, "pending", "neutral", false, "Pending"],
    ["pending downloads", { ...live, pendingDownloads: 1 }, "pending", "neutral", false, "Pending"],
    ["just synced", { ...live, lastSyncedAtMs: NOW - 1999 }, "syncing", "neutral", true, "Syncing"],
    ["synced 2 s ago", { ...live, lastSyncedAtMs: NOW - 2000 }, "idle", "neutral", false, "Synced"],
    ["idle", live, "idle", "neutral", false, "Synced"],
    ["configured but disabled", { configured: true, enabled: false, phase: "disabled" }, "hidden", "neutral", false, "Sync"],
    ["not configured", {}, "hidden", "neutral", false, "Sync"],
    ["unknown phase falls through", { ...live, phase: "warping" }, "hidden", "neutral", false, "Sync"],
    ["unknown category falls through", { ...live, lastErrorCategory: "meteor" }, "idle", "neutral", false, "Synced"],
  ])("%s", (_name, raw, kind, tone, active, label) => {
    const st = status(raw);
    const ind = indicatorState(st, NOW);
    expect([ind.kind, ind.tone, ind.active, ind.visible]).toEqual([kind, tone, active, kind !== "hidden"]);
    expect(indicatorLabel(ind, st, null, null)).toBe(label);
  });

  it("prefers its own action error, then Remote changed over Synced", () => {
    const st = status(live);
    const ind = indicatorState(st, NOW);
    const remote = { workspaceId: "w", hasRemoteChanges: true };
    expect(indicatorLabel(ind, st, remote, null)).toBe("Remote changed");
    expect(indicatorLabel(ind, st, remote, "permissionRequired")).toBe("Allow Sync");
    expect(indicatorLabel(ind, st, remote, "server")).toBe("Sync error");
    const pending = status({ ...live, pendingUploads: 1 });
    expect(indicatorLabel(indicatorState(pending, NOW), pending, remote, null)).toBe("Pending");
  });
});

const casePair = { reason: "caseConflict", paths: ["Notes.md", "notes.md"] };
const huge = { reason: "tooLarge", paths: ["huge.md"], sizeBytes: 30_408_704, limitBytes: 29_360_128 };
const badName = { reason: "invalidName", paths: ["r\uFFFD.md"] };
const locked = { reason: "unreadable", paths: ["notes/x.md"], error: "Permission denied" };
const closed = { reason: "unlistable", paths: ["private"], error: "Permission denied" };

describe("popover and page texts", () => {
  it("reads the scan's findings and says what each asks of the user", () => {
    const st = status({ ...live, pendingUnknown: true, pendingDownloads: 1, unsyncedFiles: [casePair, huge, badName, locked, closed, { reason: 7 }, "x"] });
    expect(st.unsyncedFiles?.map(fileIssueText)).toEqual([
      "Two notes differ only in letter case: Notes.md, notes.md — rename one",
      "huge.md is larger than 28 MiB",
      "r\uFFFD.md is not synced: its name is not valid UTF-8 — rename it",
      "notes/x.md cannot be read: permission denied",
      "private cannot be listed: permission denied",
    ]);
    expect(pendingText(st)).toBe("— / 1");
    expect(pendingText(status({ ...live, pendingUploads: 3 }))).toBe("3 / 0");
    expect(status(live).unsyncedFiles).toBeUndefined();
  });

  it.each([
    [{ ...live }, null, null],
    [{ ...live, phase: "error" }, null, "Sync failed. Try again in a moment."],
    [{ ...live, lastErrorCategory: "loginRequired" }, null, "Sign in again before syncing."],
    [{ ...live, lastErrorCategory: "quotaExceeded", lastError: "Over 5 GB" }, null, "Over 5 GB"],
    [{ ...live, lastErrorCategory: "quotaExceeded", lastError: "  " }, null, "Encrypted sync storage quota has been reached."],
    [{ ...live, lastErrorCategory: "offline" }, "passphraseFailed", "The recovery phrase could not unlock this account."],
    [{ ...live, lastErrorCategory: "meteor" }, null, "Sync failed. Try again in a moment."],
    // Files that stop the push are named with what to do, when they explain the failure.
    [{ ...live, lastErrorCategory: "unknown", unsyncedFiles: [casePair] }, null, "Two notes differ only in letter case: Notes.md, notes.md — rename one"],
    [{ ...live, phase: "error", unsyncedFiles: [casePair, badName] }, null, "Two notes differ only in letter case: Notes.md, notes.md — rename one"],
    [{ ...live, lastErrorCategory: "quotaExceeded", lastError: "sync quota exceeded: …", unsyncedFiles: [huge] }, null, "huge.md is larger than 28 MiB"],
    [{ ...live, lastErrorCategory: "quotaExceeded", lastError: "Over 5 GB", unsyncedFiles: [casePair] }, null, "Over 5 GB"],
    [{ ...live, lastErrorCategory: "offline", unsyncedFiles: [casePair] }, null, "Sync could not reach the server. It will be safe to retry."],
    [{ ...live, lastErrorCategory: "unknown", unsyncedFiles: [badName] }, null, "Sync failed. Try again in a moment."],
    [{ ...live, unsyncedFiles: [casePair] }, "unknown", "Two notes differ only in letter case: Notes.md, notes.md — rename one"],
  ] as const)("popover error of %j with action error %s", (raw, actionError, text) => {
    expect(popoverErrorText(status(raw), actionError)).toBe(text);
  });

  it.each([
    ["idle", "Up to Date"],
    ["notConfigured", "Not Configured"],
    ["publishing", "Publishing"],
    ["error", "Error"],
    ["warping", "Up to Date"],
    ["constructor", "Up to Date"],
  ])("phase %s reads %s", (phase, text) => expect(phaseText(phase)).toBe(text));

  it("describes the remote head and the transfer", () => {
    expect(remoteText(null)).toBe("None");
    expect(remoteText({ workspaceId: "w", hasRemoteChanges: false, remoteHeadVersion: 0 })).toBe("Current");
    expect(remoteText({ workspaceId: "w", hasRemoteChanges: true, remoteHeadVersion: 7 })).toBe("Remote changed · v7");
    const both = transfer({ direction: "both", uploadCompletedObjects: 1, uploadTotalObjects: 2, downloadCompletedObjects: 3, downloadTotalObjects: 4 });
    expect(transferText(both)).toBe("Uploading 1 / 2, Downloading 3 / 4");
    expect(transferText(transfer({ direction: "download", retrying: true, retryAttempt: 2, maxAttempts: 4 }))).toBe("Retrying download 2 / 4");
    expect(transferText(initialTransfer())).toBe("None");
  });
});

describe("reading command errors", () => {
  it.each([
    ["a command error", { category: "offline", message: "x" }, "offline", "x"],
    ["JSON inside an error's message", new Error('{"category": "offline", "message": "x"}'), "offline", "x"],
    ["JSON text", '{"category":"quotaExceeded","message":"full"}', "quotaExceeded", "full"],
    ["JSON of an unknown category", '{"category":"meteor","message":"server exploded"}', "server", '{"category":"meteor","message":"server exploded"}'],
    ["an unknown category object", { category: "meteor", message: "boom" }, "unknown", "boom"],
    ["permission denied", "failed: permission denied", "permissionRequired", "failed: permission denied"],
    ["crypto", new Error("crypto failure"), "passphraseFailed", "crypto failure"],
    ["not configured first", "vault not configured (auth)", "notConfigured", "vault not configured (auth)"],
    ["sync disabled", "Sync disabled by admin", "syncDisabled", "Sync disabled by admin"],
    ["transport", "transport error", "offline", "transport error"],
    ["unauthorized", "401 Unauthorized", "loginRequired", "401 Unauthorized"],
    ["internal", "Internal error", "server", "Internal error"],
    ["nothing known", "weird", "unknown", "weird"],
    ["not an error at all", 42, "unknown", "42"],
  ])("%s", (_name, err, category, message) => {
    expect(syncErrorCategory(err)).toBe(category);
    expect(syncErrorMessage(err)).toBe(message);
  });

  it("gives the page's text of a failure or a status error", () => {
    expect(failureText(undefined, undefined)).toBeNull();
    expect(failureText({ category: "passphraseFailed", message: "bad phrase" })).toBe("The recovery phrase could not unlock this account.");
    expect(failureText({ category: "quotaExceeded", message: "Limit 1 GB" })).toBe("Limit 1 GB");
    expect(failureText("offline now", undefined)).toBe("Sync could not reach the server. It will be safe to retry.");
    expect(failureText(undefined, "server")).toBe("The sync server returned an error. Try again in a moment.");
  });
});

describe("deriveVaultId", () => {
  it.each([
    ["/Users/me/Notes", "vault_5b415fdb"],
    ["  /Users/me/Notes\n", "vault_5b415fdb"],
    ["", "vault_811c9dc5"],
  ])("%j gives %s", (path, id) => expect(deriveVaultId(path)).toBe(id));

  it("hashes UTF-16 units, not bytes, outside ASCII", () => {
    const path = "/Users/me/노트";
    let bytewise = 2166136261;
    for (const b of new TextEncoder().encode(path)) bytewise = Math.imul(bytewise ^ b, 16777619);
    const id = deriveVaultId(path);
    expect(id).toMatch(/^vault_[0-9a-f]{8}$/);
    expect(id).not.toBe(`vault_${(bytewise >>> 0).toString(16).padStart(8, "0")}`);
    expect(deriveVaultId("/Users/me/😀")).not.toBe(deriveVaultId("/Users/me/🙂"));
  });
});

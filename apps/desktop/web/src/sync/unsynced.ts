// Texts of the files sync leaves out or that stop every push, and which of them explain a failed run.

import { t } from "../i18n";
import type { SyncFileIssue, SyncRuntimeStatus } from "./types";

const MIB = 1024 * 1024;

/**
 * Whether the issue stops every push until the user mends it (a name that is not UTF-8 does not,
 * nor a file or folder that cannot be read: it is skipped).
 */
export const blocksPush = (issue: SyncFileIssue): boolean =>
  issue.reason !== "invalidName" && issue.reason !== "unreadable" && issue.reason !== "unlistable";

const mebibytes = (bytes: number): string => {
  const v = bytes / MIB;
  return Number.isInteger(v) ? String(v) : v.toFixed(1);
};

/** What the user reads about one issue: the files it names and what to do. */
export function fileIssueText(issue: SyncFileIssue): string {
  const first = issue.paths[0] ?? "";
  switch (issue.reason) {
    case "caseConflict":
      return t("settings.plugin.sync.unsynced.case_conflict", { paths: issue.paths.join(", ") });
    case "tooLarge":
      return t("settings.plugin.sync.unsynced.too_large", { path: first, limit: mebibytes(issue.limitBytes ?? 28 * MIB) });
    case "unreadable":
      return t("settings.plugin.sync.unsynced.unreadable", { path: first, error: (issue.error ?? "").toLowerCase() });
    case "unlistable":
      return t("settings.plugin.sync.unsynced.unlistable", { path: first, error: (issue.error ?? "").toLowerCase() });
    default:
      return t("settings.plugin.sync.unsynced.invalid_name", { path: first });
  }
}

/**
 * The texts of the scanned files that explain a failed run of `category`: notes differing only in
 * letter case fail the scan ("unknown"), a note larger than a pack fails the push ("quotaExceeded").
 * Null when none of them does.
 */
export function blockingIssueText(status: SyncRuntimeStatus, category: string | null | undefined): string | null {
  const reason = category === "unknown" ? "caseConflict" : category === "quotaExceeded" ? "tooLarge" : null;
  if (!reason) return null;
  const lines = (status.unsyncedFiles ?? []).filter((i) => i.reason === reason).map(fileIssueText);
  return lines.length ? lines.join("\n") : null;
}

/** "uploads / downloads", with a dash for uploads no scan has counted. */
export function pendingText(status: SyncRuntimeStatus): string {
  return `${status.pendingUnknown ? "—" : status.pendingUploads} / ${status.pendingDownloads}`;
}

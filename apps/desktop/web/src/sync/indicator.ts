// The title-bar pill's state and the texts of the pill, its popover and the settings page.

import { t, type TextKey } from "../i18n";
import { categoryText, isSyncErrorCategory } from "./errors";
import { blockingIssueText } from "./unsynced";
import type { SyncErrorCategory, SyncRemoteStatus, SyncRuntimeStatus, SyncTransferStatus } from "./types";

export type SyncIndicatorKind =
  | SyncErrorCategory
  | "serverError"
  | "unknownError"
  | "conflict"
  | "retryingUpload"
  | "retryingDownload"
  | "uploading"
  | "downloading"
  | "transferring"
  | "syncing"
  | "pending"
  | "idle"
  | "hidden";

export interface SyncIndicatorState {
  kind: SyncIndicatorKind;
  visible: boolean;
  tone: "neutral" | "warning" | "error";
  active: boolean;
}

const ERROR_KINDS = new Set<string>([
  "notConfigured",
  "loginRequired",
  "permissionRequired",
  "syncDisabled",
  "offline",
  "passphraseFailed",
  "quotaExceeded",
]);
const RUNNING_PHASES = new Set<string>(["planning", "packing", "transferring", "publishing", "applying"]);
/** How long the pill keeps spinning after a run that just finished. */
export const RECENT_SYNC_MS = 2000;

const state = (kind: SyncIndicatorKind, tone: SyncIndicatorState["tone"] = "neutral", active = false): SyncIndicatorState => ({
  kind,
  visible: kind !== "hidden",
  tone,
  active,
});

export function indicatorState(status: SyncRuntimeStatus, nowMs: number): SyncIndicatorState {
  const category = status.lastErrorCategory;
  if (category && ERROR_KINDS.has(category)) return state(category as SyncIndicatorKind, "error");
  if (category === "server") return state("serverError", "error");
  if (category === "unknown") return state("unknownError", "error");
  if (status.phase === "error") return state("unknownError", "error");
  if (status.conflictCount > 0) return state("conflict", "warning");
  const transfer = status.transfer;
  if (transfer?.active && transfer.retrying)
    return state(transfer.direction === "download" ? "retryingDownload" : "retryingUpload", "neutral", true);
  if (transfer?.active) {
    if (transfer.direction === "upload") return state("uploading", "neutral", true);
    if (transfer.direction === "download") return state("downloading", "neutral", true);
    return state("transferring", "neutral", true);
  }
  if (RUNNING_PHASES.has(status.phase)) return state("syncing", "neutral", true);
  const live = status.configured && status.enabled;
  if (live && (status.pendingUploads > 0 || status.pendingDownloads > 0)) return state("pending");
  if (live && status.phase === "idle") {
    const last = status.lastSyncedAtMs;
    if (typeof last === "number" && nowMs - last < RECENT_SYNC_MS) return state("syncing", "neutral", true);
    return state("idle");
  }
  return state("hidden");
}

export const retryAttempt = (tr: SyncTransferStatus) => tr.retryAttempt || 1;
export const retryMax = (tr: SyncTransferStatus) => tr.maxAttempts || tr.retryAttempt || 1;

const KIND_TEXT: Partial<Record<SyncIndicatorKind, TextKey>> = {
  idle: "sync.indicator.idle",
  pending: "sync.indicator.pending",
  syncing: "sync.indicator.syncing",
  transferring: "sync.indicator.syncing",
  notConfigured: "sync.indicator.not_configured",
  loginRequired: "sync.indicator.login_required",
  permissionRequired: "sync.indicator.permission_required",
  syncDisabled: "sync.indicator.sync_disabled",
  offline: "sync.indicator.offline",
  passphraseFailed: "sync.indicator.passphrase_failed",
  quotaExceeded: "sync.indicator.quota",
  serverError: "sync.indicator.server",
  server: "sync.indicator.server",
  unknownError: "sync.indicator.error",
  unknown: "sync.indicator.error",
};

export function kindText(kind: SyncIndicatorKind, status: SyncRuntimeStatus): string {
  const tr = status.transfer;
  switch (kind) {
    case "uploading":
      return t("sync.indicator.uploading", { completed: tr.uploadCompletedObjects, total: tr.uploadTotalObjects });
    case "downloading":
      return t("sync.indicator.downloading", { completed: tr.downloadCompletedObjects, total: tr.downloadTotalObjects });
    case "retryingUpload":
      return t("sync.indicator.retrying_upload", { attempt: retryAttempt(tr), max: retryMax(tr) });
    case "retryingDownload":
      return t("sync.indicator.retrying_download", { attempt: retryAttempt(tr), max: retryMax(tr) });
    case "conflict":
      return t("sync.indicator.conflicts", { count: status.conflictCount });
  }
  const key = KIND_TEXT[kind];
  return key ? t(key) : t("settings.plugin.sync");
}

/** The pill's label: its own action error first, then "Remote changed" over "Synced", then the kind's text. */
export function indicatorLabel(
  ind: SyncIndicatorState,
  status: SyncRuntimeStatus,
  remote: SyncRemoteStatus | null,
  actionError: SyncErrorCategory | null,
): string {
  if (actionError) return kindText(actionError, status);
  if (ind.kind === "idle" && remote?.hasRemoteChanges) return t("sync.indicator.remote.changed");
  return kindText(ind.kind, status);
}

/** The popover's error text, or null when there is nothing to say. */
export function popoverErrorText(status: SyncRuntimeStatus, actionError: SyncErrorCategory | null): string | null {
  const category = actionError ?? status.lastErrorCategory;
  if (!category && status.phase !== "error") return null;
  const known = isSyncErrorCategory(category) ? category : "unknown";
  // A file the user must mend is named, with what to do, rather than "try again".
  return blockingIssueText(status, known) ?? categoryText(known, status.lastError);
}

const PHASE_TEXT: Record<string, TextKey> = {
  notConfigured: "settings.plugin.sync.phase.not_configured",
  disabled: "settings.plugin.sync.phase.disabled",
  idle: "settings.plugin.sync.phase.idle",
  planning: "settings.plugin.sync.phase.planning",
  packing: "settings.plugin.sync.phase.packing",
  transferring: "settings.plugin.sync.phase.transferring",
  publishing: "settings.plugin.sync.phase.publishing",
  applying: "settings.plugin.sync.phase.applying",
  error: "settings.plugin.sync.phase.error",
};

export const phaseText = (phase: string): string =>
  t(Object.prototype.hasOwnProperty.call(PHASE_TEXT, phase) ? PHASE_TEXT[phase] : "settings.plugin.sync.phase.idle");

export function remoteText(remote: SyncRemoteStatus | null): string {
  if (!remote) return t("settings.plugin.sync.metrics.none");
  const base = remote.hasRemoteChanges ? t("sync.indicator.remote.changed") : t("sync.indicator.remote.current");
  const version = remote.remoteHeadVersion ?? 0;
  return version > 0 ? `${base} · v${version}` : base;
}

export function transferText(tr: SyncTransferStatus): string {
  if (tr.retrying) {
    const word = tr.direction === "download" ? t("settings.plugin.sync.transfer.retrying_download") : t("settings.plugin.sync.transfer.retrying_upload");
    return `${word} ${retryAttempt(tr)} / ${retryMax(tr)}`;
  }
  if (tr.active) {
    const up = `${t("settings.plugin.sync.transfer.uploading")} ${tr.uploadCompletedObjects} / ${tr.uploadTotalObjects}`;
    const down = `${t("settings.plugin.sync.transfer.downloading")} ${tr.downloadCompletedObjects} / ${tr.downloadTotalObjects}`;
    if (tr.direction === "upload") return up;
    if (tr.direction === "download") return down;
    if (tr.direction === "both") return `${up}, ${down}`;
  }
  return t("settings.plugin.sync.transfer.none");
}

/** A time in the system's local date-time format, or "Never". */
export function localDateTime(ms: number | undefined | null): string {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return t("settings.plugin.sync.metrics.never");
  return new Date(ms).toLocaleString();
}

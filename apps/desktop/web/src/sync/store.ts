// The sync store: the native runtime status, the open conflicts and the remote head status, with
// the rules that keep them current.

import { createStore, reconcile } from "solid-js/store";
import type { SyncCommandService } from "./service";
import {
  initialStatus,
  initialTransfer,
  type SyncConflictSummary,
  type SyncFileIssue,
  type SyncRemoteStatus,
  type SyncRuntimeStatus,
  type SyncTransferStatus,
} from "./types";

export interface SyncStoreState {
  status: SyncRuntimeStatus;
  conflicts: SyncConflictSummary[];
  remote: SyncRemoteStatus | null;
  remoteStale: boolean;
  refreshingRemote: boolean;
}

const TEXT_FIELDS = [
  "vaultId",
  "rootPath",
  "vaultName",
  "accountKeyId",
  "remoteWorkspaceId",
  "workspaceName",
  "deviceId",
  "deviceName",
  "lastError",
  "lastErrorCategory",
  "notice",
] as const;
const TRANSFER_COUNTERS = [
  "uploadTotalObjects",
  "uploadCompletedObjects",
  "uploadFailedObjects",
  "downloadTotalObjects",
  "downloadCompletedObjects",
  "downloadFailedObjects",
] as const;
const TRANSFER_OPTIONAL_NUMBERS = ["retryAttempt", "maxAttempts", "nextRetryAtMs"] as const;

const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const time = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

function readTransfer(raw: unknown): SyncTransferStatus {
  if (!raw || typeof raw !== "object") return initialTransfer();
  const r = raw as Record<string, unknown>;
  const out: SyncTransferStatus = {
    ...initialTransfer(),
    active: r.active === true,
    direction: typeof r.direction === "string" ? r.direction : "idle",
    retrying: r.retrying === true,
  };
  for (const k of TRANSFER_COUNTERS) out[k] = count(r[k]);
  for (const k of TRANSFER_OPTIONAL_NUMBERS) {
    const v = time(r[k]);
    if (v !== undefined) out[k] = v;
  }
  if (typeof r.lastTransferError === "string") out.lastTransferError = r.lastTransferError;
  return out;
}

function readFileIssues(raw: unknown): SyncFileIssue[] {
  if (!Array.isArray(raw)) return [];
  const out: SyncFileIssue[] = [];
  for (const item of raw) {
    if (!item || typeof item !== "object") continue;
    const r = item as Record<string, unknown>;
    if (typeof r.reason !== "string" || !Array.isArray(r.paths)) continue;
    const issue: SyncFileIssue = { reason: r.reason, paths: r.paths.filter((p): p is string => typeof p === "string") };
    const size = time(r.sizeBytes);
    const limit = time(r.limitBytes);
    if (size !== undefined) issue.sizeBytes = size;
    if (limit !== undefined) issue.limitBytes = limit;
    if (typeof r.error === "string") issue.error = r.error;
    out.push(issue);
  }
  return out;
}

/** The listed fields of a status as received; mistyped fields fall back to their initial values. */
export function readStatus(raw: unknown): SyncRuntimeStatus {
  const r = raw && typeof raw === "object" ? (raw as Record<string, unknown>) : {};
  const out: SyncRuntimeStatus = {
    configured: r.configured === true,
    enabled: r.enabled === true,
    phase: typeof r.phase === "string" ? r.phase : "notConfigured",
    rememberWorkspaceKey: r.rememberWorkspaceKey !== false,
    pendingUploads: count(r.pendingUploads),
    pendingDownloads: count(r.pendingDownloads),
    transfer: readTransfer(r.transfer),
    conflictCount: count(r.conflictCount),
    updatedAtMs: count(r.updatedAtMs),
  };
  for (const k of TEXT_FIELDS) if (typeof r[k] === "string") out[k] = r[k] as string;
  if (r.pendingUnknown === true) out.pendingUnknown = true;
  const issues = readFileIssues(r.unsyncedFiles);
  if (issues.length) out.unsyncedFiles = issues;
  const synced = time(r.lastSyncedAtMs);
  if (synced !== undefined) out.lastSyncedAtMs = synced;
  return out;
}

export interface SyncStoreDeps {
  /** Emits an in-page event ("sync:updated"). */
  emit(name: string, payload: unknown): void;
}

export function createSyncStore(deps: SyncStoreDeps) {
  const [state, setState] = createStore<SyncStoreState>({
    status: initialStatus(),
    conflicts: [],
    remote: null,
    remoteStale: false,
    refreshingRemote: false,
  });

  function applySyncStatus(raw: unknown): void {
    const status = readStatus(raw);
    const changed = status.updatedAtMs !== state.status.updatedAtMs;
    setState("status", reconcile(status));
    const remote = state.remote;
    if (!status.configured || (remote && remote.workspaceId !== status.remoteWorkspaceId)) {
      setState({ remote: null, remoteStale: false });
    } else if (remote && !state.remoteStale && remote.checkedAtMs !== undefined && (status.lastSyncedAtMs ?? 0) > remote.checkedAtMs) {
      // A remote check older than the last sync compares heads that have moved since: read it again.
      setState("remoteStale", true);
    }
    if (changed) deps.emit("sync:updated", status);
  }

  function setConflicts(list: SyncConflictSummary[]): void {
    const conflicts = Array.isArray(list) ? list : [];
    setState("conflicts", reconcile(conflicts, { key: "conflictId" }));
    setState("status", "conflictCount", conflicts.length);
  }

  function setRemoteStatus(remote: SyncRemoteStatus | null): void {
    setState({ remote: remote ?? null, remoteStale: false });
    const s = state.status;
    if (remote && s.configured && s.enabled && s.remoteWorkspaceId === remote.workspaceId) {
      setState("status", "pendingDownloads", remote.hasRemoteChanges ? 1 : 0);
    }
  }

  function setCachedRemoteStatus(remote: SyncRemoteStatus): void {
    setState({ remote, remoteStale: true });
  }

  // Remote reads answer in any order; an answer never replaces one of a read that started later
  // (a read begun during a run would otherwise bring back "Remote changed" after it).
  let remoteReadsStarted = 0;
  let remoteReadStored = 0;

  /** Reads the fresh remote status and stores it when `accept` takes it and no later read was stored first. */
  async function readRemoteStatus(
    service: SyncCommandService,
    accept: (remote: SyncRemoteStatus | null) => boolean = () => true,
  ): Promise<void> {
    const ticket = ++remoteReadsStarted;
    const fresh = await service.getRemoteStatus();
    if (ticket < remoteReadStored || !accept(fresh)) return;
    remoteReadStored = ticket;
    setRemoteStatus(fresh);
  }

  // One conflict listing at a time: status events that arrive meanwhile ask for one more after it.
  let listing: Promise<void> | null = null;
  let listAgain = false;
  function listConflicts(service: SyncCommandService): Promise<void> {
    if (listing) {
      listAgain = true;
      return listing;
    }
    listing = (async () => {
      try {
        do {
          listAgain = false;
          try {
            setConflicts(await service.listConflicts());
          } catch {
            /* kept until the next refresh */
          }
        } while (listAgain);
      } finally {
        listing = null;
      }
    })();
    return listing;
  }

  const namesWorkspace = (remote: SyncRemoteStatus | null | undefined): remote is SyncRemoteStatus => {
    const s = state.status;
    return !!remote && s.configured && !!s.remoteWorkspaceId && remote.workspaceId === s.remoteWorkspaceId;
  };

  /** Reads the cached, then the fresh remote head status when the stored one is stale, missing or for another workspace. */
  async function refreshRemote(service: SyncCommandService): Promise<void> {
    if (state.refreshingRemote) return;
    const s = state.status;
    if (!(s.configured && s.enabled && s.remoteWorkspaceId)) return;
    const stored = state.remote;
    if (stored && !state.remoteStale && stored.workspaceId === s.remoteWorkspaceId) return;
    setState("refreshingRemote", true);
    try {
      try {
        const before = remoteReadsStarted;
        const cached = await service.getCachedRemoteStatus();
        if (namesWorkspace(cached) && remoteReadStored <= before) setCachedRemoteStatus(cached);
      } catch {
        /* the cache is only a first answer */
      }
      try {
        await readRemoteStatus(service, namesWorkspace);
      } catch {
        /* remote failures reach the status through the native side */
      }
    } finally {
      setState("refreshingRemote", false);
    }
  }

  async function refreshSyncStatus(service: SyncCommandService, options: { scanLocal?: boolean } = {}): Promise<boolean> {
    try {
      applySyncStatus(await service.getStatus({ scanLocal: options.scanLocal ?? false }));
      setConflicts(await service.listConflicts());
    } catch {
      return false;
    }
    await refreshRemote(service);
    return true;
  }

  /** A status that arrived with "sync:status-changed". */
  async function onStatusChanged(service: SyncCommandService, raw: unknown): Promise<void> {
    applySyncStatus(raw);
    await listConflicts(service);
    await refreshRemote(service);
  }

  function reset(): void {
    setState({ status: initialStatus(), conflicts: [], remote: null, remoteStale: false, refreshingRemote: false });
  }

  return {
    state,
    applySyncStatus,
    setConflicts,
    setRemoteStatus,
    setCachedRemoteStatus,
    readRemoteStatus,
    refreshRemote,
    refreshSyncStatus,
    onStatusChanged,
    reset,
  };
}

export type SyncStore = ReturnType<typeof createSyncStore>;

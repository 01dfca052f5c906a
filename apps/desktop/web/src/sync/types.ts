// Records of the native sync commands as the page receives them.

export type SyncPhase =
  | "notConfigured"
  | "disabled"
  | "idle"
  | "planning"
  | "packing"
  | "transferring"
  | "publishing"
  | "applying"
  | "error";

export const SYNC_ERROR_CATEGORIES = [
  "notConfigured",
  "loginRequired",
  "permissionRequired",
  "syncDisabled",
  "offline",
  "quotaExceeded",
  "passphraseFailed",
  "server",
  "unknown",
] as const;
export type SyncErrorCategory = (typeof SYNC_ERROR_CATEGORIES)[number];

export interface SyncTransferStatus {
  active: boolean;
  direction: "idle" | "upload" | "download" | "both" | string;
  retrying: boolean;
  uploadTotalObjects: number;
  uploadCompletedObjects: number;
  uploadFailedObjects: number;
  downloadTotalObjects: number;
  downloadCompletedObjects: number;
  downloadFailedObjects: number;
  retryAttempt?: number;
  maxAttempts?: number;
  nextRetryAtMs?: number;
  lastTransferError?: string;
}

/**
 * A file sync leaves out ("invalidName"; "unreadable" files and "unlistable" folders until they can
 * be read) or one that stops every push ("caseConflict", "tooLarge").
 */
export interface SyncFileIssue {
  reason: "invalidName" | "caseConflict" | "tooLarge" | "unreadable" | "unlistable" | string;
  paths: string[];
  sizeBytes?: number;
  limitBytes?: number;
  /** The system's text of why an unreadable file or unlistable folder could not be read. */
  error?: string;
}

export interface SyncRuntimeStatus {
  configured: boolean;
  enabled: boolean;
  phase: SyncPhase | string;
  vaultId?: string;
  rootPath?: string;
  vaultName?: string;
  accountKeyId?: string;
  remoteWorkspaceId?: string;
  workspaceName?: string;
  deviceId?: string;
  deviceName?: string;
  rememberWorkspaceKey: boolean;
  lastError?: string;
  lastErrorCategory?: SyncErrorCategory | string;
  lastSyncedAtMs?: number;
  pendingUploads: number;
  pendingDownloads: number;
  /** No local scan has counted the pending uploads (since a restart, or the last one failed). */
  pendingUnknown?: boolean;
  unsyncedFiles?: SyncFileIssue[];
  /** What the last run wants the user to know besides errors. */
  notice?: string;
  transfer: SyncTransferStatus;
  conflictCount: number;
  updatedAtMs: number;
}

export interface SyncRemoteStatus {
  workspaceId: string;
  remoteHeadCommitId?: string | null;
  remoteHeadVersion?: number;
  latestCheckpointCommitId?: string | null;
  localRemoteHeadCommitId?: string | null;
  localHeadCommitId?: string | null;
  hasRemoteChanges: boolean;
  checkedAtMs?: number;
}

export interface SyncWorkspaceSummary {
  workspaceId: string;
  name: string;
  current: boolean;
  headVersion: number;
  metadataVersion: number;
  workspaceKeyVersion: number;
}

export interface SyncAccountRecoveryState {
  configured: boolean;
  accountKeyId?: string;
  recoveryPhraseConfigured: boolean;
  applied: boolean;
  recoveryPhraseSaved: boolean;
}

export interface SyncConflictSummary {
  conflictId: string;
  path: string;
  conflictPath: string;
  baseCommitId?: string | null;
  remoteCommitId?: string | null;
  /** Set when the copy holds this device's own edit, set aside by another device. */
  localCommitId?: string | null;
  status: string;
  createdAtMs: number;
}

export interface SyncVaultConfig {
  vaultId: string;
  rootPath: string;
  accountKeyId?: string;
  remoteWorkspaceId: string;
  workspaceName?: string;
  deviceId: string;
  deviceName?: string;
  rememberWorkspaceKey: boolean;
  passphrase?: string;
}

export interface SyncCommandError {
  category: SyncErrorCategory;
  message: string;
}

export const initialTransfer = (): SyncTransferStatus => ({
  active: false,
  direction: "idle",
  retrying: false,
  uploadTotalObjects: 0,
  uploadCompletedObjects: 0,
  uploadFailedObjects: 0,
  downloadTotalObjects: 0,
  downloadCompletedObjects: 0,
  downloadFailedObjects: 0,
});

export const initialStatus = (): SyncRuntimeStatus => ({
  configured: false,
  enabled: false,
  phase: "notConfigured",
  rememberWorkspaceKey: true,
  pendingUploads: 0,
  pendingDownloads: 0,
  transfer: initialTransfer(),
  conflictCount: 0,
  updatedAtMs: 0,
});

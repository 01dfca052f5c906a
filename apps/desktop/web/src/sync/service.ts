// `SyncCommandService`: the page's thin layer over the native sync commands, offered as the
// service "core-sync.sync".

import type { AccountSessionService } from "../auth/service";
import type {
  SyncAccountRecoveryState,
  SyncConflictSummary,
  SyncRemoteStatus,
  SyncRuntimeStatus,
  SyncVaultConfig,
  SyncWorkspaceSummary,
} from "./types";

export const SYNC_PLUGIN_ID = "core-sync";

export type SyncAuthState = "ready" | "loginRequired" | "permissionRequired";

export interface CreateWorkspaceRequest {
  name?: string;
  passphrase?: string;
}

export interface RenameWorkspaceRequest {
  workspaceId: string;
  name: string;
  expectedMetadataVersion: number;
  passphrase?: string;
}

export interface SyncCommandService {
  getStatus(options?: { scanLocal?: boolean }): Promise<SyncRuntimeStatus>;
  getRemoteStatus(): Promise<SyncRemoteStatus>;
  getCachedRemoteStatus(): Promise<SyncRemoteStatus | null>;
  getSavedPassphrase(vaultId: string): Promise<string | null>;
  generateRecoveryPhrase(): Promise<string>;
  getSavedRecoveryPhrase(accountKeyId: string): Promise<string | null>;
  getAccountRecoveryState(): Promise<SyncAccountRecoveryState>;
  listWorkspaces(passphrase?: string): Promise<SyncWorkspaceSummary[]>;
  createWorkspace(request: CreateWorkspaceRequest): Promise<SyncWorkspaceSummary>;
  renameWorkspace(request: RenameWorkspaceRequest): Promise<SyncWorkspaceSummary>;
  deleteWorkspace(workspaceId: string): Promise<SyncRuntimeStatus>;
  saveRecoveryPhraseFile(phrase: string): Promise<boolean>;
  configureVault(config: SyncVaultConfig): Promise<SyncRuntimeStatus>;
  disconnectVault(): Promise<SyncRuntimeStatus>;
  rebuildVaultState(): Promise<SyncRuntimeStatus>;
  setEnabled(enabled: boolean): Promise<SyncRuntimeStatus>;
  runOnce(passphrase?: string): Promise<SyncRuntimeStatus>;
  listConflicts(): Promise<SyncConflictSummary[]>;
  authState(): Promise<SyncAuthState>;
}

type Invoke = <T>(name: string, args?: Record<string, unknown>) => Promise<T>;

/** Leaves an absent passphrase out of the arguments, so the native side reads it as none. */
function withPassphrase(args: Record<string, unknown>, passphrase: string | undefined): Record<string, unknown> {
  return passphrase === undefined ? args : { ...args, passphrase };
}

export function createSyncCommandService(invoke: Invoke, account: () => AccountSessionService | undefined | null): SyncCommandService {
  return {
    getStatus: (options) => invoke("sync_get_status", { scanLocal: options?.scanLocal ?? false }),
    getRemoteStatus: () => invoke("sync_get_remote_status"),
    getCachedRemoteStatus: () => invoke("sync_get_cached_remote_status"),
    getSavedPassphrase: (vaultId) => invoke("sync_get_saved_passphrase", { vaultId }),
    generateRecoveryPhrase: () => invoke("sync_generate_recovery_phrase"),
    getSavedRecoveryPhrase: (accountKeyId) => invoke("sync_get_saved_recovery_phrase", { accountKeyId }),
    getAccountRecoveryState: () => invoke("sync_get_account_recovery_state"),
    listWorkspaces: (passphrase) => invoke("sync_list_workspaces", withPassphrase({}, passphrase)),
    createWorkspace: (request) => invoke("sync_create_workspace", { request }),
    renameWorkspace: (request) => invoke("sync_rename_workspace", { request }),
    deleteWorkspace: (workspaceId) => invoke("sync_delete_workspace", { workspaceId }),
    saveRecoveryPhraseFile: (phrase) => invoke("sync_save_recovery_phrase_file", { phrase }),
    configureVault: (config) => invoke("sync_configure_vault", { config }),
    disconnectVault: () => invoke("sync_disconnect_vault"),
    rebuildVaultState: () => invoke("sync_rebuild_vault_state"),
    setEnabled: (enabled) => invoke("sync_set_enabled", { enabled }),
    runOnce: (passphrase) => invoke("sync_run_once", withPassphrase({}, passphrase)),
    listConflicts: () => invoke("sync_list_conflicts"),
    async authState() {
      const session = account();
      if (!session) return "ready";
      const result = await session.requestAuthorization(SYNC_PLUGIN_ID);
      if (result.status === "granted") return "ready";
      return result.status;
    },
  };
}

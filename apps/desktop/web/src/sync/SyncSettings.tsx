// The settings section "Sync": the recovery phrase, the status of this vault's sync, the
// account's workspaces and the open conflicts.

import { For, Show, createEffect, createSignal, on, onCleanup, type JSX } from "solid-js";
import type { AccountSessionService, AuthSnapshot } from "../auth/service";
import { tabStore } from "../editor/state";
import { t } from "../i18n";
import { serviceRegistry } from "../plugins/services";
import { maybeShellPart } from "../plugins/shell";
import { Badge, Banner, Button, ListRow, Page, Section } from "../shell/settings/blocks";
import { useSettingsRefresh } from "../shell/settings/SettingsView";
import { syncService, syncStore } from "./current";
import { failureText, syncErrorCategory } from "./errors";
import { kindText, localDateTime, phaseText, transferText } from "./indicator";
import type { SyncAuthState } from "./service";
import type { SyncAccountRecoveryState, SyncWorkspaceSummary } from "./types";
import { blockingIssueText, fileIssueText, pendingText } from "./unsynced";
import { deriveVaultId } from "./vault-id";
import "./sync.css";

type PhraseSource = "empty" | "generated" | "saved" | "user";
type WorkAction = "create" | "disable" | "sync" | "recompute" | "refresh";
const ARM_MS = 3000;
const COPIED_MS = 1500;

const lastSegment = (path: string | undefined | null): string | null => {
  if (!path) return null;
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : null;
};

export default function SyncSettings() {
  const service = syncService();
  const account = serviceRegistry.get<AccountSessionService>("core-auth.auth");
  const s = syncStore.state;
  const vault = () => maybeShellPart("vault");
  const vaultRoot = () => vault()?.rootPath() ?? null;

  const [snap, setSnap] = createSignal<AuthSnapshot>(
    account?.snapshot() ?? { loading: false, authenticated: false, user: null, error: null },
  );
  const [phrase, setPhrase] = createSignal("");
  const [phraseSource, setPhraseSource] = createSignal<PhraseSource>("empty");
  const [phraseShown, setPhraseShown] = createSignal(false);
  const [expanded, setExpanded] = createSignal(true);
  const [copied, setCopied] = createSignal(false);
  const [savingFile, setSavingFile] = createSignal(false);
  const [backupConfirmed, setBackupConfirmed] = createSignal(false);
  const [work, setWork] = createSignal<WorkAction | null>(null);
  const [loadingWorkspaces, setLoadingWorkspaces] = createSignal(false);
  const [busy, setBusy] = createSignal<{ id: string; action: "connect" | "rename" | "delete" } | null>(null);
  const [workspaces, setWorkspaces] = createSignal<SyncWorkspaceSummary[]>([]);
  const [renaming, setRenaming] = createSignal<{ id: string; text: string } | null>(null);
  const [deleteArmed, setDeleteArmed] = createSignal<string | null>(null);
  const [pageError, setPageError] = createSignal<string | null>(null);
  const [conflictError, setConflictError] = createSignal<string | null>(null);
  const [recovery, setRecovery] = createSignal<SyncAccountRecoveryState | null>(null);
  const [disableArmed, setDisableArmed] = createSignal(false);
  const [accountState, setAccountState] = createSignal<SyncAuthState>("ready");

  const timers = new Set<ReturnType<typeof setTimeout>>();
  const later = (fn: () => void, ms: number) => {
    const h = setTimeout(() => {
      timers.delete(h);
      fn();
    }, ms);
    timers.add(h);
    return h;
  };
  let deleteTimer: ReturnType<typeof setTimeout> | null = null;
  let disableTimer: ReturnType<typeof setTimeout> | null = null;
  onCleanup(() => {
    for (const h of timers) clearTimeout(h);
    timers.clear();
  });

  // Derived values.
  const accountReady = () => snap().authenticated && accountState() === "ready";
  const blocked = () => !accountReady();
  const accountKeyId = () => s.status.accountKeyId ?? recovery()?.accountKeyId;
  const applied = () => recovery()?.applied ?? false;
  const newAccount = () => !s.status.configured && recovery()?.configured === false;
  const unlockNeeded = () => {
    const r = recovery();
    return !!r && r.configured && r.recoveryPhraseConfigured && !r.applied;
  };
  const resetOnly = () => {
    const r = recovery();
    return !!r && r.configured && !r.recoveryPhraseConfigured && !r.applied;
  };
  const verified = () => !expanded() && applied() && !unlockNeeded() && !newAccount();
  const working = () => work() !== null;
  const busyList = () => blocked() || loadingWorkspaces() || busy() !== null;
  const canSyncNow = () => accountReady() && s.status.configured && s.status.enabled && !working();
  const canRecompute = () => accountReady() && s.status.configured && !working();
  const trimmed = () => phrase().trim();
  const passphrase = () => trimmed() || undefined;
  const shownError = () =>
    pageError() ??
    blockingIssueText(s.status, s.status.lastErrorCategory) ??
    failureText(s.status.lastError, s.status.lastErrorCategory);
  const show = (err: unknown) => setPageError(failureText(err) ?? t("settings.plugin.sync.error.unknown"));

  const fillPhrase = (text: string, source: PhraseSource) => {
    setPhrase(text);
    setPhraseSource(text ? source : "empty");
  };

  async function loadRecovery(): Promise<void> {
    if (!service || blocked()) {
      setRecovery(null);
      return;
    }
    try {
      setRecovery(await service.getAccountRecoveryState());
    } catch {
      setRecovery(null);
    }
  }

  async function fetchWorkspaces(): Promise<SyncWorkspaceSummary[]> {
    setLoadingWorkspaces(true);
    try {
      const list = await service!.listWorkspaces(passphrase());
      return Array.isArray(list) ? list : [];
    } finally {
      setLoadingWorkspaces(false);
    }
  }

  async function listWorkspaces(quiet: boolean): Promise<void> {
    if (!service || loadingWorkspaces()) return;
    if (blocked()) {
      setWorkspaces([]);
      return;
    }
    if (unlockNeeded() && (quiet || !trimmed())) {
      setWorkspaces([]);
      if (!quiet) setPageError(t("settings.plugin.sync.error.passphrase_required"));
      return;
    }
    try {
      setWorkspaces(await fetchWorkspaces());
      if (!quiet) setPageError(null);
    } catch (err) {
      if (!quiet) show(err);
    }
  }

  async function reload(withAccount: boolean): Promise<void> {
    if (!service) return;
    setPageError(null);
    await syncStore.refreshSyncStatus(service, { scanLocal: true });
    if (withAccount) {
      try {
        setAccountState(await service.authState());
      } catch {
        /* keeps the last account state */
      }
    }
    await loadRecovery();
    const keyId = accountKeyId();
    if (keyId && !phrase()) {
      try {
        const saved = await service.getSavedRecoveryPhrase(keyId);
        if (saved) {
          fillPhrase(saved, "saved");
          if (applied()) setExpanded(false);
        }
      } catch {
        /* no saved phrase */
      }
    }
    if (recovery()?.configured && phraseSource() === "generated") {
      fillPhrase("", "empty");
      setBackupConfirmed(false);
      setExpanded(true);
    }
    if (newAccount() && !phrase()) {
      try {
        const generated = await service.generateRecoveryPhrase();
        // Two loads may overlap (the first one and a sign-in): a phrase already shown, and
        // perhaps written down, is never swapped for another.
        if (!phrase()) fillPhrase(generated, "generated");
        setExpanded(true);
      } catch {
        /* the user can press Generate */
      }
    }
    const r = recovery();
    if (r?.configured && !r.applied) {
      setExpanded(true);
      setWorkspaces([]);
    } else if (s.status.configured || accountKeyId()) {
      await listWorkspaces(true);
    } else {
      setWorkspaces([]);
    }
  }

  const refreshToken = useSettingsRefresh();
  createEffect(on(refreshToken, () => void reload(true)));

  if (account) {
    let lastAuthenticated: boolean | null = snap().loading ? null : snap().authenticated;
    const stop = account.subscribe((next) => {
      setSnap(next);
      if (next.loading || next.authenticated === lastAuthenticated) return;
      lastAuthenticated = next.authenticated;
      if (!next.authenticated) {
        setAccountState("loginRequired");
        setRecovery(null);
        setExpanded(true);
        setWorkspaces([]);
      } else {
        void reload(true);
      }
    });
    onCleanup(stop);
    if (!snap().loading && !snap().authenticated) setAccountState("loginRequired");
  }

  async function run(action: WorkAction, body: () => Promise<void>): Promise<void> {
    if (working()) return;
    setWork(action);
    try {
      await body();
    } catch (err) {
      show(err);
    } finally {
      setWork(null);
    }
  }

  // Recovery phrase.
  async function generate(): Promise<void> {
    if (!service || !newAccount() || blocked() || working()) return;
    try {
      fillPhrase(await service.generateRecoveryPhrase(), "generated");
      setPhraseShown(true);
      setBackupConfirmed(false);
    } catch (err) {
      show(err);
    }
  }

  async function verifyPhrase(): Promise<void> {
    if (!service || working() || loadingWorkspaces() || blocked()) return;
    if (!trimmed()) {
      setPageError(t("settings.plugin.sync.error.passphrase_required"));
      return;
    }
    try {
      setWorkspaces(await fetchWorkspaces());
      await loadRecovery();
      setPageError(null);
      setPhraseShown(false);
      setExpanded(false);
    } catch (err) {
      setWorkspaces([]);
      show(err);
    }
  }

  async function copyPhrase(): Promise<void> {
    try {
      await navigator.clipboard.writeText(trimmed());
      setCopied(true);
      later(() => setCopied(false), COPIED_MS);
    } catch {
      setPageError(t("settings.plugin.sync.error.unknown"));
    }
  }

  async function savePhraseFile(): Promise<void> {
    if (!service || savingFile()) return;
    setSavingFile(true);
    try {
      if ((await service.saveRecoveryPhraseFile(trimmed())) === true) setBackupConfirmed(true);
    } catch (err) {
      show(err);
    } finally {
      setSavingFile(false);
    }
  }

  const onPhraseInput = (text: string) => {
    setPhrase(text);
    setPhraseSource(text ? "user" : "empty");
    setBackupConfirmed(false);
  };

  // Workspaces.
  async function create(): Promise<void> {
    if (working()) return;
    if (blocked()) return void setPageError(t("settings.plugin.sync.error.auth_required"));
    if (unlockNeeded()) return void setPageError(t("settings.plugin.sync.error.unlock_required"));
    if (resetOnly()) return void setPageError(t("settings.plugin.sync.passphrase.reset_only"));
    if (newAccount() && !backupConfirmed()) return void setPageError(t("settings.plugin.sync.error.recovery_backup_required"));
    await run("create", async () => {
      if (!service) return;
      await service.createWorkspace({ passphrase: passphrase() });
      setPageError(null);
      await loadRecovery();
      await listWorkspaces(true);
    });
  }

  async function withRow(id: string, action: "connect" | "rename" | "delete", body: () => Promise<void>): Promise<void> {
    if (!service || busyList()) return;
    setBusy({ id, action });
    try {
      await body();
    } catch (err) {
      show(err);
    } finally {
      setBusy(null);
    }
  }

  const connect = (row: SyncWorkspaceSummary) => {
    const root = vaultRoot();
    if (!root) return void setPageError(t("settings.plugin.sync.error.vault_required"));
    return withRow(row.workspaceId, "connect", async () => {
      const st = s.status;
      await service!.configureVault({
        vaultId: st.vaultId || deriveVaultId(root),
        rootPath: root,
        accountKeyId: accountKeyId(),
        remoteWorkspaceId: row.workspaceId,
        workspaceName: row.name,
        deviceId: st.deviceId ?? "",
        deviceName: st.deviceName,
        rememberWorkspaceKey: true,
        passphrase: passphrase(),
      });
      await service!.setEnabled(true);
      setPageError(null);
      await syncStore.refreshSyncStatus(service!, { scanLocal: true });
      await listWorkspaces(true);
    });
  };

  const startRename = (row: SyncWorkspaceSummary) => {
    setDeleteArmed(null);
    setRenaming({ id: row.workspaceId, text: row.name });
  };

  const saveRename = (row: SyncWorkspaceSummary) => {
    const name = renaming()?.text.trim() ?? "";
    if (!name) return void setPageError(t("settings.plugin.sync.error.workspace_name_required"));
    return withRow(row.workspaceId, "rename", async () => {
      const updated = await service!.renameWorkspace({
        workspaceId: row.workspaceId,
        name,
        expectedMetadataVersion: row.metadataVersion,
        passphrase: passphrase(),
      });
      setWorkspaces((list) => list.map((w) => (w.workspaceId === row.workspaceId ? updated : w)));
      setRenaming(null);
      setPageError(null);
      if (row.current || row.workspaceId === s.status.remoteWorkspaceId) await syncStore.refreshSyncStatus(service!, { scanLocal: true });
    });
  };

  const pressDelete = (row: SyncWorkspaceSummary) => {
    if (deleteArmed() !== row.workspaceId) {
      if (deleteTimer) clearTimeout(deleteTimer);
      setDeleteArmed(row.workspaceId);
      deleteTimer = later(() => setDeleteArmed((id) => (id === row.workspaceId ? null : id)), ARM_MS);
      return;
    }
    setDeleteArmed(null);
    return withRow(row.workspaceId, "delete", async () => {
      syncStore.applySyncStatus(await service!.deleteWorkspace(row.workspaceId));
      setWorkspaces((list) => list.filter((w) => w.workspaceId !== row.workspaceId));
      setPageError(null);
      await syncStore.refreshSyncStatus(service!, { scanLocal: true });
      await loadRecovery();
      await listWorkspaces(true);
    });
  };

  const pressDisable = () => {
    if (working() || blocked()) return;
    if (!disableArmed()) {
      if (disableTimer) clearTimeout(disableTimer);
      setDisableArmed(true);
      disableTimer = later(() => setDisableArmed(false), ARM_MS);
      return;
    }
    setDisableArmed(false);
    return run("disable", async () => {
      await service!.disconnectVault();
      setPageError(null);
      await syncStore.refreshSyncStatus(service!, { scanLocal: true });
      await listWorkspaces(true);
    });
  };

  const syncNow = () =>
    run("sync", async () => {
      if (!service || blocked()) return;
      try {
        await service.runOnce(passphrase());
      } catch (err) {
        // The rescan names the files that stopped the run, when files did.
        await syncStore.refreshSyncStatus(service, { scanLocal: true });
        setPageError(blockingIssueText(s.status, syncErrorCategory(err)) ?? failureText(err) ?? t("settings.plugin.sync.error.unknown"));
        return;
      }
      setPageError(null);
      await syncStore.refreshSyncStatus(service, { scanLocal: true });
    });

  const recompute = () =>
    run("recompute", async () => {
      if (!service || blocked()) return;
      syncStore.applySyncStatus(await service.rebuildVaultState());
      setPageError(null);
      await syncStore.refreshSyncStatus(service, { scanLocal: true });
      setWork(null);
      await pageRefresh();
    });

  async function pageRefresh(): Promise<void> {
    if (!service || busyList() || working()) return;
    setWork("refresh");
    try {
      await Promise.all([
        listWorkspaces(false),
        (async () => {
          const ok = await syncStore.refreshSyncStatus(service, { scanLocal: true });
          const st = s.status;
          if (ok && st.configured && st.enabled) {
            await syncStore.readRemoteStatus(service, (remote) => remote?.workspaceId === s.status.remoteWorkspaceId);
          }
        })(),
      ]);
    } catch (err) {
      show(err);
    } finally {
      setWork(null);
    }
  }

  // Conflicts.
  async function openConflict(conflictPath: string): Promise<void> {
    setConflictError(null);
    try {
      const v = vault();
      if (!v || !(await v.exists(conflictPath))) {
        setConflictError(t("settings.plugin.sync.conflicts.missing"));
        return;
      }
      tabStore.open(lastSegment(conflictPath) ?? conflictPath, conflictPath, "editor");
    } catch {
      setConflictError(t("settings.plugin.sync.conflicts.open_failed"));
    }
  }

  // Layout.
  const workingLabel = (action: WorkAction, text: string) => (work() === action ? t("settings.plugin.sync.action.working") : text);
  const rowBusy = (id: string, action: string) => busy()?.id === id && busy()?.action === action;
  // While idle the badge says what the pill says of the same state: open conflicts first.
  const statusBadge = () => {
    const st = s.status;
    const pending = st.pendingUploads > 0 || st.pendingDownloads > 0;
    if (st.phase === "idle" && st.conflictCount > 0) return <Badge tone="warning" text={kindText("conflict", st)} />;
    if (st.phase === "idle" && pending) return <Badge text={t("sync.indicator.pending")} />;
    if (st.phase === "idle" && s.remote?.hasRemoteChanges && s.remote.workspaceId === st.remoteWorkspaceId)
      return <Badge text={t("sync.indicator.remote.changed")} />;
    const tone = st.phase === "error" ? "error" : st.phase === "idle" ? "success" : st.phase === "disabled" || st.phase === "notConfigured" ? undefined : "info";
    return <Badge tone={tone} text={phaseText(st.phase)} />;
  };
  const vaultLabel = () => s.status.vaultName || lastSegment(s.status.rootPath) || lastSegment(vaultRoot()) || t("settings.plugin.sync.metrics.none");
  const words = () => trimmed().split(/\s+/).filter(Boolean);
  const phraseDescription = () =>
    verified()
      ? t("settings.plugin.sync.passphrase.description")
      : accountKeyId()
        ? t("settings.plugin.sync.passphrase.unlock_description")
        : t("settings.plugin.sync.passphrase.create_description");

  const phraseHeaderAction = (): JSX.Element => (
    <Show when={applied() && phrase() && !newAccount()}>
      <Button
        testid="sync-phrase-toggle"
        onClick={() => {
          setExpanded((e) => !e);
          setPhraseShown(false);
        }}
      >
        {expanded() ? t("settings.plugin.sync.passphrase.collapse") : t("settings.plugin.sync.passphrase.edit")}
      </Button>
    </Show>
  );

  const phraseField = (): JSX.Element => (
    <Show
      when={phraseShown()}
      fallback={
        <input
          type="password"
          class="settings-input sync-phrase-input"
          data-testid="sync-phrase-input"
          value={phrase()}
          placeholder={t("settings.plugin.sync.passphrase.placeholder")}
          spellcheck={false}
          autocomplete="off"
          autocapitalize="off"
          disabled={blocked()}
          onInput={(e) => onPhraseInput(e.currentTarget.value)}
        />
      }
    >
      <Show
        when={newAccount() && words().length > 0}
        fallback={
          <textarea
            class="settings-input sync-phrase-input"
            data-testid="sync-phrase-input"
            rows={3}
            value={phrase()}
            placeholder={t("settings.plugin.sync.passphrase.placeholder")}
            spellcheck={false}
            autocomplete="off"
            autocapitalize="off"
            disabled={blocked()}
            onInput={(e) => onPhraseInput(e.currentTarget.value)}
          />
        }
      >
        <div class="sync-phrase-grid" data-testid="sync-phrase-words">
          <For each={words()}>
            {(word, i) => (
              <div class="sync-phrase-cell">
                <span>{i() + 1}</span>
                <span>{word}</span>
              </div>
            )}
          </For>
        </div>
      </Show>
    </Show>
  );

  // The listing is read when the page loads; the remote status the pill and the popover show is
  // read after every run, so the later of the two versions is the one both show.
  const headVersionOf = (row: SyncWorkspaceSummary) => {
    const remote = s.remote;
    const known = remote && remote.workspaceId === row.workspaceId ? (remote.remoteHeadVersion ?? 0) : 0;
    return Math.max(row.headVersion, known);
  };

  const workspaceRow = (row: SyncWorkspaceSummary) => {
    const editing = () => renaming()?.id === row.workspaceId;
    const currentEnabled = () => row.current && s.status.enabled;
    return (
      <div data-testid="sync-workspace" data-workspace-id={row.workspaceId}>
        <ListRow
          title={
            <Show when={editing()} fallback={<span class="sync-name" dir="auto" data-testid="sync-workspace-name">{row.name}</span>}>
              <input
                class="settings-input"
                data-testid="sync-workspace-name-input"
                value={renaming()?.text ?? ""}
                placeholder={t("settings.plugin.sync.workspace.name_placeholder")}
                onInput={(e) => setRenaming({ id: row.workspaceId, text: e.currentTarget.value })}
              />
            </Show>
          }
          meta={
            <Show when={currentEnabled()}>
              <Badge tone="success" text={t("settings.plugin.sync.workspace.current")} />
            </Show>
          }
          description={`${t("settings.plugin.sync.workspace.head_version")} ${headVersionOf(row)}`}
          action={
            <div class="sync-row-actions">
              <Show
                when={editing()}
                fallback={
                  <>
                    <Show
                      when={currentEnabled()}
                      fallback={
                        <Button testid="sync-workspace-use" disabled={busyList()} onClick={() => void connect(row)}>
                          {rowBusy(row.workspaceId, "connect") ? t("settings.plugin.sync.action.working") : t("settings.plugin.sync.workspace.connect")}
                        </Button>
                      }
                    >
                      <Button
                        testid="sync-disable"
                        variant={disableArmed() ? "destructive" : "warning"}
                        disabled={busyList() || working()}
                        onClick={() => void pressDisable()}
                      >
                        {work() === "disable"
                          ? t("settings.plugin.sync.action.working")
                          : disableArmed()
                            ? t("settings.plugin.sync.action.confirm_disable")
                            : t("settings.plugin.sync.action.disable")}
                      </Button>
                    </Show>
                    <Button testid="sync-workspace-rename" disabled={busyList()} onClick={() => startRename(row)}>
                      {t("settings.plugin.sync.workspace.rename")}
                    </Button>
                    <Button
                      testid="sync-workspace-delete"
                      variant={deleteArmed() === row.workspaceId ? "destructive" : "default"}
                      disabled={busyList()}
                      onClick={() => void pressDelete(row)}
                    >
                      {rowBusy(row.workspaceId, "delete")
                        ? t("settings.plugin.sync.action.working")
                        : deleteArmed() === row.workspaceId
                          ? t("settings.plugin.sync.workspace.confirm_delete")
                          : t("settings.plugin.sync.workspace.delete")}
                    </Button>
                  </>
                }
              >
                <Button testid="sync-workspace-save" variant="primary" disabled={busyList()} onClick={() => void saveRename(row)}>
                  {rowBusy(row.workspaceId, "rename") ? t("settings.plugin.sync.action.working") : t("settings.plugin.sync.workspace.save")}
                </Button>
                <Button testid="sync-workspace-cancel" disabled={busyList()} onClick={() => setRenaming(null)}>
                  {t("settings.plugin.sync.workspace.cancel")}
                </Button>
              </Show>
            </div>
          }
        />
      </div>
    );
  };

  return (
    <Page title={t("settings.plugin.sync.title")} description={t("settings.plugin.sync.description")}>
      <Show when={!accountReady()}>
        <Banner
          tone="warning"
          title={t("settings.plugin.sync.auth.title")}
          description={accountState() === "permissionRequired" ? t("settings.plugin.sync.auth.permission") : t("settings.plugin.sync.auth.login")}
          action={
            <Button testid="sync-sign-in" variant="primary" disabled={snap().loading} onClick={() => void account?.login()}>
              {snap().loading ? t("settings.plugin.account.action.opening") : t("settings.plugin.account.action.sign_in")}
            </Button>
          }
        />
      </Show>
      <Show when={!vaultRoot()}>
        <Banner description={t("settings.plugin.sync.error.vault_required")} />
      </Show>
      <Show when={shownError()}>
        <div data-testid="sync-error" class="sync-error-lines">
          <Banner tone="error" description={shownError()!} />
        </div>
      </Show>

      <div classList={{ "sync-blocked": blocked() }} data-testid="sync-phrase-section">
        <Section title={t("settings.plugin.sync.passphrase.label")} anchor="recovery" description={phraseDescription()} action={phraseHeaderAction()}>
          <Show when={!verified()}>
            <Show when={unlockNeeded()}>
              <Banner tone="warning" description={t("settings.plugin.sync.passphrase.unlock_required")} />
            </Show>
            <Show when={resetOnly()}>
              <Banner tone="error" description={t("settings.plugin.sync.passphrase.reset_only")} />
            </Show>
            <div class="sync-row-actions">
              <Show when={newAccount()}>
                <Button testid="sync-phrase-generate" disabled={blocked() || working()} onClick={() => void generate()}>
                  {t("settings.plugin.sync.passphrase.generate")}
                </Button>
              </Show>
              <Show when={unlockNeeded()}>
                <Button testid="sync-phrase-verify" variant="primary" disabled={blocked() || !trimmed() || working() || loadingWorkspaces()} onClick={() => void verifyPhrase()}>
                  {loadingWorkspaces() ? t("settings.plugin.sync.action.working") : t("settings.plugin.sync.passphrase.unlock")}
                </Button>
              </Show>
              <Button testid="sync-phrase-copy" disabled={blocked() || !trimmed()} onClick={() => void copyPhrase()}>
                {copied() ? t("settings.plugin.sync.passphrase.copied") : t("settings.plugin.sync.passphrase.copy")}
              </Button>
              <Button testid="sync-phrase-save" disabled={blocked() || !trimmed() || savingFile()} onClick={() => void savePhraseFile()}>
                {t("settings.plugin.sync.passphrase.save")}
              </Button>
              <Button testid="sync-phrase-show" disabled={blocked() || !trimmed()} onClick={() => setPhraseShown((v) => !v)}>
                {phraseShown() ? t("settings.plugin.sync.passphrase.hide") : t("settings.plugin.sync.passphrase.show")}
              </Button>
            </div>
            {phraseField()}
            <Show when={newAccount()}>
              <label class="sync-check">
                <input
                  type="checkbox"
                  data-testid="sync-backup-confirmed"
                  checked={backupConfirmed()}
                  disabled={blocked()}
                  onChange={(e) => setBackupConfirmed(e.currentTarget.checked)}
                />
                <span>{t("settings.plugin.sync.passphrase.backup_confirm")}</span>
              </label>
            </Show>
          </Show>
        </Section>
      </div>

      <div classList={{ "sync-blocked": blocked() }} data-testid="sync-status-section">
        <Section
          title={t("settings.plugin.sync.status.title")}
          anchor="status"
          description={t("settings.plugin.sync.status.markdown_only")}
          action={statusBadge()}
        >
          <ListRow title={t("settings.plugin.sync.metrics.vault")} action={<span>{vaultLabel()}</span>} />
          <ListRow title={t("settings.plugin.sync.metrics.workspace")} action={<span>{s.status.workspaceName || t("settings.plugin.sync.metrics.none")}</span>} />
          <ListRow title={t("settings.plugin.sync.metrics.device")} action={<span>{s.status.deviceName || t("settings.plugin.sync.metrics.none")}</span>} />
          <ListRow title={t("settings.plugin.sync.metrics.last_synced")} action={<span>{localDateTime(s.status.lastSyncedAtMs)}</span>} />
          <ListRow title={t("settings.plugin.sync.metrics.transfer")} action={<span>{transferText(s.status.transfer)}</span>} />
          <ListRow title={t("settings.plugin.sync.metrics.conflicts")} action={<span>{s.status.conflictCount}</span>} />
          <ListRow
            title={t("settings.plugin.sync.metrics.pending")}
            action={<span>{pendingText(s.status)}</span>}
          />
          <Show when={s.status.notice}>
            <div class="sync-name" data-testid="sync-notice">{s.status.notice}</div>
          </Show>
          <Show when={(s.status.unsyncedFiles ?? []).length > 0}>
            <div data-testid="sync-unsynced">
              <ListRow
                title={t("settings.plugin.sync.unsynced.title")}
                description={
                  <For each={s.status.unsyncedFiles ?? []}>
                    {(issue) => (
                      <div class="sync-name" dir="auto" data-testid="sync-unsynced-file" data-reason={issue.reason}>
                        {fileIssueText(issue)}
                      </div>
                    )}
                  </For>
                }
              />
            </div>
          </Show>
        </Section>
      </div>

      <div classList={{ "sync-blocked": blocked() }} data-testid="sync-workspaces-section">
        <Section
          title={t("settings.plugin.sync.workspace.title")}
          anchor="workspaces"
          description={t("settings.plugin.sync.workspace.description")}
          action={
            <Button testid="sync-workspace-create" onClick={() => void create()}>
              {workingLabel("create", t("settings.plugin.sync.workspace.create"))}
            </Button>
          }
        >
          <Show
            when={!loadingWorkspaces()}
            fallback={<Banner description={t("settings.plugin.sync.workspace.loading")} />}
          >
            <Show when={workspaces().length > 0} fallback={<Banner description={t("settings.plugin.sync.workspace.empty")} />}>
              <For each={workspaces()}>{workspaceRow}</For>
            </Show>
          </Show>
          <div class="sync-row-actions">
            <Button testid="sync-page-refresh" disabled={busyList() || working()} onClick={() => void pageRefresh()}>
              {workingLabel("refresh", t("settings.plugin.sync.action.refresh"))}
            </Button>
            <Button testid="sync-page-sync-now" disabled={!canSyncNow()} onClick={() => void syncNow()}>
              {workingLabel("sync", t("settings.plugin.sync.action.sync_now"))}
            </Button>
            <Button testid="sync-page-recompute" variant="destructive" disabled={!canRecompute()} onClick={() => void recompute()}>
              {workingLabel("recompute", t("settings.plugin.sync.action.rebuild_state"))}
            </Button>
          </div>
        </Section>
      </div>

      <div classList={{ "sync-blocked": blocked() }} data-testid="sync-conflicts-section">
        <Section title={t("settings.plugin.sync.conflicts.title")} anchor="conflicts" description={t("settings.plugin.sync.conflicts.description")}>
          <Show when={conflictError()}>
            <Banner tone="error" description={conflictError()!} />
          </Show>
          <Show when={s.conflicts.length > 0} fallback={<Banner tone="success" description={t("settings.plugin.sync.conflicts.empty")} />}>
            <For each={s.conflicts}>
              {(c) => (
                <div data-testid="sync-conflict">
                  <ListRow
                    title={<span class="sync-name" dir="auto">{c.path}</span>}
                    meta={<span>{localDateTime(c.createdAtMs)}</span>}
                    description={
                      <>
                        {t("settings.plugin.sync.conflicts.copy_prefix")} <span class="sync-name" dir="auto">{c.conflictPath}</span>
                      </>
                    }
                    action={
                      <Button testid="sync-conflict-open" disabled={blocked()} onClick={() => void openConflict(c.conflictPath)}>
                        {t("settings.plugin.sync.conflicts.open_copy")}
                      </Button>
                    }
                  />
                </div>
              )}
            </For>
          </Show>
        </Section>
      </div>
    </Page>
  );
}

// The Sync section against a stand-in of the native sync commands (they are not part of this
// build's page tests): account set-up, unlocking on a second device, workspace actions, conflicts.
import { render } from "solid-js/web";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { tabStore } from "../editor/state";
import { serviceRegistry } from "../plugins/services";
import { bindShell } from "../plugins/shell";
import { setSyncService, syncStore } from "./current";
import type { SyncCommandService } from "./service";
import SyncSettings from "./SyncSettings";
import { initialStatus, type SyncRuntimeStatus, type SyncWorkspaceSummary } from "./types";

const PHRASE = Array.from({ length: 24 }, (_, i) => `word${i + 1}`).join(" ");
const ROOT = "/Users/me/Notes";

function nativeSide(opts: { accountExists?: boolean } = {}) {
  const n = {
    account: opts.accountExists ?? false,
    applied: false,
    phrase: opts.accountExists ? PHRASE : null,
    workspaces: [] as SyncWorkspaceSummary[],
    status: initialStatus() as SyncRuntimeStatus,
    files: new Set<string>(),
    configured: [] as unknown[],
    calls: [] as string[],
  };
  const touch = () => (n.status = { ...n.status, updatedAtMs: n.status.updatedAtMs + 1 });
  const list = () => n.workspaces.map((w) => ({ ...w, current: w.workspaceId === n.status.remoteWorkspaceId }));
  const service: SyncCommandService = {
    getStatus: async () => n.status,
    getRemoteStatus: async () => ({ workspaceId: n.status.remoteWorkspaceId ?? "", hasRemoteChanges: false }),
    getCachedRemoteStatus: async () => null,
    getSavedPassphrase: async () => null,
    generateRecoveryPhrase: async () => PHRASE,
    getSavedRecoveryPhrase: async () => null,
    getAccountRecoveryState: async () => ({
      configured: n.account,
      accountKeyId: n.account ? "ak-1" : undefined,
      recoveryPhraseConfigured: n.account,
      applied: n.applied,
      recoveryPhraseSaved: false,
    }),
    async listWorkspaces(passphrase) {
      if (!n.applied) {
        if (passphrase !== n.phrase) throw { category: "passphraseFailed", message: "recovery envelope did not open" };
        n.applied = true;
      }
      return list();
    },
    async createWorkspace(request) {
      n.calls.push(`create:${request.passphrase === PHRASE}`);
      if (!n.account) Object.assign(n, { account: true, applied: true, phrase: request.passphrase });
      const w = { workspaceId: `ws-${n.workspaces.length + 1}`, name: `Workspace ${n.workspaces.length + 1}`, current: false, headVersion: 0, metadataVersion: 1, workspaceKeyVersion: 1 };
      n.workspaces.push(w);
      return w;
    },
    async renameWorkspace(r) {
      const w = n.workspaces.find((x) => x.workspaceId === r.workspaceId)!;
      if (r.expectedMetadataVersion !== w.metadataVersion) throw { category: "server", message: "metadata version conflict" };
      Object.assign(w, { name: r.name, metadataVersion: w.metadataVersion + 1 });
      return { ...w };
    },
    async deleteWorkspace(id) {
      n.calls.push(`delete:${id}`);
      n.workspaces = n.workspaces.filter((w) => w.workspaceId !== id);
      return touch();
    },
    saveRecoveryPhraseFile: async () => true,
    async configureVault(config) {
      n.configured.push(config);
      n.status = { ...n.status, configured: true, phase: "disabled", vaultId: undefined, rootPath: config.rootPath, remoteWorkspaceId: config.remoteWorkspaceId, workspaceName: config.workspaceName };
      return touch();
    },
    disconnectVault: async () => (n.status = { ...initialStatus(), updatedAtMs: n.status.updatedAtMs + 1 }),
    rebuildVaultState: async () => touch(),
    setEnabled: async (enabled) => ((n.status = { ...n.status, enabled, phase: enabled ? "idle" : "disabled" }), touch()),
    async runOnce() {
      n.calls.push("run");
      n.status = { ...n.status, lastSyncedAtMs: Date.now() - 10_000 };
      return touch();
    },
    listConflicts: async () =>
      n.files.size || n.calls.includes("conflict")
        ? [{ conflictId: "c1", path: "Notes/a.md", conflictPath: "Notes/a (conflict).md", status: "open", createdAtMs: 1 }]
        : [],
    authState: async () => "ready",
  };
  return { n, service };
}

function mount(service: SyncCommandService, files: Set<string>, account = signedIn()) {
  setSyncService(service);
  const stop = serviceRegistry.register("core-auth.auth", account);
  bindShell({ vault: { rootPath: () => ROOT, exists: async (p: string) => files.has(p) } as never });
  const host = document.body.appendChild(document.createElement("div"));
  const dispose = render(() => <SyncSettings />, host);
  const q = <T extends Element = HTMLElement>(testid: string) => host.querySelector<T & HTMLElement>(`[data-testid="${testid}"]`);
  const click = async (testid: string) => {
    await vi.waitFor(() => expect(q<HTMLButtonElement>(testid)?.disabled).toBe(false));
    q(testid)!.click();
  };
  const type = (testid: string, text: string) => {
    const el = q<HTMLInputElement>(testid)!;
    el.value = text;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const text = () => host.textContent ?? "";
  const until = (pattern: RegExp | string) => vi.waitFor(() => expect(text()).toMatch(pattern));
  return { host, q, click, type, text, until, done: () => (dispose(), host.remove(), stop()) };
}

interface Session {
  loading: boolean;
  authenticated: boolean;
  user: { email: string };
  error: null;
}

function signedIn() {
  return {
    snapshot: (): Session => ({ loading: false, authenticated: true, user: { email: "user@example.invalid" }, error: null }),
    subscribe: (_fn: (s: Session) => void) => () => {},
    login: async () => {},
  };
}

let ui: ReturnType<typeof mount> | null = null;
beforeEach(() => localStorage.clear());
afterEach(() => {
  ui?.done();
  ui = null;
  setSyncService(null);
  syncStore.reset();
  vi.useRealTimers();
});

describe("Sync section", () => {
  it("a new account backs up a generated 24-word phrase, creates, uses and syncs a workspace", async () => {
    const { n, service } = nativeSide();
    const log = vi.spyOn(console, "log");
    ui = mount(service, n.files);
    await vi.waitFor(() => expect(ui!.q<HTMLInputElement>("sync-phrase-input")!.value).toBe(PHRASE));
    ui.q("sync-phrase-show")!.click();
    await vi.waitFor(() => expect(ui!.q("sync-phrase-words")!.children).toHaveLength(24));
    expect(ui.q("sync-phrase-words")!.textContent).toMatch(/^1word1.*24word24$/);
    await ui.click("sync-workspace-create");
    await ui.until("Confirm that you backed up the recovery phrase before enabling sync.");
    expect(n.workspaces).toHaveLength(0);
    await ui.click("sync-phrase-save");
    await vi.waitFor(() => expect(ui!.q<HTMLInputElement>("sync-backup-confirmed")!.checked).toBe(true));
    await ui.click("sync-workspace-create");
    await vi.waitFor(() => expect(ui!.q("sync-workspace-name")?.textContent).toBe("Workspace 1"));
    expect(n.calls).toContain("create:true");
    await ui.click("sync-workspace-use");
    await vi.waitFor(() => expect(ui!.q("sync-disable")).not.toBeNull());
    expect(n.configured[0]).toMatchObject({ vaultId: "vault_5b415fdb", rootPath: ROOT, accountKeyId: "ak-1", remoteWorkspaceId: "ws-1", deviceId: "", rememberWorkspaceKey: true });
    await ui.click("sync-page-sync-now");
    await vi.waitFor(() => expect(n.calls).toContain("run"));
    await ui.until("Up to Date");
    // The phrase went nowhere but the native side.
    expect(JSON.stringify({ ...localStorage })).not.toContain("word1");
    expect(JSON.stringify(log.mock.calls)).not.toContain("word1");
    expect(location.href).not.toContain("word1");
  });

  it("keeps the first phrase it shows when a sign-in reloads the section during its start", async () => {
    const { n, service } = nativeSide();
    const phrases = [PHRASE, PHRASE.replace("word1 ", "other1 ")];
    service.generateRecoveryPhrase = async () => {
      const next = phrases.shift()!;
      await new Promise((r) => setTimeout(r, 20));
      return next;
    };
    // The session is still loading when the section opens and signs in while its first load runs.
    let notify: ((s: Session) => void) | null = null;
    const account = { ...signedIn(), snapshot: () => ({ ...signedIn().snapshot(), loading: true }) };
    account.subscribe = (fn) => ((notify = fn), () => {});
    ui = mount(service, n.files, account);
    notify!(signedIn().snapshot());
    await vi.waitFor(() => expect(ui!.q<HTMLInputElement>("sync-phrase-input")!.value).toBe(PHRASE));
    await new Promise((r) => setTimeout(r, 100));
    expect(ui.q<HTMLInputElement>("sync-phrase-input")!.value).toBe(PHRASE);
    ui.q<HTMLInputElement>("sync-backup-confirmed")!.click();
    await ui.click("sync-workspace-create");
    await vi.waitFor(() => expect(n.calls).toContain("create:true"));
  });

  it("a second device is warned, refused a wrong phrase and unlocked by the right one", async () => {
    const { n, service } = nativeSide({ accountExists: true });
    n.workspaces.push({ workspaceId: "ws-9", name: "שלום <i>notes</i>", current: false, headVersion: 4, metadataVersion: 2, workspaceKeyVersion: 1 });
    ui = mount(service, n.files);
    await ui.until("This account already has a recovery phrase. Enter it to unlock workspace information on this device.");
    await ui.click("sync-workspace-create");
    await ui.until("Verify the recovery phrase before unlocking this account's sync data.");
    ui.type("sync-phrase-input", "wrong words");
    await ui.click("sync-phrase-verify");
    await ui.until("The recovery phrase could not unlock this account.");
    ui.type("sync-phrase-input", ` ${PHRASE} `);
    await ui.click("sync-phrase-verify");
    await vi.waitFor(() => expect(ui!.q("sync-workspace-name")?.textContent).toBe("שלום <i>notes</i>"));
    expect(ui.host.querySelector("i")).toBeNull();
    expect(ui.text()).not.toContain("could not unlock");
  });

  it("renames, and deletes only when pressed again within 3 seconds", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { n, service } = nativeSide({ accountExists: true });
    n.applied = true;
    n.workspaces.push({ workspaceId: "ws-1", name: "Old", current: false, headVersion: 1, metadataVersion: 1, workspaceKeyVersion: 1 });
    ui = mount(service, n.files);
    await ui.click("sync-workspace-rename");
    ui.type("sync-workspace-name-input", "   ");
    await ui.click("sync-workspace-save");
    await ui.until("Enter a workspace name.");
    ui.type("sync-workspace-name-input", " New name ");
    await ui.click("sync-workspace-save");
    await vi.waitFor(() => expect(ui!.q("sync-workspace-name")?.textContent).toBe("New name"));
    await ui.click("sync-workspace-delete");
    expect(ui.q("sync-workspace-delete")!.textContent).toBe("Confirm delete");
    await vi.advanceTimersByTimeAsync(3000);
    expect(ui.q("sync-workspace-delete")!.textContent).toBe("Delete");
    await ui.click("sync-workspace-delete");
    await ui.click("sync-workspace-delete");
    await ui.until("No workspaces to show yet.");
    expect(n.calls).toEqual(["delete:ws-1"]);
  });

  it("while idle says what the pill says: the conflicts first, and the head version of the latest remote read", async () => {
    const { n, service } = nativeSide({ accountExists: true });
    n.applied = true;
    n.calls.push("conflict");
    n.workspaces.push({ workspaceId: "ws-1", name: "Mine", current: true, headVersion: 2, metadataVersion: 1, workspaceKeyVersion: 1 });
    n.status = { ...n.status, configured: true, enabled: true, phase: "idle", remoteWorkspaceId: "ws-1", rootPath: ROOT, updatedAtMs: 5 };
    service.getRemoteStatus = async () => ({ workspaceId: "ws-1", hasRemoteChanges: false, remoteHeadVersion: 3 });
    ui = mount(service, n.files);
    const badge = () => ui!.q("sync-status-section")!.querySelector(".settings-badge")!;
    await vi.waitFor(() => expect([badge().textContent, badge().className]).toEqual(["Conflicts 1", "settings-badge tone-warning"]));
    await ui.until("Remote version 3");
    n.calls.splice(n.calls.indexOf("conflict"), 1);
    await syncStore.refreshSyncStatus(service, { scanLocal: true });
    await vi.waitFor(() => expect(badge().textContent).toBe("Up to Date"));
  });

  it("opens a conflict copy in a tab and reports a removed one", async () => {
    const { n, service } = nativeSide({ accountExists: true });
    n.applied = true;
    n.calls.push("conflict");
    ui = mount(service, n.files);
    await ui.click("sync-conflict-open");
    await ui.until("The conflict copy no longer exists.");
    n.files.add("Notes/a (conflict).md");
    await ui.click("sync-conflict-open");
    await vi.waitFor(() => expect(tabStore.state.tabs.some((t) => t.filePath === "Notes/a (conflict).md" && t.fileName === "a (conflict).md")).toBe(true));
    expect(ui.text()).not.toContain("no longer exists");
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createDebouncedRunner } from "./refresh";
import { createSyncCommandService, type SyncCommandService } from "./service";
import { createSyncStore } from "./store";
import type { SyncRemoteStatus } from "./types";

const configured = (patch: Record<string, unknown> = {}) => ({
  configured: true,
  enabled: true,
  phase: "idle",
  remoteWorkspaceId: "ws-1",
  pendingUploads: 0,
  pendingDownloads: 0,
  conflictCount: 0,
  updatedAtMs: 1,
  ...patch,
});
const remote = (workspaceId: string, hasRemoteChanges = false): SyncRemoteStatus => ({ workspaceId, hasRemoteChanges, remoteHeadVersion: 3 });

function fakeService(over: Partial<SyncCommandService> = {}): SyncCommandService {
  const base = createSyncCommandService(() => Promise.reject(new Error("no native side")), () => null);
  return { ...base, listConflicts: async () => [], getCachedRemoteStatus: async () => null, ...over };
}

describe("sync store", () => {
  it("applies a status, emits sync:updated only when updatedAtMs changes, and reads mistyped fields safely", () => {
    const emitted: unknown[] = [];
    const store = createSyncStore({ emit: (name, payload) => emitted.push([name, (payload as { updatedAtMs: number }).updatedAtMs]) });
    store.applySyncStatus(configured({ workspaceName: "<b>x</b>" }));
    store.applySyncStatus(configured({ pendingUploads: 4 }));
    store.applySyncStatus({ ...configured({ updatedAtMs: 2 }), phase: 7, pendingUploads: "many", transfer: "nope", lastErrorCategory: 3 });
    expect(emitted).toEqual([["sync:updated", 1], ["sync:updated", 2]]);
    const s = store.state.status;
    expect([s.phase, s.pendingUploads, s.transfer.direction, s.transfer.uploadTotalObjects, s.lastErrorCategory, s.workspaceName]).toEqual([
      "notConfigured", 0, "idle", 0, undefined, undefined,
    ]);
    store.applySyncStatus(null);
    expect(store.state.status.configured).toBe(false);
  });

  it("carries the last run's notice, and drops one that is not text", () => {
    const store = createSyncStore({ emit: () => {} });
    store.applySyncStatus(configured({ notice: "written after a last check" }));
    expect(store.state.status.notice).toBe("written after a last check");
    store.applySyncStatus(configured({ updatedAtMs: 2, notice: 5 }));
    expect(store.state.status.notice).toBeUndefined();
  });

  it("keeps a remote status only for the configured workspace and counts its changes as a pending download", () => {
    const store = createSyncStore({ emit: () => {} });
    store.applySyncStatus(configured());
    store.setRemoteStatus(remote("ws-1", true));
    expect([store.state.status.pendingDownloads, store.state.remoteStale]).toEqual([1, false]);
    store.setRemoteStatus(remote("ws-1", false));
    expect(store.state.status.pendingDownloads).toBe(0);
    store.applySyncStatus(configured({ remoteWorkspaceId: "ws-2", updatedAtMs: 2 }));
    expect(store.state.remote).toBeNull();
    store.setRemoteStatus(remote("ws-2"));
    store.applySyncStatus({ configured: false, updatedAtMs: 3 });
    expect(store.state.remote).toBeNull();
  });

  it("stores conflicts with their count", () => {
    const store = createSyncStore({ emit: () => {} });
    store.applySyncStatus(configured({ conflictCount: 5 }));
    store.setConflicts([{ conflictId: "c1", path: "a.md", conflictPath: "a (conflict).md", status: "open", createdAtMs: 1 }]);
    expect(store.state.status.conflictCount).toBe(1);
  });

  it("refreshes the remote status once: the cache first, then the service, only while needed", async () => {
    const store = createSyncStore({ emit: () => {} });
    const calls: string[] = [];
    let release!: () => void;
    const service = fakeService({
      getStatus: async () => configured() as never,
      getCachedRemoteStatus: async () => (calls.push("cached"), remote("ws-1", true)),
      getRemoteStatus: () =>
        new Promise((resolve) => {
          calls.push("fresh");
          release = () => resolve(remote("ws-1", false));
        }),
    });
    const first = store.refreshSyncStatus(service, { scanLocal: true });
    await vi.waitFor(() => expect(calls).toEqual(["cached", "fresh"]));
    expect([store.state.remoteStale, store.state.status.pendingDownloads, store.state.refreshingRemote]).toEqual([true, 0, true]);
    await store.refreshRemote(service);
    expect(calls).toHaveLength(2);
    release();
    expect(await first).toBe(true);
    expect([store.state.remoteStale, store.state.refreshingRemote]).toEqual([false, false]);
    await store.refreshSyncStatus(service);
    expect(calls).toHaveLength(2);
  });

  it("never lets a remote read replace the answer of a read that started later", async () => {
    const store = createSyncStore({ emit: () => {} });
    store.applySyncStatus(configured());
    const answers: Array<(r: SyncRemoteStatus) => void> = [];
    const service = fakeService({ getRemoteStatus: () => new Promise((resolve) => answers.push(resolve)) });
    const during = store.readRemoteStatus(service); // begun while a run was pulling
    const after = store.readRemoteStatus(service); // begun once it had ended
    answers[1](remote("ws-1", false));
    await after;
    answers[0](remote("ws-1", true));
    await during;
    expect([store.state.remote?.hasRemoteChanges, store.state.status.pendingDownloads]).toEqual([false, 0]);
    // Nor may a cached answer that was asked for before it.
    let cached!: (r: SyncRemoteStatus) => void;
    store.setCachedRemoteStatus(remote("ws-1", true));
    const refreshing = store.refreshRemote(
      fakeService({
        getCachedRemoteStatus: () => new Promise((resolve) => (cached = resolve)),
        getRemoteStatus: () => new Promise(() => {}),
      }),
    );
    await vi.waitFor(() => expect(cached).toBeTypeOf("function"));
    const later = store.readRemoteStatus(fakeService({ getRemoteStatus: async () => remote("ws-1", false) }));
    await later;
    cached(remote("ws-1", true));
    await Promise.resolve();
    expect([store.state.remote?.hasRemoteChanges, store.state.remoteStale]).toEqual([false, false]);
    void refreshing;
  });

  it("reads the remote status again once a sync ends after it was checked", async () => {
    const store = createSyncStore({ emit: () => {} });
    store.applySyncStatus(configured({ lastSyncedAtMs: 100 }));
    store.setRemoteStatus({ ...remote("ws-1", true), checkedAtMs: 150 });
    let reads = 0;
    const service = fakeService({ getRemoteStatus: async () => (reads++, { ...remote("ws-1", false), checkedAtMs: 300 }) });
    await store.onStatusChanged(service, configured({ lastSyncedAtMs: 120, updatedAtMs: 2 }));
    expect([reads, store.state.remote?.hasRemoteChanges]).toEqual([0, true]);
    await store.onStatusChanged(service, configured({ lastSyncedAtMs: 200, updatedAtMs: 3 }));
    expect([reads, store.state.remote?.hasRemoteChanges, store.state.status.pendingDownloads]).toEqual([1, false, 0]);
  });

  it("lists conflicts once at a time: events during a listing ask for one more after it", async () => {
    const store = createSyncStore({ emit: () => {} });
    store.applySyncStatus(configured());
    store.setRemoteStatus(remote("ws-1"));
    const answers: Array<() => void> = [];
    const service = fakeService({ listConflicts: () => new Promise((resolve) => answers.push(() => resolve([]))) });
    const events = Array.from({ length: 10 }, (_, i) => store.onStatusChanged(service, configured({ updatedAtMs: i + 2 })));
    expect(answers).toHaveLength(1);
    answers[0]();
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[1]();
    await Promise.all(events);
    expect(answers).toHaveLength(2);
  });

  it("answers false when the status cannot be read and keeps what it had", async () => {
    const store = createSyncStore({ emit: () => {} });
    store.applySyncStatus(configured({ pendingUploads: 3 }));
    expect(await store.refreshSyncStatus(fakeService())).toBe(false);
    expect(store.state.status.pendingUploads).toBe(3);
    store.reset();
    expect([store.state.status.phase, store.state.conflicts.length, store.state.remote]).toEqual(["notConfigured", 0, null]);
  });
});

describe("sync command service", () => {
  it("sends an absent passphrase as absent and maps the account's authorization", async () => {
    const sent: [string, unknown][] = [];
    const invoke = async <T,>(name: string, args?: Record<string, unknown>) => (sent.push([name, args]), null as T);
    let status: "granted" | "loginRequired" | "permissionRequired" = "granted";
    const account = { requestAuthorization: async () => ({ status, headers: null }) };
    const service = createSyncCommandService(invoke, () => account as never);
    await service.runOnce();
    await service.runOnce("alpha beta");
    await service.listWorkspaces();
    await service.getStatus();
    expect(sent).toEqual([
      ["sync_run_once", {}],
      ["sync_run_once", { passphrase: "alpha beta" }],
      ["sync_list_workspaces", {}],
      ["sync_get_status", { scanLocal: false }],
    ]);
    const states = [];
    for (status of ["granted", "loginRequired", "permissionRequired"] as const) states.push(await service.authState());
    expect(states).toEqual(["ready", "loginRequired", "permissionRequired"]);
    expect(await createSyncCommandService(invoke, () => null).authState()).toBe("ready");
  });
});

describe("debounced rescan", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("turns ten changes within 100 ms into one refresh 250 ms after the last", async () => {
    const runs: number[] = [];
    const start = Date.now();
    const runner = createDebouncedRunner(async () => void runs.push(Date.now() - start), 250);
    for (let i = 0; i < 10; i++) {
      runner.request();
      await vi.advanceTimersByTimeAsync(10);
    }
    await vi.advanceTimersByTimeAsync(239);
    expect(runs).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(runs).toEqual([340]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(runs).toHaveLength(1);
  });

  it("never overlaps a run: a request during one gives exactly one more after it", async () => {
    let active = 0;
    let most = 0;
    let finish: (() => void)[] = [];
    const runner = createDebouncedRunner(
      () =>
        new Promise<void>((resolve) => {
          active++;
          most = Math.max(most, active);
          finish.push(() => (active--, resolve()));
        }),
      250,
    );
    runner.request();
    await vi.advanceTimersByTimeAsync(250);
    expect(finish).toHaveLength(1);
    for (let i = 0; i < 3; i++) {
      runner.request();
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(finish).toHaveLength(1);
    finish.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(finish).toHaveLength(1);
    finish.shift()!();
    await vi.advanceTimersByTimeAsync(1000);
    expect([finish.length, most]).toEqual([0, 1]);
    runner.request();
    runner.cancel();
    await vi.advanceTimersByTimeAsync(1000);
    expect(finish).toHaveLength(0);
  });
});

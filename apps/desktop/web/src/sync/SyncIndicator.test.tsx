import { render } from "solid-js/web";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setSyncService, syncStore } from "./current";
import { createSyncCommandService, type SyncCommandService } from "./service";
import { SyncIndicator } from "./SyncIndicator";

const MARKUP = '<img src=x onerror="window.__pwned=1">';
const live = { configured: true, enabled: true, phase: "idle", remoteWorkspaceId: "ws", updatedAtMs: 1 };

function mount() {
  const host = document.body.appendChild(document.createElement("div"));
  const dispose = render(() => <SyncIndicator />, host);
  const pill = () => host.querySelector<HTMLButtonElement>('[data-testid="sync-pill"]');
  const popover = () => host.querySelector('[data-testid="sync-popover"]');
  return {
    host,
    pill,
    popover,
    click: (testid: string) => host.querySelector<HTMLButtonElement>(`[data-testid="${testid}"]`)!.click(),
    done: () => (dispose(), host.remove()),
  };
}

function service(over: Partial<SyncCommandService>): SyncCommandService {
  const base = createSyncCommandService(() => Promise.reject(new Error("unexpected")), () => null);
  return { ...base, listConflicts: async () => [], getCachedRemoteStatus: async () => null, ...over };
}

afterEach(() => {
  setSyncService(null);
  syncStore.reset();
});

describe("sync pill", () => {
  it("is hidden until sync is live, and renders service texts as text", async () => {
    const ui = mount();
    try {
      expect(ui.pill()).toBeNull();
      syncStore.applySyncStatus({ ...live, rootPath: MARKUP, lastErrorCategory: "quotaExceeded", lastError: `<b>${MARKUP}</b>` });
      expect(ui.pill()!.textContent).toBe("Quota reached");
      expect(ui.pill()!.title).toBe("Quota reached · Open Sync widget");
      expect(ui.pill()!.className).toContain("tone-error");
      ui.pill()!.click();
      expect(ui.popover()!.textContent).toContain(MARKUP);
      expect(ui.host.querySelector('[data-testid="sync-popover-error"]')!.textContent).toBe(`<b>${MARKUP}</b>`);
      expect(ui.host.querySelector("img, b")).toBeNull();
      document.body.dispatchEvent(new Event("pointerdown", { bubbles: true }));
      expect(ui.popover()).toBeNull();
    } finally {
      ui.done();
    }
  });

  it("shows a failed Sync Now by its category until the next action", async () => {
    let runs = 0;
    setSyncService(
      service({
        runOnce: async () => {
          runs++;
          throw { category: "loginRequired", message: "session expired" };
        },
        getStatus: async () => live as never,
      }),
    );
    syncStore.applySyncStatus(live);
    const ui = mount();
    try {
      ui.pill()!.click();
      ui.click("sync-now");
      await vi.waitFor(() => expect(ui.pill()!.textContent).toBe("Sign in"));
      expect(runs).toBe(1);
      expect(ui.pill()!.className).toContain("tone-error");
      expect(ui.host.querySelector('[data-testid="sync-popover-error"]')!.textContent).toBe("Sign in again before syncing.");
    } finally {
      ui.done();
    }
  });

  it("Refresh while signed out shows Sign in without contacting the service", async () => {
    const remote = vi.fn(async () => ({ workspaceId: "ws", hasRemoteChanges: false }));
    setSyncService(service({ authState: async () => "loginRequired", getRemoteStatus: remote }));
    syncStore.applySyncStatus(live);
    const ui = mount();
    try {
      ui.pill()!.click();
      ui.click("sync-refresh");
      await vi.waitFor(() => expect(ui.pill()!.textContent).toBe("Sign in"));
      expect(remote).not.toHaveBeenCalled();
    } finally {
      ui.done();
    }
  });
});

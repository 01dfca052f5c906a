// The built-in plug-in "core-sync": the sync command service "core-sync.sync", the sync store
// and its refresh rules, the title-bar pill and the settings section "Sync".

import { lazy } from "solid-js";
import type { AccountSessionService } from "../auth/service";
import { bridgeStatus, listen } from "../platform/bridge";
import type { PluginManifest } from "../plugins/types";
import { createDebouncedRunner } from "./refresh";
import { createSyncCommandService, SYNC_PLUGIN_ID, type SyncCommandService } from "./service";
import { setSyncService, syncService, syncStore } from "./current";
import { SyncIndicator } from "./SyncIndicator";

export const RESCAN_DEBOUNCE_MS = 250;
export const STATUS_POLL_MS = 5000;

/** "Sync Now" of the command: one run, then a scanning refresh whatever its outcome. */
export async function syncNow(service: SyncCommandService): Promise<void> {
  try {
    await service.runOnce();
  } catch {
    /* the status's lastError shows it */
  }
  await syncStore.refreshSyncStatus(service, { scanLocal: true });
}

const SyncSettings = lazy(() => import("./SyncSettings"));

export const coreSyncPlugin: PluginManifest = {
  id: SYNC_PLUGIN_ID,
  name: "Sync",
  version: "0.1.0",
  description: "End-to-end encrypted sync settings and status",
  canDisable: false,
  dependencies: ["core-auth"],
  commands: [
    {
      id: "core-sync.syncNow",
      label: "Sync Now",
      category: "Sync",
      execute: () => {
        const service = syncService();
        if (service) void syncNow(service);
      },
    },
  ],
  views: [
    { id: "core-sync.settings", label: "Sync", location: { slot: "settingsSection" }, order: 20, component: SyncSettings },
    { id: "core-sync.statusIndicator", label: "Sync Status", location: { slot: "titleBarRightAction" }, order: 40, component: SyncIndicator },
  ],
  activate(ctx) {
    const service = createSyncCommandService(
      (name, args) => ctx.invoke(name, args),
      () => ctx.services.get<AccountSessionService>("core-auth.auth"),
    );
    setSyncService(service);
    ctx.services.register("sync", service);
    let active = true;

    void syncStore.refreshSyncStatus(service, { scanLocal: true });

    const rescan = createDebouncedRunner(() => syncStore.refreshSyncStatus(service, { scanLocal: true }), RESCAN_DEBOUNCE_MS);

    let stopStatus: (() => void) | null = null;
    void listen<{ status?: unknown }>("sync:status-changed", (payload) => {
      if (!active) return;
      void syncStore.onStatusChanged(service, payload?.status);
      // A vault just restored has counted nothing yet (nor named the files that stop its push):
      // a scanning refresh tells.
      const st = payload?.status as { configured?: unknown; enabled?: unknown; pendingUnknown?: unknown } | undefined;
      if (st?.configured === true && st.enabled === true && st.pendingUnknown === true) rescan.request();
    }).then(
      (unlisten) => {
        if (active) stopStatus = unlisten;
        else unlisten();
      },
      (err) => console.error("[EventBus]", err),
    );

    ctx.vault.onFileChanged(() => rescan.request());

    // While the server is away (serve mode) the poll waits for it instead of failing every time.
    const poll = setInterval(() => {
      if (bridgeStatus() === "connected") void syncStore.refreshSyncStatus(service, { scanLocal: false });
    }, STATUS_POLL_MS);

    ctx.track(() => {
      active = false;
      rescan.cancel();
      clearInterval(poll);
      stopStatus?.();
      stopStatus = null;
      if (syncService() === service) setSyncService(null);
      syncStore.reset();
    });
  },
  reset() {
    syncStore.reset();
  },
};

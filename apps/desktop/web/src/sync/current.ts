// The page's one sync store and the slot of the active sync service, read by the pill, the
// command and the settings page.

import { eventBus } from "../plugins/events";
import type { SyncCommandService } from "./service";
import { createSyncStore } from "./store";

export const syncStore = createSyncStore({ emit: (name, payload) => eventBus.emit(name, payload) });

let current: SyncCommandService | null = null;

/** The active sync service, or null while "core-sync" is not active. */
export function syncService(): SyncCommandService | null {
  return current;
}

export function setSyncService(service: SyncCommandService | null): void {
  current = service;
}

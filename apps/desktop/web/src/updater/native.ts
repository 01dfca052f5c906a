// The store's operations over the native updater and process plug-ins.

import { invoke, listen } from "../platform/bridge";
import { relaunch } from "../platform/window";
import type { DownloadEvent, UpdateHandle, UpdaterOps } from "./store";

const PROGRESS_EVENT = "updater://download-progress";

export const nativeUpdaterOps: UpdaterOps = {
  async check(): Promise<UpdateHandle | null> {
    const found = await invoke<{ version: string } | null>("plugin:updater|check");
    if (!found) return null;
    return {
      version: found.version,
      async downloadAndInstall(onEvent) {
        const unlisten = await listen<DownloadEvent>(PROGRESS_EVENT, onEvent);
        try {
          await invoke("plugin:updater|download_and_install");
        } finally {
          unlisten();
        }
      },
    };
  },
  restart: () => relaunch(),
};

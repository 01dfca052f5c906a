// The updater store: one check at start, download and install with progress, restart.

import { createStore } from "solid-js/store";

export type UpdaterStatus = "idle" | "checking" | "available" | "downloading" | "ready" | "error";

export interface UpdaterState {
  status: UpdaterStatus;
  version: string | null;
  progress: number;
  errorMessage: string | null;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: Record<string, never> };

export interface UpdateHandle {
  version: string;
  downloadAndInstall(onEvent: (e: DownloadEvent) => void): Promise<void>;
}

/** What the store needs of the native updater and process plug-ins. */
export interface UpdaterOps {
  check(): Promise<UpdateHandle | null>;
  restart(): Promise<void>;
}

function messageOf(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

const initial = (): UpdaterState => ({ status: "idle", version: null, progress: 0, errorMessage: null });

export function createUpdaterStore(ops: UpdaterOps) {
  const [state, setState] = createStore<UpdaterState>(initial());
  let pending: UpdateHandle | null = null;
  let downloaded = 0;
  let total = 0;

  async function check(): Promise<void> {
    if (state.status === "downloading" || state.status === "ready") return;
    setState("status", "checking");
    try {
      const update = await ops.check();
      if (update) {
        pending = update;
        setState({ status: "available", version: update.version, progress: 0, errorMessage: null });
      } else {
        pending = null;
        downloaded = 0;
        total = 0;
        setState(initial());
      }
    } catch (err) {
      setState({ status: "error", errorMessage: messageOf(err) });
    }
  }

  function onEvent(e: DownloadEvent): void {
    if (e.event === "Started") {
      total = e.data.contentLength ?? 0;
      downloaded = 0;
      setState("progress", 0);
    } else if (e.event === "Progress") {
      downloaded += e.data.chunkLength;
      const pct = total > 0 ? (downloaded / total) * 100 : 0;
      setState("progress", Math.min(100, Math.max(0, pct)));
    } else if (e.event === "Finished") {
      setState("progress", 100);
    }
  }

  async function downloadAndInstall(): Promise<void> {
    if (!pending) {
      setState({ status: "error", errorMessage: "No update available" });
      return;
    }
    downloaded = 0;
    total = 0;
    setState({ status: "downloading", progress: 0 });
    try {
      await pending.downloadAndInstall(onEvent);
      setState({ status: "ready", progress: 100, errorMessage: null });
    } catch (err) {
      setState({ status: "error", errorMessage: messageOf(err) });
    }
  }

  return { state, check, downloadAndInstall, restart: () => ops.restart() };
}

export type UpdaterStore = ReturnType<typeof createUpdaterStore>;

import { describe, expect, it } from "vitest";
import { createUpdaterStore, type DownloadEvent, type UpdateHandle } from "./store";

function handle(events: DownloadEvent[], seen: number[], fail?: string): UpdateHandle {
  return {
    version: "2.0.0",
    async downloadAndInstall(on) {
      for (const e of events) {
        on(e);
        seen.push(store.state.progress);
      }
      if (fail) throw fail;
    },
  };
}
let store: ReturnType<typeof createUpdaterStore>;

describe("updater store", () => {
  it.each([
    {
      name: "with content length",
      events: [
        { event: "Started", data: { contentLength: 200 } },
        { event: "Progress", data: { chunkLength: 50 } },
        { event: "Progress", data: { chunkLength: 200 } },
        { event: "Finished" },
      ] as DownloadEvent[],
      progress: [0, 25, 100, 100],
    },
    {
      name: "no content length: 0% until Finished",
      events: [
        { event: "Started", data: {} },
        { event: "Progress", data: { chunkLength: 50 } },
        { event: "Progress", data: { chunkLength: 50 } },
        { event: "Finished" },
      ] as DownloadEvent[],
      progress: [0, 0, 0, 100],
    },
  ])("progress $name", async ({ events, progress }) => {
    const seen: number[] = [];
    store = createUpdaterStore({ check: async () => handle(events, seen), restart: async () => {} });
    await store.check();
    expect(store.state).toMatchObject({ status: "available", version: "2.0.0" });
    await store.downloadAndInstall();
    expect(seen).toEqual(progress);
    expect(store.state).toMatchObject({ status: "ready", progress: 100, errorMessage: null });
    await store.check(); // no check once ready
    expect(store.state.status).toBe("ready");
  });

  it("returns to idle when nothing is offered, and reports failures", async () => {
    let next: () => Promise<UpdateHandle | null> = async () => null;
    store = createUpdaterStore({ check: () => next(), restart: async () => {} });
    await store.check();
    expect(store.state).toEqual({ status: "idle", version: null, progress: 0, errorMessage: null });

    await store.downloadAndInstall();
    expect(store.state).toMatchObject({ status: "error", errorMessage: "No update available" });

    next = async () => Promise.reject(new Error("offline"));
    await store.check();
    expect(store.state).toMatchObject({ status: "error", errorMessage: "offline" });

    const seen: number[] = [];
    next = async () => handle([{ event: "Started", data: {} }], seen, "Update failed: signature");
    await store.check();
    await store.downloadAndInstall();
    expect(store.state).toMatchObject({ status: "error", errorMessage: "Update failed: signature", version: "2.0.0" });
  });
});

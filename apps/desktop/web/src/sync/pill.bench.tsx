// Run with: npx vitest bench --run --mode test src/sync/pill.bench.tsx
// The page side of a run moving 2,000 objects: 2,000 "sync:status-changed" statuses, each one
// more object uploaded, applied with the title-bar pill mounted, against the same statuses
// applied to a store that nobody draws (the peer). The pill must show the final counters as soon
// as the last status is applied; the printed figures are per run of 2,000 statuses.
import { render } from "solid-js/web";
import { bench, describe } from "vitest";
import { syncStore } from "./current";
import { createSyncCommandService } from "./service";
import { createSyncStore } from "./store";
import { SyncIndicator } from "./SyncIndicator";
import { initialTransfer } from "./types";

const OBJECTS = 2000;
const service = { ...createSyncCommandService(async () => [] as never, () => null), getCachedRemoteStatus: async () => null };
let stamp = 0;
const statuses = () =>
  Array.from({ length: OBJECTS }, (_, i) => ({
    configured: true,
    enabled: true,
    phase: "transferring",
    remoteWorkspaceId: "ws",
    pendingUploads: OBJECTS - i - 1,
    pendingDownloads: 0,
    conflictCount: 0,
    updatedAtMs: ++stamp,
    transfer: { ...initialTransfer(), active: true, direction: "upload", uploadTotalObjects: OBJECTS, uploadCompletedObjects: i + 1 },
  }));

let longestMs = 0;
async function replay(store: ReturnType<typeof createSyncStore>) {
  for (const s of statuses()) {
    const t0 = performance.now();
    await store.onStatusChanged(service, s);
    longestMs = Math.max(longestMs, performance.now() - t0);
  }
}

describe(`${OBJECTS} transfer statuses`, () => {
  const host = document.body.appendChild(document.createElement("div"));
  render(() => <SyncIndicator />, host);
  const bare = createSyncStore({ emit: () => {} });

  bench(
    "with the pill drawn",
    async () => {
      syncStore.reset();
      await replay(syncStore);
      const label = host.querySelector('[data-testid="sync-pill"]')?.textContent;
      if (label !== `Uploading ${OBJECTS}/${OBJECTS}`) throw new Error(`pill shows ${label} after the last status`);
    },
    { iterations: 5, teardown: () => console.log(`longest single status with the pill: ${longestMs.toFixed(2)} ms`) },
  );

  bench("store only (peer)", () => replay(bare), { iterations: 5 });
});

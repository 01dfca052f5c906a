import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { GraphSnapshot, IndexerStatus } from "../search/types";
import { node } from "./fixtures";
import { createGraphStore } from "./store";

const status = (over: Partial<IndexerStatus> = {}): IndexerStatus => ({
  state: "idle",
  totalDocs: 0,
  indexedDocs: 0,
  lastIndexedAt: 1,
  resolvedLinks: 0,
  unresolvedLinks: 0,
  ambiguousLinks: 0,
  error: null,
  ...over,
});

/** A search service whose snapshot calls resolve when the test says so. */
function service() {
  const waiting: (() => void)[] = [];
  let snapshot: GraphSnapshot = { nodes: [], links: [], adjacencyMap: {} };
  let nextStatus = status();
  let fail: unknown = null;
  const api = {
    getGraphSnapshot: vi.fn(
      () =>
        new Promise<GraphSnapshot>((resolve, reject) =>
          waiting.push(() => (fail !== null ? reject(fail) : resolve(snapshot))),
        ),
    ),
    getStatus: vi.fn(async () => nextStatus),
  };
  return {
    api,
    releaseAll: async () => {
      while (waiting.length) waiting.shift()!();
      await vi.advanceTimersByTimeAsync(0);
    },
    set(s: GraphSnapshot, st = status(), f: unknown = null) {
      snapshot = s;
      nextStatus = st;
      fail = f;
    },
  };
}

describe("graph store", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("takes the snapshot and status in one go, folders in code-point order", async () => {
    const svc = service();
    const store = createGraphStore(svc.api);
    svc.set(
      { nodes: [node("z/a.md", 0, "z"), node("\u{1F600}/b.md", 0, "\u{1F600}"), node("\uFF21/c.md", 0, "\uFF21")], links: [], adjacencyMap: {} },
      status({ lastIndexedAt: 42, error: "partial" }),
    );
    void store.buildGraphData();
    await svc.releaseAll();
    expect(store.state.clusters).toEqual(["z", "\uFF21", "\u{1F600}"]);
    expect(store.state).toMatchObject({ isIndexing: false, lastIndexedAt: 42, error: "partial" });
  });

  it("ten file changes within 300 ms cause one refresh", async () => {
    const svc = service();
    const store = createGraphStore(svc.api);
    for (let i = 0; i < 10; i++) {
      store.scheduleRebuild();
      await vi.advanceTimersByTimeAsync(25);
    }
    await vi.advanceTimersByTimeAsync(300);
    expect(svc.api.getGraphSnapshot).toHaveBeenCalledTimes(1);
  });

  it("triggers during a running refresh collapse into exactly one more", async () => {
    const svc = service();
    const store = createGraphStore(svc.api);
    void store.buildGraphData();
    void store.buildGraphData();
    void store.buildGraphData();
    expect(svc.api.getGraphSnapshot).toHaveBeenCalledTimes(1);
    await svc.releaseAll();
    expect(svc.api.getGraphSnapshot).toHaveBeenCalledTimes(2);
    await svc.releaseAll();
    expect(svc.api.getGraphSnapshot).toHaveBeenCalledTimes(2);
  });

  it("polls every 500 ms while indexing and stops once disposed", async () => {
    const svc = service();
    const store = createGraphStore(svc.api);
    svc.set({ nodes: [], links: [], adjacencyMap: {} }, status({ state: "indexing" }));
    void store.buildGraphData();
    await svc.releaseAll();
    expect(store.state.isIndexing).toBe(true);
    await vi.advanceTimersByTimeAsync(499);
    expect(svc.api.getGraphSnapshot).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(svc.api.getGraphSnapshot).toHaveBeenCalledTimes(2);
    store.dispose();
    await svc.releaseAll();
    await vi.advanceTimersByTimeAsync(2000);
    expect(svc.api.getGraphSnapshot).toHaveBeenCalledTimes(2);
  });

  it("a failed refresh keeps the previous nodes and shows the message; clear empties everything", async () => {
    const svc = service();
    const store = createGraphStore(svc.api);
    svc.set({ nodes: [node("a.md")], links: [], adjacencyMap: {} }, status({ state: "indexing" }));
    void store.buildGraphData();
    await svc.releaseAll();
    svc.set({ nodes: [], links: [], adjacencyMap: {} }, status(), new Error("index closed"));
    await vi.advanceTimersByTimeAsync(500);
    await svc.releaseAll();
    expect(store.state).toMatchObject({ isIndexing: false, error: "index closed" });
    expect(store.state.nodes).toHaveLength(1);
    store.clear();
    expect(store.state).toMatchObject({ nodes: [], clusters: [], lastIndexedAt: null, error: null });
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createSearchQuery, nextSelection, quickSearchKey, uniqueHits } from "./query";
import { createSearchService, createStatusStore, normalizeConfig } from "./service";
import type { SearchService, SimpleSearchResult } from "./types";

function result(query: string, n: number): SimpleSearchResult {
  const items = Array.from({ length: n }, (_, i) => ({
    docId: `notes/${query}-${i}.md`,
    sectionPath: [],
    sectionOrdinal: 0,
    snippet: "",
    kind: "Prose",
    score: 1,
  }));
  return { query, total: n, items };
}

/** A search service whose answers the test releases by hand, in any order. */
function manualService() {
  const pending: { query: string; resolve: (r: SimpleSearchResult) => void; reject: (e: unknown) => void }[] = [];
  const service = {
    querySimple: vi.fn(
      (query: string) => new Promise<SimpleSearchResult>((resolve, reject) => pending.push({ query, resolve, reject })),
    ),
  } as unknown as SearchService & { querySimple: ReturnType<typeof vi.fn> };
  return { service, pending };
}

const texts = { unavailable: () => "unavailable", failed: () => "failed" };

describe("search query", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("sends one request 250 ms after the last keystroke and none when the text is emptied first", async () => {
    const { service } = manualService();
    const q = createSearchQuery({ service: () => service, texts, withSelection: true });
    q.type("a");
    q.type("ab");
    q.type("abc");
    vi.advanceTimersByTime(249);
    expect(service.querySimple).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(service.querySimple).toHaveBeenCalledTimes(1);
    expect(service.querySimple).toHaveBeenCalledWith("abc", { maxResults: 20 });

    q.type("x");
    q.type("");
    vi.advanceTimersByTime(1000);
    expect(service.querySimple).toHaveBeenCalledTimes(1);
  });

  it("only the newest request writes, whatever order the answers come in", async () => {
    const { service, pending } = manualService();
    const q = createSearchQuery({ service: () => service, texts, withSelection: true });
    void q.run("first");
    void q.run("second");
    pending[1].resolve(result("second", 2));
    await vi.runAllTimersAsync();
    pending[0].resolve(result("first", 5));
    await vi.runAllTimersAsync();
    expect(q.state.results?.query).toBe("second");
    expect(q.state.selected).toBe(0);
    expect(q.state.loading).toBe(false);
  });

  it("an answer to a request the user emptied is discarded, and so is its failure", async () => {
    const { service, pending } = manualService();
    const q = createSearchQuery({ service: () => service, texts, withSelection: true });
    q.type("abc");
    vi.advanceTimersByTime(250);
    q.type("");
    pending[0].resolve(result("abc", 3));
    await vi.runAllTimersAsync();
    expect(q.state.results).toBeNull();

    void q.run("def");
    q.reset();
    pending[1].reject(new Error("boom"));
    await vi.runAllTimersAsync();
    expect(q.state.error).toBeNull();
  });

  it.each([
    ["an error object gives its message", new Error("bad pattern"), "bad pattern"],
    ["a plain text gives the generic text", "native text", "failed"],
  ])("failure: %s", async (_name, failure, shown) => {
    const { service, pending } = manualService();
    const q = createSearchQuery({ service: () => service, texts, withSelection: true });
    void q.run("x");
    pending[0].reject(failure);
    await vi.runAllTimersAsync();
    expect(q.state).toMatchObject({ results: null, error: shown, loading: false, selected: -1 });
  });

  it("without a service shows the unavailable text and calls nothing", async () => {
    const q = createSearchQuery({ service: () => null, texts });
    await q.run("x");
    expect(q.state.error).toBe("unavailable");
  });
});

describe("keyboard navigation", () => {
  it.each([
    // current, step, count, expected
    [-1, 1, 3, 0],
    [-1, -1, 3, 0],
    [0, -1, 3, 0],
    [2, 1, 3, 2],
    [1, 1, 3, 2],
    [-1, 1, 0, -1],
  ])("from %i by %i over %i hits goes to %i", (current, step, count, expected) => {
    expect(nextSelection(current, step, count)).toBe(expected);
  });

  it("Enter opens the selected hit and closes; with no hits it does nothing; Escape always closes", async () => {
    const { service, pending } = manualService();
    const q = createSearchQuery({ service: () => service, texts, withSelection: true });
    const close = vi.fn();
    const open = vi.fn();
    expect(quickSearchKey("Enter", q, { close, open })).toBe(true);
    expect(close).not.toHaveBeenCalled();
    expect(quickSearchKey("Escape", q, { close, open })).toBe(true);
    expect(close).toHaveBeenCalledTimes(1);

    const done = q.run("x");
    pending[0].resolve(result("x", 3));
    await done;
    quickSearchKey("ArrowDown", q, { close, open });
    quickSearchKey("ArrowDown", q, { close, open });
    quickSearchKey("ArrowDown", q, { close, open });
    quickSearchKey("Enter", q, { close, open });
    expect(open).toHaveBeenCalledWith(2);
    expect(close).toHaveBeenCalledTimes(2);
    expect(quickSearchKey("a", q, { close, open })).toBe(false);
  });
});

describe("search service and stores", () => {
  it("sends the documented arguments to the native commands", async () => {
    const calls: [string, unknown][] = [];
    const s = createSearchService(async (name, args) => {
      calls.push([name, args]);
      return undefined as never;
    });
    await s.querySimple("q");
    await s.queryAdvanced({ query: "a.+b", caseSensitive: true });
    await s.setConfig(normalizeConfig({ resolutionPolicy: "exact" }));
    expect(calls).toEqual([
      ["search_query_simple", { query: "q", maxResults: 20 }],
      ["search_query_advanced", { request: { query: "a.+b", caseSensitive: true, maxResults: 20 } }],
      [
        "search_set_config",
        {
          config: {
            storageLocation: "app-global",
            incrementalUpdates: true,
            reindexOnVaultOpen: true,
            resolutionPolicy: "closest-folder",
          },
        },
      ],
    ]);
  });

  it.each([
    ["not an object", "x", {}],
    ["unknown location", { storageLocation: "vault" }, {}],
    ["valid values", { storageLocation: "vault-local", incrementalUpdates: false }, { storageLocation: "vault-local", incrementalUpdates: false }],
    ["ill-typed flag", { reindexOnVaultOpen: "no" }, {}],
  ])("config normalisation: %s", (_n, stored, changes) => {
    expect(normalizeConfig(stored)).toEqual({ ...normalizeConfig(undefined), ...changes });
  });

  it("a poll announces each new lastIndexedAt once and a failed poll keeps the last status", async () => {
    const store = createStatusStore();
    const answers: unknown[] = [
      { state: "indexing", totalDocs: 3, indexedDocs: 1, lastIndexedAt: null, resolvedLinks: 0, unresolvedLinks: 0, ambiguousLinks: 0 },
      { state: "idle", totalDocs: 3, indexedDocs: 3, lastIndexedAt: 10, resolvedLinks: 2, unresolvedLinks: 1, ambiguousLinks: 0, error: null },
      { state: "idle", totalDocs: 3, indexedDocs: 3, lastIndexedAt: 10, resolvedLinks: 2, unresolvedLinks: 1, ambiguousLinks: 0, error: null },
      new Error("down"),
    ];
    const service = {
      getStatus: async () => {
        const a = answers.shift();
        if (a instanceof Error) throw a;
        return a;
      },
    } as unknown as SearchService;
    const updated = vi.fn();
    for (let i = 0; i < 4; i++) await store.poll(service, updated);
    expect(updated).toHaveBeenCalledTimes(1);
    expect(store.status).toMatchObject({ state: "idle", indexedDocs: 3, lastIndexedAt: 10, error: null });
    store.reset();
    expect(store.status).toMatchObject({ state: "idle", totalDocs: 0, lastIndexedAt: null });
  });
});

describe("listed hits", () => {
  const hit = (sectionPath: string[], snippet: string, kind = "Heading", docId = "Roadmap.md") => ({
    docId,
    title: "Roadmap",
    sectionPath,
    sectionOrdinal: 0,
    snippet,
    kind,
    score: 1,
  });

  it("a title hit and the note's first heading are one entry, opening at the heading", () => {
    const items = [hit([], "Roadmap"), hit(["Roadmap"], "Roadmap"), hit(["Roadmap"], "Plans", "Prose"), hit(["Roadmap", "Later"], "Later")];
    expect(uniqueHits(items)).toEqual([hit(["Roadmap"], "Roadmap"), items[2], items[3]]);
  });

  it.each([
    ["another note's heading", [hit([], "Roadmap"), hit(["Roadmap"], "Roadmap", "Heading", "Other.md")]],
    ["a deeper heading with the same text", [hit(["Roadmap"], "Roadmap"), hit(["Roadmap", "Roadmap"], "Roadmap")]],
    ["prose repeating the title", [hit([], "Roadmap"), hit(["Roadmap"], "Roadmap", "Prose")]],
  ])("%s stays its own entry", (_name, items) => {
    expect(uniqueHits(items)).toEqual(items);
  });

  it("refresh asks again at once for the current text, and not for an empty one", async () => {
    const service = { querySimple: vi.fn(async (q: string) => result(q, 1)) } as unknown as SearchService & {
      querySimple: ReturnType<typeof vi.fn>;
    };
    const q = createSearchQuery({ service: () => service, texts });
    q.refresh();
    expect(service.querySimple).not.toHaveBeenCalled();
    q.type("abc");
    q.refresh();
    expect(service.querySimple).toHaveBeenCalledTimes(1);
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 300));
    // The pending typing timer was replaced by the refresh.
    expect(service.querySimple).toHaveBeenCalledTimes(1);
  });
});

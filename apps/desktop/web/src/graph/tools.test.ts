import { describe, expect, it } from "vitest";
import type { SearchService, SimpleSearchHit } from "../search/types";
import { node, smallVault } from "./fixtures";
import { backlinksOf, countArg, createGraphTools } from "./tools";

const hit = (docId: string, score: number, title?: string): SimpleSearchHit => ({
  docId,
  title,
  score,
  sectionPath: [],
  sectionOrdinal: 0,
  snippet: "",
  kind: "Prose",
});

function tools(hits: SimpleSearchHit[] = []) {
  const g = smallVault();
  for (let i = 0; i < 25; i++) g.nodes.push(node(`z/orphan-${String(i).padStart(2, "0")}.md`));
  const queries: string[] = [];
  const search = {
    getStatus: async () => ({ state: "idle" }),
    querySimple: async (q: string) => {
      queries.push(q);
      return { query: q, total: hits.length, items: hits };
    },
  } as unknown as SearchService;
  const list = createGraphTools(() => g, search);
  const run = async (name: string, args: Record<string, unknown>) =>
    JSON.parse(await list.find((t) => t.name === name)!.handler(args));
  return { run, queries, list };
}

describe("graph tools", () => {
  it.each([
    [-1, 20],
    ["5", 20],
    [2.7, 2],
    [Infinity, 20],
    [0, 0],
    [undefined, 20],
  ])("limit %s counts as %i", (value, expected) => {
    expect(countArg(value, 20)).toBe(expected);
  });

  it("find_orphan_notes lists unlinked notes by path up to the limit", async () => {
    const { run } = tools();
    const { notes } = await run("find_orphan_notes", { limit: 2.7 });
    expect(notes).toEqual([
      { path: "c/lonely.md", name: "lonely", degree: 0 },
      { path: "z/orphan-00.md", name: "orphan-00", degree: 0 },
    ]);
    expect((await run("find_orphan_notes", { limit: "5" })).notes).toHaveLength(20);
  });

  it("find_related_notes names neighbours and requires a path", async () => {
    const { run } = tools();
    expect(await run("find_related_notes", { path: "b/two.md" })).toEqual({
      path: "b/two.md",
      related: [
        { path: "a/hub.md", name: "hub" },
        { path: "b/three.md", name: "three" },
      ],
    });
    await expect(run("find_related_notes", { path: "" })).rejects.toThrow("path is required");
  });

  it("suggest_links skips the note itself, linked notes and repeats, sorted by score then path", async () => {
    const { run, queries } = tools([
      hit("a/hub.md", 9),
      hit("a/one.md", 8),
      hit("z/orphan-01.md", 3),
      hit("z/orphan-00.md", 3, "Zero"),
      hit("z/orphan-01.md", 7),
      hit("", 10),
      hit("c/lonely.md", 5),
    ]);
    const out = await run("suggest_links", { path: "a/hub.md", max_results: 2 });
    expect(queries).toEqual(["hub"]);
    expect(out.candidates).toEqual([
      { path: "c/lonely.md", title: "lonely", score: 5, reason: "content similarity" },
      { path: "z/orphan-00.md", title: "Zero", score: 3, reason: "content similarity" },
    ]);
    await run("suggest_links", { path: "notes/Some Note.MARKDOWN" });
    expect(queries[1]).toBe("Some Note");
  });

  it("get_vault_stats counts notes, links and unlinked notes with the status", async () => {
    const { run } = tools();
    expect(await run("get_vault_stats", {})).toEqual({ totalNotes: 31, totalLinks: 4, orphanNotes: 26, indexerStatus: { state: "idle" } });
  });
});

describe("backlinks", () => {
  it("lists sources in link order, titled by node name or file name", () => {
    const g = smallVault();
    g.links.push({ source: "gone/Old.TXT", target: "a/hub.md" });
    expect(backlinksOf(g, "a/hub.md")).toEqual([
      { path: "c/four.md", title: "four" },
      { path: "gone/Old.TXT", title: "Old" },
    ]);
  });
});

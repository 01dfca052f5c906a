import { describe, expect, test } from "vitest";
import { badge, countDecisions, decisionEntry, displayName, journalEntry, memoryEntry, readFrontmatter, sortEntries, wikiEntry } from "./model";

describe("front matter", () => {
  test("scalars, quotes, empty and block lists; other lines ignored", () => {
    const text = [
      "---",
      "id: mem_1",
      'title: "Quoted: yes"',
      "kind: 'fact'",
      "tags:",
      "  - one",
      '  - "two"',
      "empty: []",
      "blank:",
      "  nested: ignored",
      "not a key line",
      "---",
      "body: not front matter",
    ].join("\r\n");
    expect(readFrontmatter(text)).toEqual({ id: "mem_1", title: "Quoted: yes", kind: "fact", tags: ["one", "two"], empty: [] });
  });

  test.each([
    ["no fences", "# Title\n"],
    ["no closing fence", "---\nid: x\n"],
    ["closing fence without newline", "---\nid: x\n---"],
    ["not at the start", "\n---\nid: x\n---\n"],
  ])("%s has none", (_label, text) => {
    expect(readFrontmatter(text)).toBeNull();
  });

  test("an empty block is front matter without keys", () => {
    expect(readFrontmatter("---\n---\nbody\n")).toEqual({});
  });
});

const decisionDoc = (front: string) =>
  [
    front,
    "```tavo-decision",
    "id: d1",
    "required: true",
    "```",
    "```tavo-decision",
    "id: d2",
    "selected_option_id: yes",
    "```",
    "```tavo-decision",
    "id: d3",
    "required: false",
    "```",
    "```tavo-decision",
    "id: unterminated",
  ].join("\n");

describe("entries", () => {
  test("decision documents: counts, defaults, the proposal title from the file name, none without front matter", () => {
    expect(countDecisions(decisionDoc(""))).toEqual({ decisionCount: 3, missingRequiredCount: 1 });
    expect(decisionEntry("Knowledge/decisions/a-b.md", decisionDoc("---\nstatus: pending\ntarget_kind: wiki\n---"))).toEqual({
      path: "Knowledge/decisions/a-b.md",
      title: "A b",
      targetKind: "wiki",
      status: "pending",
      updatedAt: undefined,
      decisionCount: 3,
      missingRequiredCount: 1,
    });
    expect(decisionEntry("x.md", "---\ntitle: T\ntarget_kind: other\n---\n")).toMatchObject({ title: "T", targetKind: "unknown", status: "unknown" });
    expect(decisionEntry("x.md", "no front matter")).toBeNull();
    expect(decisionEntry("Knowledge/decisions/2026-03-04T050607Z-team-habits.md", "---\nstatus: pending\n---\n")?.title).toBe("Team habits");
  });

  test("memory items and wiki pages need id and title", () => {
    const fm = "---\nid: mem_1\ntitle: Tea\ntags:\n  - drinks\nupdated_at: 2026-01-01\n---\n";
    expect(memoryEntry("m.md", fm)).toEqual({ path: "m.md", id: "mem_1", title: "Tea", status: "unknown", updatedAt: "2026-01-01", kind: undefined, tags: ["drinks"] });
    expect(memoryEntry("m.md", "---\nid: mem_1\n---\n")).toBeNull();
    expect(wikiEntry("w.md", "---\ntitle: T\n---\n")).toBeNull();
    expect(wikiEntry("w.md", "---\nid: w\ntitle: T\npage_type: concept\nstatus: active\n---\n")).toMatchObject({ pageType: "concept", status: "active", tags: [] });
  });

  test("journals: valid JSON only, string paths only", () => {
    expect(journalEntry("j.json", "{not json")).toBeNull();
    expect(journalEntry("j.json", '{"doc_id":"doc_1","state":"staged","created_paths":["a.md",3]}')).toEqual({
      path: "j.json",
      docId: "doc_1",
      decisionDocumentPath: undefined,
      state: "staged",
      updatedAt: undefined,
      error: undefined,
      createdPaths: ["a.md"],
    });
  });
});

test("sorting: updatedAt descending, missing last, then path", () => {
  const sorted = sortEntries([
    { path: "c", updatedAt: undefined },
    { path: "b", updatedAt: "2026-01-01" },
    { path: "a", updatedAt: undefined },
    { path: "d", updatedAt: "2026-02-01" },
    { path: "a2", updatedAt: "2026-01-01" },
  ]);
  expect(sorted.map((e) => e.path)).toEqual(["d", "a2", "b", "a", "c"]);
});

test.each([
  ["Notes/my-big__idea.md", "my big idea"],
  ["Notes\\x.tar.gz", "x.tar"],
  ["-draft-.md", "draft"],
  ["README", "README"],
  [null, ""],
])("display name of %s is %s", (path, name) => {
  expect(displayName(path)).toBe(name);
});

test.each([
  ["partially_applied", "partially applied", "warning"],
  ["yes", "yes", "success"],
  ["no", "no", "error"],
  ["archived", "archived", "muted"],
  [undefined, "unknown", "muted"],
])("badge %s", (value, text, tone) => {
  expect(badge(value)).toEqual({ text, tone });
});

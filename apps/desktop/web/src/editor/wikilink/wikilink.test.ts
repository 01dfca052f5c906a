import { describe, expect, test } from "vitest";
import { createDefaultBridge } from "../markdown/default";
import { wikilinkDisplayName } from "../model/schema";
import { noteList, rankNotes, wikilinkQuery } from "./notes";

const bridge = createDefaultBridge();
const inline = (md: string) => bridge.parse(md).content![0].content;

describe("wikilink syntax", () => {
  test.each([
    ["target only", "[[Start]]", { target: "Start", alias: null }],
    ["target and alias", "[[docs/Start.md|Intro]]", { target: "docs/Start.md", alias: "Intro" }],
    ["a target may hold an opening bracket", "[[a[b]]", { target: "a[b", alias: null }],
    ["the alias runs to the first closing bracket", "[[t|a|b]]", { target: "t", alias: "a|b" }],
  ])("%s", (_n, md, attrs) => {
    expect(inline(md)).toEqual([{ type: "wikilink", attrs }]);
    expect(bridge.stringify(bridge.parse(md))).toBe(md + "\n");
  });

  test.each([
    ["nothing after the bar", "[[target|]]"],
    ["beginning with the bar", "[[|alias]]"],
    ["a single closing bracket inside", "[[a]b]]"],
    ["a line ending inside", "[[a\nb]]"],
    ["empty", "[[]]"],
  ])("%s is plain text", (_n, md) => {
    expect(inline(md)?.some((n) => n.type === "wikilink")).toBe(false);
    const once = bridge.stringify(bridge.parse(md));
    expect(bridge.stringify(bridge.parse(once))).toBe(once);
  });

  test("a literal double bracket in text is escaped so it does not read back as a link", () => {
    const doc = { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "[[not a link]]" }] }] };
    expect(bridge.parse(bridge.stringify(doc))).toEqual(doc);
  });

  test.each([
    ["docs/Start.md", "Intro", "Intro"],
    ["docs/Start.md", null, "Start"],
    ["Start", null, "Start"],
  ])("the link to %s with alias %s shows %s", (target, alias, shown) => {
    expect(wikilinkDisplayName(target, alias)).toBe(shown);
  });
});

describe("autocomplete", () => {
  const tree = [
    {
      name: "docs",
      path: "docs",
      is_directory: true,
      children: [
        { name: "Start.md", path: "docs/Start.md" },
        { name: "image.png", path: "docs/image.png" },
      ],
    },
    { name: "Restart notes.md", path: "Restart notes.md" },
    { name: "Starter.md", path: "Starter.md" },
    { name: "Other.md", path: "Other.md" },
    { name: "Zeta.md", path: "zeta.md" },
  ];
  const notes = noteList(tree);

  test("the note list walks the tree in order and takes only Markdown files", () => {
    expect(notes).toEqual([
      { name: "Start", path: "docs/Start.md", folder: "docs" },
      { name: "Restart notes", path: "Restart notes.md", folder: "" },
      { name: "Starter", path: "Starter.md", folder: "" },
      { name: "Other", path: "Other.md", folder: "" },
      { name: "Zeta", path: "zeta.md", folder: "" },
    ]);
  });

  test("prefix beats contains beats path; shorter names first; the current file is never listed", () => {
    expect(rankNotes(notes, "start", null).map((n) => n.name)).toEqual(["Start", "Starter", "Restart notes"]);
    expect(rankNotes(notes, "DOCS", null).map((n) => n.name)).toEqual(["Start"]);
    expect(rankNotes(notes, "start", "DOCS/start.md").map((n) => n.name)).toEqual(["Starter", "Restart notes"]);
    expect(rankNotes(notes, "", "Other.md").map((n) => n.name)).toEqual(["Start", "Restart notes", "Starter", "Zeta"]);
  });

  test("names of 99 characters and more score alike and keep tree order", () => {
    const long = [
      { name: "a".repeat(120), path: "x.md", folder: "" },
      { name: "a".repeat(99), path: "y.md", folder: "" },
    ];
    expect(rankNotes(long, "a", null).map((n) => n.path)).toEqual(["x.md", "y.md"]);
  });

  test.each([
    ["see [[Sta", { query: "Sta", offset: 4 }],
    ["[[", { query: "", offset: 0 }],
    ["[[a|b", null],
    ["[[a]", null],
    ["[[x]] then [[y", { query: "y", offset: 11 }],
  ])("query of %j", (text, expected) => {
    expect(wikilinkQuery(text)).toEqual(expected);
  });
});

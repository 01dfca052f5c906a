import { describe, expect, test } from "vitest";
import { editorSchema } from "../model/schema";
import { normaliseBlock } from "../model/normalise";
import { createDefaultBridge } from "./default";
import { createBridge } from "./bridge";
import { coreMarkdown } from "./core";
import type { DocNode } from "./types";

const bridge = createDefaultBridge();
const p = (text: string): DocNode => ({ type: "paragraph", content: [{ type: "text", text }] });
const roundTrip = (md: string) => bridge.stringify(bridge.parse(md));

describe("parse and stringify", () => {
  test("every parsed document is valid for the editor schema", () => {
    const md = [
      "---\nk: v\n---",
      "# T",
      "a *b* **c** ~~d~~ `e` [f](u) [[g|h]]",
      "- [x] t\n  1. n",
      "> q\n>\n> - l",
      "| a | b |\n| - | - |\n| c |  |",
      "```js\nx\n```",
      "<div>\nraw\n</div>",
      "![i](s)",
      "---",
      "[r]: /u",
    ].join("\n\n");
    expect(() => editorSchema.nodeFromJSON(bridge.parse(md)).check()).not.toThrow();
  });

  test("an empty file is one empty paragraph and writes back as nothing", () => {
    expect(bridge.parse("")).toEqual({ type: "doc", content: [{ type: "paragraph" }] });
    expect(bridge.stringify(bridge.parse(""))).toBe("");
  });

  test("empty top-level paragraphs are kept as ::br lines", () => {
    const doc: DocNode = { type: "doc", content: [p("a"), { type: "paragraph" }, { type: "paragraph" }, p("b")] };
    const md = bridge.stringify(doc);
    expect(md).toBe("a\n\n::br\n\n::br\n\nb\n");
    expect(bridge.parse(md)).toEqual(doc);
  });

  test.each([
    ["a soft line break stays a plain line ending", "one\ntwo\n", "one\ntwo\n"],
    ["a hard line break stays one", "one  \ntwo\n", "one\\\ntwo\n"],
    ["text after a soft line break reading as a marker is escaped", "one\n\\- two\n", "one\n\\- two\n"],
    ["bullets followed by a task item form one list", "- a\n- b\n\n* [ ] c\n", "- a\n- b\n- [ ] c\n"],
    ["ordered list keeps its start and numbers upward", "3. a\n1. b\n1. c\n", "3. a\n4. b\n5. c\n"],
    ["bold inline code", "**`x y`**\n", "**`x y`**\n"],
    ["front matter with CRLF is written with LF", "---\r\na: 1\r\nb: 2\r\n---\r\n\r\ntext\r\n", "---\na: 1\nb: 2\n---\n\ntext\n"],
    ["a heading's line break is written as a tag", "Foo\\\nbar\n===\n", "# Foo<br>bar\n"],
    ["a heading's soft line break is written as a space", "Foo\nbar\n===\n", "# Foo bar\n"],
    ["text reading as the marker line is escaped", "\\::br\n", "\\::br\n"],
    ["text reading as a directive line is escaped", "\\::video\n\n\\:::\n", "\\::video\n\n\\:::\n"],
    ["a document starting with a rule does not open front matter", "***\n\n---\n", "***\n\n---\n"],
    ["fenced html code stays fenced", "```html\n<b>x</b>\n```\n", "```html\n<b>x</b>\n```\n"],
    ["the info string after the language is kept", "```js title=a.js\nx\n```\n", "```js title=a.js\nx\n```\n"],
    ["an image title is kept", '![alt](src "title")\n', '![alt](src "title")\n'],
  ])("%s", (_name, md, expected) => {
    expect(roundTrip(md)).toBe(expected);
    expect(roundTrip(expected)).toBe(expected);
  });

  test("a text directive is ordinary text", () => {
    expect(bridge.parse("say :name[x]{a=b}").content).toEqual([p("say :name[x]{a=b}")]);
  });

  test("bold inline code is text with both marks", () => {
    expect(bridge.parse("**`x`**").content?.[0].content).toEqual([
      { type: "text", text: "x", marks: [{ type: "bold" }, { type: "code" }] },
    ]);
  });

  test("a paragraph is split around its images", () => {
    expect(bridge.parse("before ![a](s) after").content?.map((n) => n.type)).toEqual(["paragraph", "image", "paragraph"]);
  });
});

describe("constructs without a node survive verbatim", () => {
  test.each([
    ["footnote call and definition", "See[^n] here.\n\n[^n]: The note\n    continues.\n"],
    ["link reference and its definition", "A [ref][x] and [x].\n\n[x]: https://e.com \"T\"\n"],
    ["reference image", "![logo][l]\n\n[l]: /l.png\n"],
    ["linked image", "[![b](https://i/b.svg)](https://e.com) tail\n"],
    ["inline HTML", "Press <kbd>Ctrl</kbd> now.\n"],
    ["HTML block", "<details>\n<summary>S</summary>\n\nBody\n\n</details>\n"],
    ["leaf and container directive lines", "::video{id=1}\n:::note{.x}\nhello\n:::\n"],
    ["colons in text", "a:b at 9:30, ::br inside a line\n"],
    ["the marker line inside a quote", "> ::br\n"],
    ["definition inside a list item", "- a\n\n  [r]: /u\n- b\n"],
    ["multi-line reference inside a quote", "> see [a\n> b][r]\n\n[r]: /u\n"],
  ])("%s", (_name, md) => {
    expect(roundTrip(md)).toBe(md);
  });
});

describe("tables", () => {
  test("a hard break in a cell is written as <br> and read back in the same row", () => {
    const cell = (type: string, content: DocNode[]): DocNode => ({
      type,
      attrs: { colspan: 1, rowspan: 1, colwidth: null },
      content: [{ type: "paragraph", content }],
    });
    const doc: DocNode = {
      type: "doc",
      content: [
        {
          type: "table",
          content: [
            { type: "tableRow", content: [cell("tableHeaderCell", [{ type: "text", text: "h" }])] },
            {
              type: "tableRow",
              content: [cell("tableCell", [{ type: "text", text: "a" }, { type: "hardBreak" }, { type: "text", text: "b" }])],
            },
          ],
        },
      ],
    };
    const md = bridge.stringify(doc);
    expect(md).toBe("| h      |\n| ------ |\n| a<br>b |\n");
    expect(bridge.parse(md)).toEqual(doc);
  });

  test("column alignment is read onto the cells, drawn and written back", () => {
    const md = "| l | c | r | n |\n| :- | :-: | -: | - |\n| 1 | 2 | 3 | 4 |\n";
    const table = bridge.parse(md).content![0];
    expect(table.content!.map((r) => r.content!.map((c) => c.attrs?.align ?? null))).toEqual([
      ["left", "center", "right", null],
      ["left", "center", "right", null],
    ]);
    expect(roundTrip(md).split("\n")[1]).toMatch(/^\| :-+ \| :-+: \| -+: \| -+ \|$/);
    const cell = editorSchema.nodeFromJSON(bridge.parse(md)).firstChild!.child(1).child(1);
    const dom = (cell.type.spec.toDOM!(cell) as [string, Record<string, string>])[1];
    expect(dom.style).toBe("text-align: center;");
  });

  test("header row, escaped pipes and wikilinks with an alias", () => {
    const md = "| a | b |\n| - | - |\n| x \\| y | [[p\\|q]] |\n";
    const table = bridge.parse(md).content![0];
    expect(table.content!.map((r) => r.content!.map((c) => c.type))).toEqual([
      ["tableHeaderCell", "tableHeaderCell"],
      ["tableCell", "tableCell"],
    ]);
    expect(table.content![1].content![1].content![0].content).toEqual([
      { type: "wikilink", attrs: { target: "p", alias: "q" } },
    ]);
    expect(roundTrip(roundTrip(md))).toBe(roundTrip(md));
    expect(roundTrip(md)).toContain("[[p\\|q]]");
  });

  test("several blocks of one cell are kept apart", () => {
    const doc: DocNode = {
      type: "doc",
      content: [
        {
          type: "table",
          content: [
            {
              type: "tableRow",
              content: [{ type: "tableHeaderCell", content: [p("one"), p("two")] }],
            },
          ],
        },
      ],
    };
    expect(bridge.stringify(doc)).toContain("one<br>two");
  });
});

describe("saving keeps the blocks the user did not change as they were read", () => {
  const open = (md: string) => normaliseBlock(bridge.parse(md, { keepSource: true }));
  const item = (text: string): DocNode => ({ type: "list", attrs: { kind: "bullet" }, content: [p(text)] });
  const setText = (block: DocNode, text: string) => {
    (block.content![0].type === "text" ? block : block.content![0]).content = [{ type: "text", text }];
  };
  test.each<[string, string, (blocks: DocNode[]) => void, string]>([
    ["unchanged, odd spacing and all", "Para\none\n\n\n*  star\n*  item\n\n__x__\n", () => {}, "Para\none\n\n\n*  star\n*  item\n\n__x__\n"],
    ["an edited block keeps the spacing around it", "A\n\n\nB\n  line\n\n\nC", (b) => setText(b[1], "Bee"), "A\n\n\nBee\n\n\nC"],
    ["an inserted paragraph", "A\n\nB\n", (b) => b.splice(1, 0, p("X")), "A\n\nX\n\nB\n"],
    ["a removed paragraph", "A\n\nB\n\nC\n", (b) => b.splice(1, 1), "A\n\nC\n"],
    ["an edited item of a loose list", "- a\n\n- b\n\n- c\n", (b) => setText(b[1], "B2"), "- a\n\n- B2\n\n- c\n"],
    ["an item added to a star list", "* a\n* b\n\nP\n", (b) => b.splice(2, 0, item("new")), "* a\n* b\n* new\n\nP\n"],
    ["an emptied paragraph stays a blank-line marker", "A\n\nB\n\nC\n", (b) => delete b[1].content, "A\n\n::br\n\nC\n"],
  ])("%s", (_name, md, edit, expected) => {
    const doc = open(md);
    edit(doc.content!);
    expect(bridge.stringify(normaliseBlock(doc))).toBe(expected);
  });
});

describe("a changed block beside a kept one reads back as the same blocks", () => {
  const open = (md: string) => normaliseBlock(bridge.parse(md, { keepSource: true }));
  const h = (level: number, text: string): DocNode => ({ type: "heading", attrs: { level }, content: [{ type: "text", text }] });
  const blocks = (doc: DocNode) => normaliseBlock({ type: "doc", content: doc.content }).content;
  test.each<[string, string, (b: DocNode[]) => void]>([
    ["the last item lifted out of its list", "- one\n- two\n", (b) => (b[1] = p("two"))],
    ["a middle item lifted out", "- a\n- b\n- c\n\nEnd\n", (b) => (b[1] = p("b"))],
    ["the first item lifted out", "Intro\n\n- a\n- b\n", (b) => (b[1] = p("a"))],
    ["an item after a paragraph it interrupted, lifted out", "Para\n- item\n", (b) => (b[1] = p("item"))],
    ["a heading over its paragraph turned into a paragraph", "# H\ntext\n", (b) => (b[0] = p("H"))],
    ["a paragraph under a heading turned into a list item", "# H\ntext\n\nNext\n", (b) => (b[1] = { type: "list", attrs: { kind: "ordered", order: 3 }, content: [p("text")] })],
    ["an item turned into a heading", "- a\n- b\n- c\n", (b) => (b[1] = h(2, "b"))],
    ["an item edited in place", "* a\n* b\n* c\n", (b) => (b[1].content![0] = p("B"))],
  ])("%s", (_name, md, edit) => {
    const doc = open(md);
    edit(doc.content!);
    const written = bridge.stringify(normaliseBlock(doc));
    expect(blocks(bridge.parse(written)), written).toEqual(blocks(doc));
  });
});

test("text of a construct without a group is never reused: a deleted block stays deleted", () => {
  // Headings get no group here, as when a block cannot be brought into the editor's form.
  const strict = createBridge([coreMarkdown], {
    normalise: (b) => {
      if (b.type === "heading") throw new Error("no editor form");
      return normaliseBlock(b);
    },
  });
  const open = (md: string) => normaliseBlock(strict.parse(md, { keepSource: true }));
  const md = "A\n\n# H\n\nB\n\n# T\n";
  expect(strict.stringify(open(md))).toBe(md);
  const doc = open(md);
  doc.content!.splice(1, 1);
  doc.content!.pop();
  expect(strict.stringify(doc)).toBe("A\n\nB\n");
});

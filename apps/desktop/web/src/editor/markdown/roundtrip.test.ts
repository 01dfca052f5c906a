// @vitest-environment node
// Parse then serialise real Markdown written elsewhere: one pass reaches a fixpoint and no
// word of the source is lost.

import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { gunzipSync } from "node:zlib";
import { join, resolve } from "node:path";
import { describe, expect, test } from "vitest";
import { unified } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import { createDefaultBridge } from "./default";
import { createBridge, syntaxPlugin } from "./bridge";
import { mayDefine, parseInPieces } from "./blocks";
import { coreMarkdown } from "./core";
import { knowledgeMarkdown } from "./knowledge";
import { wikilinkMarkdown } from "../wikilink/markdown";
import { normaliseBlock } from "../model/normalise";
import type { DocumentSource } from "./source";
import type { DocNode, MdNode } from "./types";

const WEB_ROOT = resolve(__dirname, "../../..");
const SPEC = resolve(WEB_ROOT, "../../../tests/corpora/node_modules/commonmark-spec/spec.txt");
// Debian's Node.js API pages, unpacked by the set-up script when the package can be fetched.
const NODE_API = resolve(WEB_ROOT, "../../../tests/corpora/debian/usr/share/doc/nodejs/api");

function nodeApiPages(): { name: string; text: string }[] {
  if (!existsSync(NODE_API)) return [];
  return readdirSync(NODE_API)
    .filter((f) => f.endsWith(".md") || f.endsWith(".md.gz"))
    .map((f) => {
      const raw = readFileSync(join(NODE_API, f));
      return { name: f, text: (f.endsWith(".gz") ? gunzipSync(raw) : raw).toString("utf8") };
    });
}

function specExamples(): { name: string; text: string }[] {
  const text = readFileSync(SPEC, "utf8").replace(/\r\n?/g, "\n").replace(/^<!-- END TESTS -->[\s\S]*/m, "");
  const out: { name: string; text: string }[] = [];
  const re = /^`{32} example\n([\s\S]*?)^\.\n[\s\S]*?^`{32}$/gm;
  for (let m = re.exec(text), n = 1; m; m = re.exec(text), n++) {
    out.push({ name: `commonmark example ${n}`, text: m[1].replace(/→/g, "\t") });
  }
  return out;
}

function packageDocs(): { name: string; text: string }[] {
  const out: { name: string; text: string }[] = [];
  const visit = (dir: string, depth: number) => {
    for (const entry of readdirSync(dir)) {
      const path = join(dir, entry);
      let st;
      try {
        st = statSync(path);
      } catch {
        continue;
      }
      if (st.isDirectory()) {
        if (depth < 3 && entry !== ".bin" && entry !== "node_modules") visit(path, depth + 1);
      } else if (/^(readme|changelog)(\.md|\.markdown)?$/i.test(entry) && st.size < 400_000) {
        out.push({ name: path.slice(WEB_ROOT.length + 1), text: readFileSync(path, "utf8") });
      }
    }
  };
  visit(join(WEB_ROOT, "node_modules"), 0);
  return out;
}

// Words of a syntax tree: every literal value, address, alternative text and title.
function words(tree: MdNode): Map<string, number> {
  const counts = new Map<string, number>();
  const add = (s: unknown) => {
    if (typeof s !== "string") return;
    for (const w of s.match(/[\p{L}\p{N}]+/gu) ?? []) counts.set(w, (counts.get(w) ?? 0) + 1);
  };
  const walk = (n: MdNode) => {
    // A line-break tag is read as a line break: its name is markup, not a word.
    if (n.type === "html") n = { ...n, value: String(n.value).replace(/<br\s*\/?>/gi, " ") };
    for (const key of ["value", "url", "alt", "title", "target", "alias", "lang", "meta", "label"]) add(n[key]);
    for (const c of n.children ?? []) walk(c);
  };
  walk(tree);
  return counts;
}

function lostWords(before: Map<string, number>, after: Map<string, number>): string[] {
  return [...before].filter(([w, n]) => (after.get(w) ?? 0) < n).map(([w]) => w);
}

const bridge = createDefaultBridge();

/** Parsed as the editor holds it: through the editor's schema, attributes filled in. */
const open = (text: string) => normaliseBlock(bridge.parse(text, { keepSource: true }));

function check(text: string) {
  const once = bridge.stringify(bridge.parse(text));
  const twice = bridge.stringify(bridge.parse(once));
  expect(twice).toBe(once);
  expect(lostWords(words(bridge.parseSyntax(text)), words(bridge.parseSyntax(once)))).toEqual([]);
}

const VERBATIM = new Set(["codeBlock", "rawBlock", "tavoFrontmatter", "tavoDecision"]);

/** Replaces one word of a top-level block's text in place; the block's index, or -1 when none has a word. */
function changeOneWord(doc: DocNode): number {
  const blocks = doc.content ?? [];
  const order = blocks.map((_, i) => i).sort((a, b) => Math.abs(a - blocks.length / 2) - Math.abs(b - blocks.length / 2));
  const visit = (n: DocNode): boolean => {
    if (VERBATIM.has(n.type)) return false;
    if (n.type === "text" && !(n.marks ?? []).some((m) => m.type === "code" || m.type === "rawMarkdown")) {
      const m = /[A-Za-z]{3,}/.exec(n.text ?? "");
      if (m) {
        n.text = n.text!.slice(0, m.index) + "Qzq" + n.text!.slice(m.index + m[0].length);
        return true;
      }
    }
    return (n.content ?? []).some(visit);
  };
  return order.find((i) => visit(blocks[i])) ?? -1;
}

// Open, change one word, save: only the lines of that block differ.
function checkOneWord(raw: string) {
  const text = raw.replace(/\r\n?/g, "\n");
  const doc = open(text);
  expect(bridge.stringify(structuredClone(doc))).toBe(text);
  const source = doc.attrs?.markdownSource as DocumentSource;
  const edited = structuredClone(doc);
  const index = changeOneWord(edited);
  if (index < 0) return;
  const out = bridge.stringify(edited);
  // The group holding the changed block is the only text that may differ.
  let at = 0;
  const group = source.groups.find((g) => {
    const hit = at <= index && index < at + g.keys.length;
    at += g.keys.length;
    return hit;
  });
  if (!group) return;
  // Whole lines: the block's first line starts at the line holding its first character.
  const before = text.slice(0, text.lastIndexOf("\n", group.from - 1) + 1);
  const lineEnd = text.indexOf("\n", group.to);
  const after = lineEnd < 0 ? "" : text.slice(lineEnd).replace(/^\n+/, "");
  expect(out.startsWith(before)).toBe(true);
  expect(out.endsWith(after)).toBe(true);
}

describe.skipIf(!existsSync(SPEC))("commonmark-spec examples", () => {
  const examples = existsSync(SPEC) ? specExamples() : [];
  test.each(examples)("$name", ({ text }) => check(text), 60_000);
  test("one changed word rewrites only its block", () => {
    for (const { text } of examples) checkOneWord(text);
  }, 120_000);
});

describe("README and CHANGELOG files of the front end's packages", () => {
  const docs = packageDocs();
  // Large package READMEs take seconds on a loaded machine.
  test.each(docs)("$name", ({ text }) => check(text), 60_000);
  test("one changed word rewrites only its block", () => {
    for (const { text } of docs) checkOneWord(text);
  }, 120_000);
});

describe.skipIf(!existsSync(NODE_API))("Debian's Node.js API pages", () => {
  test("one changed word rewrites only its block", () => {
    for (const { text } of nodeApiPages()) checkOneWord(text);
  }, 120_000);
});

test("a hard-wrapped paragraph keeps its soft line endings when another block changes or it does", () => {
  const text = "# Title\n\nFirst line of a\nwrapped paragraph\n_with_ * star\n\n* one\n* two\n";
  const doc = open(text);
  const heading = doc.content![0].content![0];
  heading.text = "Changed";
  expect(bridge.stringify(doc)).toBe(text.replace("# Title", "# Changed"));
  const para = open(text);
  para.content![1].content![0].text = "First row of a";
  expect(bridge.stringify(para)).toBe(text.replace("First line", "First row").replace("_with_ * star", "*with* \\* star"));
  // A changed list item keeps its list's marker.
  const list = open(text);
  list.content![3].content![0].content![0].text = "deux";
  expect(bridge.stringify(list)).toBe(text.replace("* two", "* deux"));
});

// Cut at every place the block-by-block parse may cut: the tree equals the whole text's.
describe("block-by-block parse", () => {
  const syntax = [coreMarkdown, wikilinkMarkdown, knowledgeMarkdown].flatMap((c) => c.syntaxExtensions ?? []);
  const parser = unified().use(remarkParse).use(remarkGfm).use(syntaxPlugin(syntax)).freeze();
  const whole = (text: string) => parser.parse(text) as unknown as MdNode;
  const same = (text: string, pieceLength = 1) =>
    expect(parseInPieces(text, whole, { minLength: 0, pieceLength })).toEqual(whole(text));
  const filler = "Plain paragraph.\n\nAnother one\nwith two lines.\n\n";

  test.each([
    ["fences with blank and unindented lines", "```js\na\n\nb\n```\n\nc\n\n~~~\nx\n\n~~~~\ny\n~~~\n\nz\n\n````\n```\n\nq\n````\n\nend\n"],
    ["a fence open to the end", "a\n\n```\ncode\n\nmore\n\nlast\n"],
    ["a fence in a list item and a quote", "- ```\n  a\n\nb\n\n> ```\n> x\n\ny\n\n1. ~~~\n\n   z\n\nw\n"],
    ["raw HTML over blank lines", "<!-- note\n\nstill comment\n-->\n\n<pre>\n\nkept\n</pre>\n\n<?php\n\nx\n?>\n\n<div>\n\nout\n"],
    ["loose lists", "- a\n\n- b\n\nc\n\n1. one\n\n2. two\n\n* [ ] task\n\n* [x] done\n\n+ plus\n"],
    ["rules and headings after blank lines", "Title\n\n===\n\n---\n\n***\n\n___\n\n# Head\n\ntext\n---\n"],
    ["quotes, tables and directive lines", "> a\n\n> b\n\n| x | y |\n| - | - |\n| 1 | 2 |\n\n::br\n\n:::note\n\ntext\n\n:::\n\n[[Wiki]] and [[a|b]]\n"],
    ["front matter with a blank line", "---\ntitle: x\n\nmore: y\n---\n\nbody\n\n---\nnot: front\n---\n"],
    ["definitions apply everywhere", "[a] and [^1]\n\n[a]: /url\n\n[^1]: note\n\n- > [b]: /x\n\n[b]\n"],
    ["tabs, indented code and a byte-order mark", "\ta\n\n    code\n\n    more\n\nx\n\n\ufeffy\n"],
    ["carriage returns", "a\rb\r\n\r\nc\n\nd\re\n\nf\n"],
  ])("%s", (_name, text) => {
    same(text);
    same(filler + text + filler);
  });

  test.skipIf(!existsSync(SPEC))("the commonmark-spec examples, one by one and as one text", () => {
    const examples = specExamples().map((e) => e.text);
    for (const text of examples) same(text);
    same(examples.join("\n\n"));
  }, 120_000);

  // Whole parses of long texts take seconds: the first half megabyte of the package pages.
  test("package documentation", () => {
    let budget = 512 * 1024;
    for (const { text } of packageDocs()) {
      if ((budget -= text.length) < 0) break;
      same(text.replace(/\r\n?/g, "\n"), 256);
    }
  }, 120_000);
});

// A long note read a stretch at a time gives the blocks and the source of one whole read.
describe("reading a long text in stretches", () => {
  const syntax = [coreMarkdown, wikilinkMarkdown, knowledgeMarkdown].flatMap((c) => c.syntaxExtensions ?? []);
  const parser = unified().use(remarkParse).use(remarkGfm).use(syntaxPlugin(syntax)).freeze();
  const whole = (text: string) => parser.parse(text) as unknown as MdNode;
  const filler = Array.from({ length: 400 }, (_, i) => `Paragraph ${i} with *marks* and [[a link]].\n`).join("\n");
  const read = (text: string) => {
    const stream = bridge.stream!(text)!;
    const blocks: DocNode[] = [];
    const offsets: number[] = [];
    for (let more = stream.next(); more; more = stream.next()) {
      blocks.push(...more);
      offsets.push(stream.offset);
    }
    return { blocks, source: stream.source(), offsets };
  };

  test.each([
    ["fences, raw HTML and loose lists", "```js\na\n\nb\n```\n\n<!-- note\n\nstill\n-->\n\n- a\n\n- b\n\n1. one\n\n2. two\n"],
    ["a table with a short row, quotes and directive lines", "| x | y |\n| - | - |\n| 1 |\n\n> a\n\n:::note\n\ntext\n\n:::\n"],
    ["front matter and carriage returns", "---\ntitle: x\n\nmore: y\n---\n\nbody\r\n\r\nnext\r\n"],
    ["labels in indented code", "Author: x\n\n    * f (x)\n    [A]: y\n\n    [B]: z\n"],
  ])("%s", (_name, text) => {
    for (const long of [text + filler + text + filler, text.startsWith("---") ? text + filler : filler + text + filler + text]) {
      const got = read(long);
      const doc = bridge.parse(long, { keepSource: true });
      expect(got.offsets.length).toBeGreaterThan(5);
      expect(got.blocks).toEqual(doc.content);
      expect(got.source).toEqual(doc.attrs?.markdownSource);
      expect(bridge.stringify({ ...doc, content: got.blocks, attrs: { markdownSource: got.source } })).toBe(
        long.replace(/\r\n?/g, "\n"),
      );
    }
  });

  // A text said to hold no definition must hold none; labels in code are no definitions.
  test.each([
    ["[a]: /u", true],
    ["> - [^1]: note", true],
    ["[multi\nline]: /u", true],
    ["1.  item\n\n    [a]: /u", true],
    ["- item\nlazy\n\n    [a]: /u", true],
    ["- item\n\n  para\n\n    [a]: /u", true],
    ["[^1]: note\n\n    [a]: /u", true],
    ["para\n\n    [a]: /u\n\n\t[b]: /v", false],
    ["- item\n\nmargin\n\n    code\n    [a]: /u", false],
    ["x [a]: no\n\n[ Name ]\nmake[4]: x\n\n- [ ] task", false],
  ])("%j may hold a definition: %s", (text, may) => {
    const definitions = JSON.stringify(whole(text)).match(/"type":"(?:definition|footnoteDefinition)"/g) ?? [];
    expect(mayDefine(text)).toBe(may);
    if (!may) expect(definitions).toEqual([]);
    else expect(definitions.length).toBeGreaterThan(0);
  });

  test.skipIf(!existsSync(SPEC))("no commonmark-spec example or package page said to hold no definition holds one", () => {
    let budget = 256 * 1024;
    const docs = packageDocs().filter(({ text }) => (budget -= text.length) >= 0);
    for (const text of [...specExamples().map((e) => e.text), ...docs.map((d) => d.text.replace(/\r\n?/g, "\n"))]) {
      if (!mayDefine(text)) expect(JSON.stringify(whole(text))).not.toMatch(/"type":"(?:definition|footnoteDefinition)"/);
    }
  }, 60_000);

  test("a text that cannot be shown to read in stretches as it reads whole is read whole", () => {
    expect(bridge.stream!(filler + "[a]: /url\n")).toBeNull();
    expect(bridge.stream!(filler + "Note[^1]\n\n[^1]: foot\n")).toBeNull();
    expect(bridge.stream!("\ufeff" + filler)).toBeNull();
    expect(bridge.stream!("short\n")).toBeNull();
    const other = createBridge([coreMarkdown, { syntaxExtensions: [{}] }]);
    expect(other.stream!(filler)).toBeNull();
    const transformed = createBridge([coreMarkdown, { treeTransforms: { afterParse: (t: MdNode) => t } }]);
    expect(transformed.stream!(filler)).toBeNull();
  });
});

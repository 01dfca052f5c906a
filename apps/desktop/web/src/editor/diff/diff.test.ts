import { describe, expect, test } from "vitest";
import { createDefaultBridge } from "../markdown/default";
import type { DocNode } from "../markdown/types";
import { createTabStore } from "../tabs/store";
import { diffBlocks, diffDocuments } from "./diff";
import { createDiffStore } from "./store";

const bridge = createDefaultBridge();
const diff = (a: string, b: string) => diffDocuments(bridge.parse(a), bridge.parse(b)).content!;
const kinds = (a: string, b: string) => diff(a, b).map((d) => d.attrs!.diffType);

describe("block diff", () => {
  test.each([
    ["identical texts", "# T\n\na\n\nb\n", "# T\n\na\n\nb\n", ["unchanged", "unchanged", "unchanged"]],
    ["a paragraph replaced by a heading", "hello world\n", "# hello world\n", ["removed", "added"]],
    ["a changed wikilink", "see [[a]] now\n", "see [[b]] now\n", ["removed", "added"]],
    ["two empty documents", "", "", ["unchanged"]],
    ["an inserted block", "a\n\nc\n", "a\n\nb\n\nc\n", ["unchanged", "added", "unchanged"]],
    ["a dropped block", "a\n\nb\n\nc\n", "a\n\nc\n", ["unchanged", "removed", "unchanged"]],
  ])("%s", (_n, a, b, expected) => {
    expect(kinds(a, b)).toEqual(expected);
  });

  test("one changed word is marked removed and added, the rest unmarked", () => {
    const [block] = diff("The quick fox.\n", "The slow fox.\n");
    expect(block.attrs!.diffType).toBe("modified");
    expect(block.content![0].content).toEqual([
      { type: "text", text: "The " },
      { type: "text", text: "quick", marks: [{ type: "diffRemoved" }] },
      { type: "text", text: "slow", marks: [{ type: "diffAdded" }] },
      { type: "text", text: " fox." },
    ]);
  });

  test("two empty documents give one unchanged empty paragraph", () => {
    expect(diffDocuments({ type: "doc", content: [] }, { type: "doc", content: [] }).content).toEqual([
      { type: "diffBlock", attrs: { diffType: "unchanged" }, content: [{ type: "paragraph" }] },
    ]);
  });

  test("marks are kept on equal characters and joined with the change marks", () => {
    const [block] = diff("**bold** text\n", "**bolder** text\n");
    expect(block.content![0].content).toEqual([
      { type: "text", text: "bold", marks: [{ type: "bold" }] },
      { type: "text", text: "er", marks: [{ type: "bold" }, { type: "diffAdded" }] },
      { type: "text", text: " text" },
    ]);
  });
});

// ---- a direct transcription of the rules, to check the fast version against ----

function naiveTokens(block: DocNode): string[] {
  return (block.content ?? []).flatMap((n) =>
    n.type === "text" ? [...(n.text ?? "")].map((c) => c + JSON.stringify(n.marks ?? [])) : [JSON.stringify(n)],
  );
}

function naiveLcs(a: string[], b: string[]): number {
  const memo = new Map<string, number>();
  const go = (i: number, j: number): number => {
    if (i === a.length || j === b.length) return 0;
    const k = `${i},${j}`;
    if (!memo.has(k)) memo.set(k, a[i] === b[j] ? 1 + go(i + 1, j + 1) : Math.max(go(i + 1, j), go(i, j + 1)));
    return memo.get(k)!;
  };
  return go(0, 0);
}

function naiveDiffKinds(a: DocNode[], b: DocNode[]): string[] {
  const eq = (x: DocNode, y: DocNode) => JSON.stringify(x) === JSON.stringify(y);
  const sim = (x: DocNode, y: DocNode) => {
    if (!((x.type === "paragraph" && y.type === "paragraph") || (x.type === "heading" && y.type === "heading"))) return false;
    const tx = naiveTokens(x);
    const ty = naiveTokens(y);
    return 2 * naiveLcs(tx, ty) >= Math.max(tx.length, ty.length);
  };
  const memo = new Map<string, number>();
  const cost = (i: number, j: number): number => {
    if (i === a.length) return b.length - j;
    if (j === b.length) return a.length - i;
    const k = `${i},${j}`;
    if (!memo.has(k)) {
      let best = Math.min(1 + cost(i + 1, j), 1 + cost(i, j + 1));
      if (eq(a[i], b[j])) best = Math.min(best, cost(i + 1, j + 1));
      if (sim(a[i], b[j])) best = Math.min(best, 1 + cost(i + 1, j + 1));
      memo.set(k, best);
    }
    return memo.get(k)!;
  };
  const out: string[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    if (i >= a.length) (out.push("added"), j++);
    else if (j >= b.length) (out.push("removed"), i++);
    else if (eq(a[i], b[j]) && cost(i, j) === cost(i + 1, j + 1)) (out.push("unchanged"), i++, j++);
    else if (sim(a[i], b[j]) && cost(i, j) === cost(i + 1, j + 1) + 1) {
      // The random blocks hold only text, so a similar pair is always shown as modified.
      out.push("modified");
      i++;
      j++;
    } else if (cost(i, j) === 1 + cost(i + 1, j)) (out.push("removed"), i++);
    else (out.push("added"), j++);
  }
  return out;
}

function random(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

describe("randomised against the direct transcription", () => {
  const words = ["a", "b", "ab", "ba", "abc", "cab"];
  const block = (r: () => number): DocNode => {
    const text = Array.from({ length: 1 + Math.floor(r() * 3) }, () => words[Math.floor(r() * words.length)]).join(" ");
    const kind = r();
    if (kind < 0.2) return { type: "heading", attrs: { level: 1 }, content: [{ type: "text", text }] };
    if (kind < 0.3) return { type: "horizontalRule" };
    return { type: "paragraph", content: [{ type: "text", text }] };
  };

  test("the same block kinds for 400 random pairs", () => {
    const r = random(7);
    for (let round = 0; round < 400; round++) {
      const a = Array.from({ length: Math.floor(r() * 7) }, () => block(r));
      const b = a.filter(() => r() > 0.3).map((x) => (r() < 0.3 ? block(r) : x));
      if (r() < 0.5) b.splice(Math.floor(r() * (b.length + 1)), 0, block(r));
      const fast = diffBlocks(a, b).map((e) => e.type);
      expect(fast, JSON.stringify({ a, b })).toEqual(naiveDiffKinds(a, b));
    }
  });
});

describe("diff store", () => {
  test("opening the diff of a path whose diff tab is open keeps the new entry", () => {
    const diffs = createDiffStore();
    const tabs = createTabStore({ diffEntries: diffs });
    const first = diffs.openDiff(tabs, bridge, "Notes/a.md", "old\n", "one\n");
    tabs.open("a.md", "Notes/a.md");
    const again = diffs.openDiff(tabs, bridge, "Notes/a.md", "old\n", "two\n");
    expect(again).toBe(first);
    expect(tabs.activeTab?.filePath).toBe("diff://Notes/a.md");
    expect(diffs.get("diff://Notes/a.md")?.newMarkdown).toBe("two\n");
  });
});

// Block diff of two documents: top-level blocks aligned by edit distance (equal blocks match
// free, similar paragraphs or headings cost one as "modified"), and inside a modified pair the
// inserted and deleted characters marked.

import { sortMarks } from "../markdown/doc";
import type { DocMark, DocNode } from "../markdown/types";

export type DiffType = "unchanged" | "added" | "removed" | "modified";

interface Token {
  key: number;
  /** The character, or null for an inline node. */
  char: string | null;
  marks: DocMark[];
  node?: DocNode;
}

class Interner {
  private ids = new Map<string, number>();
  id(key: string): number {
    let id = this.ids.get(key);
    if (id === undefined) {
      id = this.ids.size;
      this.ids.set(key, id);
    }
    return id;
  }
}

function tokens(block: DocNode, interner: Interner): Token[] {
  const out: Token[] = [];
  for (const node of block.content ?? []) {
    if (node.type === "text") {
      const marks = node.marks ?? [];
      const markKey = JSON.stringify(marks);
      for (const char of node.text ?? "") out.push({ key: interner.id(`t${char}\u0000${markKey}`), char, marks });
    } else {
      out.push({ key: interner.id(`n${JSON.stringify(node)}`), char: null, marks: [], node });
    }
  }
  return out;
}

/** Length of the longest common subsequence of two key lists. */
export function lcsLength(a: readonly number[], b: readonly number[]): number {
  if (!a.length || !b.length) return 0;
  let prev = new Int32Array(b.length + 1);
  let cur = new Int32Array(b.length + 1);
  for (let i = 1; i <= a.length; i++) {
    for (let j = 1; j <= b.length; j++) {
      cur[j] = a[i - 1] === b[j - 1] ? prev[j - 1] + 1 : Math.max(prev[j], cur[j - 1]);
    }
    [prev, cur] = [cur, prev];
  }
  return prev[b.length];
}

const textual = (t: string) => t === "paragraph" || t === "heading";

export interface BlockDiffContext {
  keys(block: DocNode): number[];
  blockKey(block: DocNode): string;
}

/** The two blocks are both paragraphs or both headings sharing at least half of the longer token list. */
export function similarBlocks(a: DocNode, b: DocNode, ctx: BlockDiffContext): boolean {
  if (!textual(a.type) || a.type !== b.type) return false;
  const ka = ctx.keys(a);
  const kb = ctx.keys(b);
  const longer = Math.max(ka.length, kb.length);
  if (longer === 0) return true;
  if (2 * Math.min(ka.length, kb.length) < longer) return false;
  return 2 * lcsLength(ka, kb) >= longer;
}

type Step = { kind: "equal" | "delete" | "insert"; token: Token };

function inlineSteps(a: Token[], b: Token[]): Step[] {
  const n = a.length;
  const m = b.length;
  const width = m + 1;
  // suffix[i][j] = LCS of a[i..] and b[j..]
  const suffix = new Int32Array((n + 1) * width);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      suffix[i * width + j] =
        a[i].key === b[j].key
          ? suffix[(i + 1) * width + j + 1] + 1
          : Math.max(suffix[(i + 1) * width + j], suffix[i * width + j + 1]);
    }
  }
  const steps: Step[] = [];
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i].key === b[j].key) {
      steps.push({ kind: "equal", token: b[j] });
      i++;
      j++;
    } else if (j >= m || (i < n && suffix[(i + 1) * width + j] >= suffix[i * width + j + 1])) {
      steps.push({ kind: "delete", token: a[i++] });
    } else {
      steps.push({ kind: "insert", token: b[j++] });
    }
  }
  return steps;
}

/** The new block with its content rebuilt from the inline diff, or null when a non-text token changed. */
function modifiedBlock(oldBlock: DocNode, newBlock: DocNode, interner: Interner): DocNode | null {
  const steps = inlineSteps(tokens(oldBlock, interner), tokens(newBlock, interner));
  if (steps.some((s) => s.kind !== "equal" && s.token.char === null)) return null;
  const content: DocNode[] = [];
  for (const { kind, token } of steps) {
    if (token.char === null) {
      content.push(structuredClone(token.node!));
      continue;
    }
    const extra = kind === "delete" ? [{ type: "diffRemoved" }] : kind === "insert" ? [{ type: "diffAdded" }] : [];
    const marks = sortMarks([...token.marks, ...extra]);
    const prev = content[content.length - 1];
    if (prev?.type === "text" && JSON.stringify(prev.marks ?? []) === JSON.stringify(marks)) {
      prev.text += token.char;
    } else {
      content.push(marks.length ? { type: "text", text: token.char, marks } : { type: "text", text: token.char });
    }
  }
  const out: DocNode = { ...structuredClone(newBlock) };
  if (content.length) out.content = content;
  else delete out.content;
  return out;
}

export interface BlockDiffEntry {
  type: DiffType;
  block: DocNode;
}

function context(interner: Interner): BlockDiffContext {
  const keyCache = new WeakMap<DocNode, number[]>();
  const jsonCache = new WeakMap<DocNode, string>();
  return {
    keys(block) {
      let k = keyCache.get(block);
      if (!k) keyCache.set(block, (k = tokens(block, interner).map((t) => t.key)));
      return k;
    },
    blockKey(block) {
      let k = jsonCache.get(block);
      if (k === undefined) jsonCache.set(block, (k = JSON.stringify(block)));
      return k;
    },
  };
}

/** Aligned blocks of two block lists, each marked unchanged, added, removed or modified. */
export function diffBlocks(oldBlocks: readonly DocNode[], newBlocks: readonly DocNode[]): BlockDiffEntry[] {
  const interner = new Interner();
  const ctx = context(interner);
  const out: BlockDiffEntry[] = [];

  // A common prefix of equal blocks is unchanged under every alignment the walk can take.
  let start = 0;
  while (
    start < oldBlocks.length &&
    start < newBlocks.length &&
    ctx.blockKey(oldBlocks[start]) === ctx.blockKey(newBlocks[start])
  ) {
    out.push({ type: "unchanged", block: newBlocks[start] });
    start++;
  }
  const a = oldBlocks.slice(start);
  const b = newBlocks.slice(start);
  const n = a.length;
  const m = b.length;
  const ida = a.map((x) => interner.id(ctx.blockKey(x)));
  const idb = b.map((x) => interner.id(ctx.blockKey(x)));
  const width = m + 1;
  const cost = new Int32Array((n + 1) * width);
  const similar = new Map<number, boolean>();
  const isSimilar = (i: number, j: number) => {
    const key = i * width + j;
    let s = similar.get(key);
    if (s === undefined) similar.set(key, (s = similarBlocks(a[i], b[j], ctx)));
    return s;
  };
  for (let i = n; i >= 0; i--) {
    for (let j = m; j >= 0; j--) {
      if (i === n) cost[i * width + j] = m - j;
      else if (j === m) cost[i * width + j] = n - i;
      else {
        const remove = 1 + cost[(i + 1) * width + j];
        const add = 1 + cost[i * width + j + 1];
        const diag = cost[(i + 1) * width + j + 1];
        let best = Math.min(remove, add);
        if (ida[i] === idb[j]) best = Math.min(best, diag);
        else if (diag + 1 < best && isSimilar(i, j)) best = diag + 1;
        cost[i * width + j] = best;
      }
    }
  }

  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i >= n) {
      out.push({ type: "added", block: b[j++] });
      continue;
    }
    if (j >= m) {
      out.push({ type: "removed", block: a[i++] });
      continue;
    }
    const here = cost[i * width + j];
    const diag = cost[(i + 1) * width + j + 1];
    if (ida[i] === idb[j] && here === diag) {
      out.push({ type: "unchanged", block: b[j] });
      i++;
      j++;
    } else if (here === diag + 1 && ida[i] !== idb[j] && isSimilar(i, j)) {
      const rebuilt = modifiedBlock(a[i], b[j], interner);
      if (rebuilt) out.push({ type: "modified", block: rebuilt });
      else out.push({ type: "removed", block: a[i] }, { type: "added", block: b[j] });
      i++;
      j++;
    } else if (here === 1 + cost[(i + 1) * width + j]) {
      out.push({ type: "removed", block: a[i++] });
    } else {
      out.push({ type: "added", block: b[j++] });
    }
  }
  return out;
}

/** The diff document: one diff block per result, each holding a copy of its block. */
export function diffDocuments(oldDoc: DocNode, newDoc: DocNode): DocNode {
  const entries = diffBlocks(oldDoc.content ?? [], newDoc.content ?? []);
  if (!entries.length) {
    return { type: "doc", content: [{ type: "diffBlock", attrs: { diffType: "unchanged" }, content: [{ type: "paragraph" }] }] };
  }
  return {
    type: "doc",
    content: entries.map((e) => ({
      type: "diffBlock",
      attrs: { diffType: e.type },
      content: [structuredClone(e.block)],
    })),
  };
}

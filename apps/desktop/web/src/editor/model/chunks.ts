// A long note's top-level blocks are held in chunks: `chunk` nodes that group runs of blocks, so
// that neither the page nor the view's update walks thousands of siblings per key. Chunks live
// only in the editor: the document handed to saving, the tab cache and the Markdown layer is the
// flat list of blocks (`unchunkJSON`), and positions kept outside the editor are flat positions
// (`flatPos`, `chunkedPos`).
//
// A boundary between two chunks sits only where no command can tell it is there:
//  - never between two numbered list items (their numbers count along the run);
//  - never beside a block holding a selection end, nor between the blocks of a selection
//    (Backspace, Delete, the list commands and those over a range of blocks act on the blocks'
//    siblings).
// After each transaction `rebalance` moves a boundary that breaks these, splits a chunk that grew
// past CHUNK_MAX and merges one that shrank below CHUNK_MIN; it looks only at the chunks the
// transaction touched and those of the selection's ends.

import type { Node as PMNode, Schema } from "prosemirror-model";
import type { Selection, Transaction } from "prosemirror-state";
import type { DocNode } from "../markdown/types";

/** Top-level blocks from which a note is held in chunks. */
export const CHUNK_FROM = 64;
/** Blocks a chunk is cut at when made. */
export const CHUNK_TARGET = 48;
export const CHUNK_MAX = 2 * CHUNK_TARGET;
export const CHUNK_MIN = CHUNK_TARGET / 4;

const CHUNK = "chunk";

export const isChunked = (doc: PMNode): boolean => doc.firstChild?.type.name === CHUNK;

/** Whether two neighbouring top-level blocks may lie in different chunks: numbered items count across their run. */
type Block = { type: string | { name: string }; attrs?: Record<string, unknown> | null };
const ordered = (b: Block) => (typeof b.type === "string" ? b.type : b.type.name) === "list" && b.attrs?.kind === "ordered";
const canCut = (before: Block, after: Block) => !(ordered(before) && ordered(after));

/** Runs of about CHUNK_TARGET blocks, cut only where `cut` allows; a short last run joins the one before. */
function runs<T>(blocks: T[], cut: (at: number) => boolean, first = CHUNK_TARGET): T[][] {
  const out: T[][] = [];
  let run: T[] = [];
  let want = first;
  blocks.forEach((block, i) => {
    if (run.length >= want && cut(i)) {
      out.push(run);
      run = [];
      want = CHUNK_TARGET;
    }
    run.push(block);
  });
  if (out.length && run.length < CHUNK_MIN) out[out.length - 1].push(...run);
  else if (run.length) out.push(run);
  return out;
}

/** The document as the editor holds it: in chunks when it is long. */
export function chunkJSON(doc: DocNode): DocNode {
  const blocks = doc.content ?? [];
  if (blocks.length < CHUNK_FROM || blocks[0]?.type === CHUNK) return doc;
  const cut = (i: number) => canCut(blocks[i - 1], blocks[i]);
  return { ...doc, content: runs(blocks, cut).map((content) => ({ type: CHUNK, content })) };
}

/** The document as saved: its top-level blocks without chunks. */
export function unchunkJSON(doc: DocNode): DocNode {
  if (doc.content?.[0]?.type !== CHUNK) return doc;
  return { ...doc, content: doc.content.flatMap((c) => c.content ?? []) };
}

/** Calls `f` with each top-level block (inside its chunk, if any) and its position, until it returns false. */
export function forEachBlock(doc: PMNode, f: (block: PMNode, pos: number) => boolean | void): void {
  if (!isChunked(doc)) {
    for (let i = 0, pos = 0; i < doc.childCount; pos += doc.child(i).nodeSize, i++) if (f(doc.child(i), pos) === false) return;
    return;
  }
  for (let c = 0, start = 0; c < doc.childCount; start += doc.child(c).nodeSize, c++) {
    const chunk = doc.child(c);
    for (let i = 0, pos = start + 1; i < chunk.childCount; pos += chunk.child(i).nodeSize, i++) if (f(chunk.child(i), pos) === false) return;
  }
}

/** The depth of the document's top-level blocks: inside their chunks in a long note. */
export const blockDepth = (doc: PMNode): number => (isChunked(doc) ? 2 : 1);

/** The position of a chunked document's position in the same document without chunks. */
export function flatPos(doc: PMNode, pos: number): number {
  if (!isChunked(doc)) return pos;
  const $pos = doc.resolve(Math.max(0, Math.min(pos, doc.content.size)));
  const index = $pos.index(0);
  // Inside chunk `index`: one opening token each for it and those before, a closing one for those before.
  return $pos.depth === 0 ? $pos.pos - 2 * index : $pos.pos - 2 * index - 1;
}

/** The position in a chunked document of a position in the document without chunks. */
export function chunkedPos(doc: PMNode, flat: number): number {
  if (!isChunked(doc)) return flat;
  let start = 0;
  let flatStart = 0;
  for (let c = 0; c < doc.childCount; c++) {
    const size = doc.child(c).content.size;
    if (flat <= flatStart + size || c === doc.childCount - 1) return start + 1 + Math.min(flat - flatStart, size);
    start += size + 2;
    flatStart += size;
  }
  return flat;
}

/** Start of chunk `c` (its opening token). */
function chunkStart(doc: PMNode, c: number): number {
  let pos = 0;
  for (let i = 0; i < c; i++) pos += doc.child(i).nodeSize;
  return pos;
}

/** Start of block `i` of the chunk that starts at `start`. */
function blockStart(chunk: PMNode, start: number, i: number): number {
  let pos = start + 1;
  for (let j = 0; j < i; j++) pos += chunk.child(j).nodeSize;
  return pos;
}

/** The blocks, as [chunk, block] indices, that hold the selection's ends (both neighbours of an end between blocks). */
function selectionBlocks(doc: PMNode, sel: Selection): [number, number][] {
  const out: [number, number][] = [];
  for (const pos of [sel.anchor, sel.head]) {
    const $pos = doc.resolve(pos);
    if ($pos.depth < 1) continue;
    const c = $pos.index(0);
    const at = $pos.index(1);
    if ($pos.depth >= 2) out.push([c, at]);
    else {
      if (at < doc.child(c).childCount) out.push([c, at]);
      if (at > 0) out.push([c, at - 1]);
    }
  }
  return out;
}

/**
 * Where chunks `c` and `c + 1` may be cut if they were one: `ok(k)` for a cut before the k-th of
 * their blocks. Out of range when chunk `c + 1` is absent (then the chunk alone). A cut may not
 * touch the blocks from the selection's first end to its last, nor lie between them: commands
 * over a range of blocks then find them as siblings.
 */
function cutter(doc: PMNode, c: number, sel: Selection) {
  const a = doc.child(c);
  const b = c + 1 < doc.childCount ? doc.child(c + 1) : null;
  const n = a.childCount;
  const total = n + (b?.childCount ?? 0);
  const block = (k: number) => (k < n ? a.child(k) : b!.child(k - n));
  // The selection's blocks as indices into the two chunks' blocks (before them: -1, after: total).
  const at = ([sc, i]: [number, number]) => (sc < c ? -1 : sc === c ? i : sc === c + 1 ? n + i : total);
  const ends = selectionBlocks(doc, sel).map(at);
  const lo = ends.length ? Math.min(...ends) : Infinity;
  const hi = ends.length ? Math.max(...ends) : -Infinity;
  const ok = (k: number) =>
    k > 0 && k < total && canCut(block(k - 1), block(k)) && !(k >= lo && k - 1 <= hi);
  return { n, total, ok };
}

/** The allowed cut nearest to `want` in 0 < k < total, or -1. */
function nearestCut(total: number, want: number, ok: (k: number) => boolean): number {
  for (let d = 0; d < total; d++) {
    if (ok(want - d)) return want - d;
    if (ok(want + d)) return want + d;
  }
  return -1;
}

/** Splits chunk `c` where it grew past CHUNK_MAX into runs of about CHUNK_TARGET. */
function splitLong(tr: Transaction, c: number): boolean {
  const doc = tr.doc;
  const chunk = doc.child(c);
  if (chunk.childCount <= CHUNK_MAX) return false;
  // A cutter over the chunk alone: `c + 1`'s blocks lie past `total` of the chunk.
  const { ok } = cutter(doc, c, tr.selection);
  const indices = Array.from({ length: chunk.childCount }, (_, i) => i);
  const pieces = runs(indices, (k) => k < chunk.childCount && ok(k));
  if (pieces.length < 2) return false;
  const start = chunkStart(doc, c);
  for (let p = pieces.length - 1; p > 0; p--) tr.split(blockStart(chunk, start, pieces[p][0]), 1);
  return true;
}

/** Moves the boundary after chunk `c` where it may not be, or merges the two chunks when there is no place for it. */
function mendBoundary(tr: Transaction, c: number): boolean {
  const doc = tr.doc;
  if (c < 0 || c + 1 >= doc.childCount) return false;
  const { n, total, ok } = cutter(doc, c, tr.selection);
  if (ok(n)) return false;
  const k = nearestCut(total, n, ok);
  const boundary = chunkStart(doc, c + 1);
  tr.join(boundary);
  if (k >= 0) tr.split(blockStart(tr.doc.child(c), chunkStart(tr.doc, c), k), 1);
  return true;
}

/** Merges chunk `c` into its smaller neighbour when it shrank below CHUNK_MIN: the merged chunk's index, or -1. */
function mergeShort(tr: Transaction, c: number): number {
  const doc = tr.doc;
  if (doc.childCount < 2 || doc.child(c).childCount >= CHUNK_MIN) return -1;
  const before = c > 0 ? doc.child(c - 1).childCount : Infinity;
  const after = c + 1 < doc.childCount ? doc.child(c + 1).childCount : Infinity;
  const into = before <= after ? c - 1 : c;
  tr.join(chunkStart(doc, into + 1));
  return into;
}

/** The chunk indices of the new document that a transaction's steps touched, and of its selection ends. */
export function touchedChunks(trs: readonly Transaction[], doc: PMNode, sel: Selection): number[] {
  const ranges: [number, number][] = [];
  trs.forEach((tr, t) => {
    const later = trs.slice(t + 1);
    tr.mapping.maps.forEach((map, i) => {
      const rest = tr.mapping.slice(i + 1);
      map.forEach((_a, _b, from, to) => {
        let [f, e] = [rest.map(from, -1), rest.map(to, 1)];
        for (const next of later) [f, e] = [next.mapping.map(f, -1), next.mapping.map(e, 1)];
        ranges.push([f, e]);
      });
    });
  });
  ranges.push([sel.anchor, sel.anchor], [sel.head, sel.head]);
  const size = doc.content.size;
  const out = new Set<number>();
  for (const [from, to] of ranges) {
    const first = doc.resolve(Math.max(0, Math.min(from, size))).index(0);
    const last = doc.resolve(Math.max(0, Math.min(to, size))).index(0);
    for (let c = Math.min(first, doc.childCount - 1); c <= Math.min(last, doc.childCount - 1); c++) out.add(c);
  }
  return [...out].sort((a, b) => a - b);
}

/**
 * Mends the chunks at `chunks` (indices of `tr.doc`, ascending): sizes, then the boundaries on
 * each side. Works from the last so that the indices before stay valid.
 */
export function rebalance(tr: Transaction, chunks: number[]): Transaction {
  if (!isChunked(tr.doc)) return tr;
  for (let j = chunks.length - 1; j >= 0; j--) {
    let c = chunks[j];
    // Each mend leaves fewer problems (a selection over many chunks merges them one by one); the
    // bound only guards against a mistake here.
    for (let round = 0, most = 8 + tr.doc.childCount; round < most && c < tr.doc.childCount; round++) {
      if (splitLong(tr, c)) continue;
      const merged = mergeShort(tr, c);
      if (merged >= 0) {
        c = merged;
        continue;
      }
      if (mendBoundary(tr, c)) continue;
      if (c > 0 && mendBoundary(tr, c - 1)) {
        c -= 1;
        continue;
      }
      break;
    }
  }
  return tr;
}

/** Puts the blocks of a document that grew long by an edit (a paste) into chunks. */
export function chunkLongDocument(tr: Transaction, schema: Schema): Transaction {
  const doc = tr.doc;
  if (isChunked(doc) || doc.childCount < 2 * CHUNK_FROM) return tr;
  const blocks: PMNode[] = [];
  doc.forEach((block) => void blocks.push(block));
  const pieces = runs(blocks.map((_b, i) => i), (i) => canCut(blocks[i - 1], blocks[i]));
  // One chunk of all, then cut from the last run, so that the positions before stay valid.
  tr.wrap(doc.resolve(0).blockRange(doc.resolve(doc.content.size))!, [{ type: schema.nodes[CHUNK] }]);
  for (let p = pieces.length - 1; p > 0; p--) tr.split(doc.resolve(0).posAtIndex(pieces[p][0]) + 1, 1);
  return tr;
}

/**
 * Appends blocks at the end of the document: into its last chunk up to CHUNK_TARGET, the rest as
 * chunks of their own. A document that grows long by it is put into one chunk first.
 */
export function appendBlocks(tr: Transaction, schema: Schema, blocks: PMNode[]): Transaction {
  if (!blocks.length) return tr;
  const chunkType = schema.nodes[CHUNK];
  if (!isChunked(tr.doc)) {
    if (tr.doc.childCount + blocks.length < CHUNK_FROM) return tr.insert(tr.doc.content.size, blocks);
    tr.wrap(tr.doc.resolve(0).blockRange(tr.doc.resolve(tr.doc.content.size))!, [{ type: chunkType }]);
  }
  const doc = tr.doc;
  const last = doc.lastChild!;
  const held = selectionBlocks(doc, tr.selection).some(([c, i]) => c === doc.childCount - 1 && i === last.childCount - 1);
  // Blocks that join the last chunk: up to the target, then on to a place where a cut may go.
  let lead = 0;
  let prev: PMNode = last.lastChild!;
  while (lead < blocks.length && (last.childCount + lead < CHUNK_TARGET || !canCut(prev, blocks[lead]) || (held && lead === 0))) {
    prev = blocks[lead];
    lead += 1;
  }
  if (lead) tr.insert(doc.content.size - 1, blocks.slice(0, lead));
  const rest = blocks.slice(lead);
  if (rest.length) {
    const cut = (i: number) => canCut(rest[i - 1], rest[i]);
    tr.insert(tr.doc.content.size, runs(rest, cut).map((run) => chunkType.create(null, run)));
  }
  return tr;
}

// The source text of a document's top-level blocks, kept with the document so that saving
// writes every block the user did not change back exactly as it was read.

import type { DocNode, MdNode } from "./types";

/** One top-level construct of the file (a list counts item by item) and the blocks it became. */
export interface SourceGroup {
  /** Keys of the document blocks the construct produced, in order. */
  keys: string[];
  from: number;
  to: number;
  /** For a list item: its list's number, its marker ("-", "*", "+", "." or ")") and the line endings between items. */
  list?: { id: number; marker: string; gap: string };
  /** Source the document keeps no group for lies before it: the text between is not reused. */
  detached?: boolean;
}

/** Stored as the document's `markdownSource` attribute. */
export interface DocumentSource {
  text: string;
  groups: SourceGroup[];
  /** Source without a group follows the last group. */
  tailDetached?: boolean;
}

/** The comparable form of a block: attributes sorted, absent and null values dropped. */
function canon(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(canon);
  if (!value || typeof value !== "object") return value;
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(value).sort()) {
    const v = (value as Record<string, unknown>)[key];
    if (v === null || v === undefined) continue;
    if (Array.isArray(v) && !v.length) continue;
    if (key === "attrs" && typeof v === "object" && !Object.values(v as object).some((x) => x !== null && x !== undefined)) continue;
    out[key] = canon(v);
  }
  return out;
}

export function blockKey(block: DocNode): string {
  return JSON.stringify(canon(block));
}

/**
 * Groups of a parsed file. `convert` turns one top-level syntax node into its blocks; `normalise`
 * gives a block the form the editor hands back (defaults filled in), so keys compare equal.
 */
export function collectSource(
  text: string,
  children: MdNode[],
  convert: (node: MdNode) => DocNode[],
  normalise: (block: DocNode) => DocNode,
): { blocks: DocNode[]; source: DocumentSource } {
  const collector = sourceCollector(text, convert, normalise);
  const blocks = collector.add(children);
  return { blocks, source: collector.source() };
}

/**
 * `collectSource` over the file's top-level nodes given in order, a run at a time: `add` gives
 * the blocks of a run; `source` is the one source object, which holds the groups of all runs so far.
 */
export function sourceCollector(text: string, convert: (node: MdNode) => DocNode[], normalise: (block: DocNode) => DocNode) {
  const groups: SourceGroup[] = [];
  // One object, complete once the last run is added.
  const source: DocumentSource = { text, groups };
  const keyOf = (b: DocNode): string | null => {
    try {
      return blockKey(normalise(b));
    } catch {
      return null;
    }
  };
  let listId = 0;
  let lastTo = 0;
  // Set when a construct gets no group; the next group then does not reuse the text before it.
  let skipped = false;
  const push = (g: SourceGroup) => {
    if (skipped) g.detached = true;
    skipped = false;
    groups.push(g);
  };
  function add(children: MdNode[]): DocNode[] {
    const blocks: DocNode[] = [];
    for (const child of children) {
      const out = convert(child);
      blocks.push(...out);
      const from = child.position?.start.offset;
      const to = child.position?.end.offset;
      if (!out.length) continue;
      if (from === undefined || to === undefined) {
        skipped = true;
        continue;
      }
      // A range the parser reports overlapping the one before (a definition before a setext
      // heading) joins that group.
      if (from < lastTo) {
        const prev = groups[groups.length - 1];
        const keys = out.map(keyOf);
        if (prev && !skipped && !prev.list && prev.to === lastTo && keys.every((k): k is string => k !== null)) {
          prev.keys.push(...keys);
          prev.to = Math.max(prev.to, to);
          lastTo = prev.to;
        } else {
          skipped = true;
        }
        continue;
      }
      const items = child.type === "list" ? (child.children ?? []) : [];
      if (items.length && items.length === out.length && items.every((i) => i.position?.start.offset !== undefined)) {
        listId += 1;
        const marker = listMarker(text, items[0], child.ordered === true);
        const gap = child.spread === true ? "\n\n" : "\n";
        items.forEach((item, i) => {
          const key = keyOf(out[i]);
          const start = item.position!.start.offset!;
          const end = item.position!.end.offset ?? to;
          if (key !== null && start >= lastTo) push({ keys: [key], from: start, to: end, list: { id: listId, marker, gap } });
          else skipped = true;
          lastTo = Math.max(lastTo, end);
        });
        continue;
      }
      const keys = out.map(keyOf);
      if (keys.every((k): k is string => k !== null)) push({ keys, from, to });
      else skipped = true;
      lastTo = to;
    }
    if (skipped) source.tailDetached = true;
    else delete source.tailDetached;
    return blocks;
  }
  return { add, source: () => source };
}

function listMarker(text: string, item: MdNode, ordered: boolean): string {
  const rest = text.slice(item.position!.start.offset!);
  if (ordered) return /^\d+([.)])/.exec(rest)?.[1] ?? ".";
  return /^([-*+])/.exec(rest)?.[1] ?? "-";
}

/** A stretch of the document to write: a kept group, or blocks to serialise. */
export type Segment = { kind: "kept"; group: number } | { kind: "changed"; blocks: DocNode[]; atStart: boolean };

/** Splits the document's blocks into kept groups and changed runs; null when nothing is kept. */
export function planSegments(doc: DocNode, source: DocumentSource): Segment[] | null {
  const blocks = doc.content ?? [];
  const keys = blocks.map(blockKey);
  const byFirst = new Map<string, number[]>();
  source.groups.forEach((g, i) => {
    const list = byFirst.get(g.keys[0]);
    if (list) list.push(i);
    else byFirst.set(g.keys[0], [i]);
  });
  const fits = (g: number, at: number) => source.groups[g].keys.every((k, j) => keys[at + j] === k);
  const segments: Segment[] = [];
  const used = new Set<number>();
  let expect = 0;
  let kept = 0;
  for (let i = 0; i < blocks.length; ) {
    const candidates = (byFirst.get(keys[i]) ?? []).filter((g) => !used.has(g) && fits(g, i));
    // The group next in file order first, so repeated blocks keep their own text.
    const g = candidates.find((c) => c >= expect) ?? candidates[0];
    if (g !== undefined) {
      segments.push({ kind: "kept", group: g });
      used.add(g);
      kept += 1;
      i += source.groups[g].keys.length;
      expect = g + 1;
      continue;
    }
    const last = segments[segments.length - 1];
    if (last?.kind === "changed") last.blocks.push(blocks[i]);
    else segments.push({ kind: "changed", blocks: [blocks[i]], atStart: i === 0 });
    i += 1;
  }
  return kept ? segments : null;
}

/** Joins the segments: text between neighbours of the file, or around a block edited in place, keeps its own spacing. */
export function assemble(
  segments: Segment[],
  source: DocumentSource,
  write: (segment: Extract<Segment, { kind: "changed" }>, marker: string | null) => string,
): string {
  const { text, groups } = source;
  const last = groups.length - 1;
  const isList = (b: DocNode | undefined) => b?.type === "list";
  // The file's own text before a group, unless it holds source the document has no group for.
  const gapBefore = (g: number): string | null => {
    if (groups[g].detached) return null;
    return g === 0 ? text.slice(0, groups[0].from) : text.slice(groups[g - 1].to, groups[g].from);
  };
  const trailing = source.tailDetached ? "\n" : text.slice(groups[last].to);
  // The kept groups around a changed run; the groups between them are the ones it replaced.
  const around = (j: number) => {
    const p = segments[j - 1];
    const n = segments[j + 1];
    return { prev: p?.kind === "kept" ? p.group : -1, next: n?.kind === "kept" ? n.group : groups.length };
  };
  const parts: string[] = [];
  segments.forEach((s, j) => {
    if (j === 0) {
      if (s.kind === "kept" ? s.group === 0 : around(0).next > 0) parts.push(gapBefore(0) ?? "");
    } else {
      parts.push(separator(j));
    }
    if (s.kind === "kept") {
      parts.push(text.slice(groups[s.group].from, groups[s.group].to));
      return;
    }
    // A changed list item next to a kept item of the same list takes that list's marker.
    const prev = segments[j - 1];
    const next = segments[j + 1];
    const near = [prev, next].find(
      (n) => n?.kind === "kept" && groups[n.group].list && (n === prev ? isList(s.blocks[0]) : isList(s.blocks[s.blocks.length - 1])),
    );
    const marker = near?.kind === "kept" ? groups[near.group].list!.marker : null;
    parts.push(write(s, marker).replace(/\n+$/, ""));
  });
  const end = segments[segments.length - 1];
  const keepsEnd = end.kind === "kept" ? end.group === last : around(segments.length - 1).prev < last;
  parts.push(keepsEnd ? trailing : "\n");
  return parts.join("");

  // Whether `block` is of the type of the group's first (0) or last (-1) block.
  function sameKind(block: DocNode, g: number, at: 0 | -1): boolean {
    const keys = groups[g].keys;
    try {
      return (JSON.parse(keys[at === 0 ? 0 : keys.length - 1]) as DocNode).type === block.type;
    } catch {
      return false;
    }
  }

  function separator(j: number): string {
    const a = segments[j - 1];
    const b = segments[j];
    let own: string | null = null;
    // Beside a changed run the file's own spacing holds only where the run's block is of the kind
    // it replaced: a line ending that ran two list items together would run a paragraph into the item.
    if (a.kind === "kept" && b.kind === "kept" && b.group === a.group + 1) own = gapBefore(b.group);
    else if (a.kind === "kept" && b.kind === "changed" && around(j).next > a.group + 1 && sameKind(b.blocks[0], a.group + 1, 0))
      own = gapBefore(a.group + 1);
    else if (a.kind === "changed" && b.kind === "kept" && around(j - 1).prev < b.group - 1 && sameKind(a.blocks[a.blocks.length - 1], b.group - 1, -1))
      own = gapBefore(b.group);
    if (own !== null) return own;
    const aList = a.kind === "kept" ? groups[a.group].list : undefined;
    const bList = b.kind === "kept" ? groups[b.group].list : undefined;
    const aEndsList = a.kind === "kept" ? !!aList : isList(a.blocks[a.blocks.length - 1]);
    const bStartsList = b.kind === "kept" ? !!bList : isList(b.blocks[0]);
    if (aEndsList && bStartsList) {
      if (aList && bList && aList.id !== bList.id) return "\n\n";
      return (aList ?? bList)?.gap ?? "\n";
    }
    return "\n\n";
  }
}

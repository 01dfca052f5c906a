// Typographic ligatures drawn over the typed text: the document keeps the characters, a
// widget shows the symbol and the characters are hidden, except where the selection touches.

import type { Node as PMNode } from "prosemirror-model";
import { Plugin, PluginKey, type EditorState, type Selection, type Transaction } from "prosemirror-state";
import { Decoration, DecorationSet } from "prosemirror-view";
import { blockDepth } from "../model/chunks";

export interface Ligature {
  pattern: string;
  symbol: string;
  label: string;
}

/** In matching order: the first pattern that matches at a position wins. */
export const LIGATURES: readonly Ligature[] = [
  { pattern: "<->", symbol: "↔", label: "Bidirectional arrow" },
  { pattern: "<=>", symbol: "⇔", label: "Bidirectional double arrow" },
  { pattern: "...", symbol: "…", label: "Ellipsis" },
  { pattern: "->", symbol: "→", label: "Right arrow" },
  { pattern: "<-", symbol: "←", label: "Left arrow" },
  { pattern: "=>", symbol: "⇒", label: "Double right arrow" },
  { pattern: "--", symbol: "—", label: "Em dash" },
  { pattern: "!=", symbol: "≠", label: "Not equal" },
  { pattern: "<<", symbol: "«", label: "Left guillemet" },
  { pattern: ">>", symbol: "»", label: "Right guillemet" },
];

export const HIDDEN_STYLE = "font-size:0;overflow:hidden;display:inline-block;width:0;";

export interface LigatureMatch {
  from: number;
  to: number;
  ligature: Ligature;
}

// The patterns as alternatives in matching order: at each position the first that matches wins.
const PATTERN = new RegExp(LIGATURES.map((l) => l.pattern.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("|"), "g");
const BY_PATTERN = new Map(LIGATURES.map((l) => [l.pattern, l]));

/** Matches in a text, scanning left to right; `offset` is added to every position. */
export function findLigatures(text: string, offset = 0): LigatureMatch[] {
  const out: LigatureMatch[] = [];
  PATTERN.lastIndex = 0;
  for (let m = PATTERN.exec(text); m; m = PATTERN.exec(text)) {
    out.push({ from: offset + m.index, to: offset + m.index + m[0].length, ligature: BY_PATTERN.get(m[0])! });
  }
  return out;
}

/** Whether the selection touches a range: a caret anywhere from its start to its end, or an overlap, ends included. */
export function selectionTouches(sel: Pick<Selection, "from" | "to" | "empty">, from: number, to: number): boolean {
  if (sel.empty) return sel.from >= from && sel.from <= to;
  return sel.from <= to && sel.to >= from;
}

/** The ligatures to draw in a document, skipping code blocks and code-like marks. */
export function visibleLigatures(doc: PMNode, selection: Pick<Selection, "from" | "to" | "empty">): LigatureMatch[] {
  const out: LigatureMatch[] = [];
  doc.descendants((node, pos) => {
    if (node.type.spec.code) return false;
    if (!node.isText) return true;
    if (node.marks.some((m) => m.type.spec.code)) return false;
    for (const m of findLigatures(node.text ?? "", pos)) if (!selectionTouches(selection, m.from, m.to)) out.push(m);
    return false;
  });
  return out;
}

const factories = new Map<string, () => HTMLElement>();

function widgetFactory(l: Ligature): () => HTMLElement {
  const key = `tavo-ligature:${l.pattern}:${l.symbol}`;
  let make = factories.get(key);
  if (!make) {
    make = () => {
      const span = document.createElement("span");
      span.className = "tavo-ligature";
      span.textContent = l.symbol;
      span.setAttribute("aria-label", l.label);
      return span;
    };
    factories.set(key, make);
  }
  return make;
}

function matchDecorations(matches: LigatureMatch[]): Decoration[] {
  const decos: Decoration[] = [];
  for (const m of matches) {
    const key = `tavo-ligature:${m.ligature.pattern}:${m.ligature.symbol}`;
    decos.push(Decoration.widget(m.from, widgetFactory(m.ligature), { key, side: -1, ligature: true }));
    decos.push(Decoration.inline(m.from, m.to, { style: HIDDEN_STYLE }, { ligature: true }));
  }
  return decos;
}

/** Every match in a range of the document, the selection left aside. */
function matchesIn(doc: PMNode, from: number, to: number): LigatureMatch[] {
  const out: LigatureMatch[] = [];
  doc.nodesBetween(from, to, (node, pos) => {
    if (node.type.spec.code) return false;
    if (!node.isText) return true;
    if (node.marks.some((m) => m.type.spec.code)) return false;
    out.push(...findLigatures(node.text ?? "", pos));
    return false;
  });
  return out;
}

// The textblocks a transaction touched, as ranges of the new document.
function touchedBlocks(tr: Transaction): [number, number][] {
  const ranges: [number, number][] = [];
  tr.mapping.maps.forEach((map, i) => {
    const rest = tr.mapping.slice(i + 1);
    map.forEach((_oldStart, _oldEnd, newStart, newEnd) => {
      ranges.push([rest.map(newStart, -1), rest.map(newEnd, 1)]);
    });
  });
  const doc = tr.doc;
  const blocks: [number, number][] = [];
  for (const [a, b] of ranges) {
    const from = Math.max(0, Math.min(a, doc.content.size));
    const to = Math.max(from, Math.min(b, doc.content.size));
    const $from = doc.resolve(from);
    const $to = doc.resolve(to);
    const d = blockDepth(doc);
    const start = $from.depth >= d ? $from.start(d) - 1 : from;
    const end = $to.depth >= d ? $to.end(d) + 1 : to;
    blocks.push([start, Math.min(end, doc.content.size)]);
  }
  return blocks;
}

// Matches are kept for the whole document and updated only where a transaction changed it;
// the selection is applied when drawing, so the result equals a recomputation from scratch.
function nextMatches(tr: Transaction, old: DecorationSet): DecorationSet {
  let set = old.map(tr.mapping, tr.doc);
  for (const [from, to] of touchedBlocks(tr)) {
    set = set.remove(set.find(from, to));
    set = set.add(tr.doc, matchDecorations(matchesIn(tr.doc, from, to)));
  }
  return set;
}

// Leaves out the ligatures the selection touches: their hiding style and their widget.
function drawn(state: EditorState, all: DecorationSet): DecorationSet {
  const sel = state.selection;
  const near = all.find(Math.max(0, sel.from - 3), sel.to + 3);
  const hidden: Decoration[] = [];
  for (const d of near) {
    if (d.to === d.from || !selectionTouches(sel, d.from, d.to)) continue;
    hidden.push(d, ...near.filter((w) => w.from === d.from && w.to === d.from));
  }
  return hidden.length ? all.remove(hidden) : all;
}

export const ligatureKey = new PluginKey<DecorationSet>("tavo-ligatures");

/** Ligature decorations for the document, showing the typed characters where the selection touches. */
export function ligaturePlugin(): Plugin<DecorationSet> {
  return new Plugin<DecorationSet>({
    key: ligatureKey,
    state: {
      init: (_config, state) => DecorationSet.create(state.doc, matchDecorations(matchesIn(state.doc, 0, state.doc.content.size))),
      apply: (tr, old) => (tr.docChanged ? nextMatches(tr, old) : old),
    },
    props: {
      decorations: (state) => drawn(state, ligatureKey.getState(state)!),
    },
  });
}

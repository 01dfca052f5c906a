// Typographic ligatures drawn over the typed text: the document keeps the characters, a
// widget shows the symbol and the characters are hidden, except where the selection touches.

import type { Node as PMNode } from "prosemirror-model";
import { Plugin, PluginKey, type EditorState, type Selection } from "prosemirror-state";
import { Decoration, DecorationSet } from "prosemirror-view";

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

/** Matches in a text, scanning left to right; `offset` is added to every position. */
export function findLigatures(text: string, offset = 0): LigatureMatch[] {
  const out: LigatureMatch[] = [];
  let i = 0;
  while (i < text.length) {
    const hit = LIGATURES.find((l) => text.startsWith(l.pattern, i));
    if (!hit) {
      i += 1;
      continue;
    }
    out.push({ from: offset + i, to: offset + i + hit.pattern.length, ligature: hit });
    i += hit.pattern.length;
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

function decorations(state: EditorState): DecorationSet {
  const decos: Decoration[] = [];
  for (const m of visibleLigatures(state.doc, state.selection)) {
    const key = `tavo-ligature:${m.ligature.pattern}:${m.ligature.symbol}`;
    decos.push(Decoration.widget(m.from, widgetFactory(m.ligature), { key, side: -1 }));
    decos.push(Decoration.inline(m.from, m.to, { style: HIDDEN_STYLE }));
  }
  return DecorationSet.create(state.doc, decos);
}

export const ligatureKey = new PluginKey<DecorationSet>("tavo-ligatures");

/** Recomputes the decorations from scratch whenever the document or the selection changes. */
export function ligaturePlugin(): Plugin<DecorationSet> {
  return new Plugin<DecorationSet>({
    key: ligatureKey,
    state: {
      init: (_config, state) => decorations(state),
      apply: (tr, old, _prev, state) => (tr.docChanged || tr.selectionSet ? decorations(state) : old),
    },
    props: {
      decorations: (state) => ligatureKey.getState(state),
    },
  });
}

// Long notes leave the layout and paint of top-level blocks out of view to the browser
// (`content-visibility: auto`). The blocks around the selection's ends are always laid out, so a
// block made by a key (Enter, a paste) is laid out in the update that creates it: a block the
// browser has not yet judged in view would otherwise hold the caret while still skipped, and the
// next keys land before the text typed into it.

import { Plugin, type EditorState } from "prosemirror-state";
import { Decoration, DecorationSet } from "prosemirror-view";

/** Top-level blocks from which a note counts as long. */
export const LAZY_BLOCKS_FROM = 64;
/** Blocks on each side of a selection end that stay laid out. */
const AROUND = 2;

export const isLongDocument = (state: EditorState) => state.doc.childCount >= LAZY_BLOCKS_FROM;

/**
 * The top-level blocks within `AROUND` of a selection end, as [from, to) ranges in document
 * order. Found from the blocks at the ends, so its cost does not grow with the note.
 */
export function blocksNearSelection(state: EditorState): [number, number][] {
  const { doc, selection } = state;
  const ranges: [number, number][] = [];
  for (const pos of [selection.anchor, selection.head].sort((a, b) => a - b)) {
    const $pos = doc.resolve(pos);
    const at = $pos.index(0);
    // The start of the block at `pos`: a position between blocks is the start of the next one.
    const start = $pos.depth > 0 ? $pos.before(1) : $pos.pos;
    let to = start;
    for (let i = at; i <= Math.min(doc.childCount - 1, at + AROUND); i++) {
      const size = doc.child(i).nodeSize;
      ranges.push([to, to + size]);
      to += size;
    }
    let back = start;
    for (let i = at - 1; i >= Math.max(0, at - AROUND); i--) {
      const size = doc.child(i).nodeSize;
      ranges.push([back - size, back]);
      back -= size;
    }
  }
  const seen = new Set<number>();
  return ranges.filter(([from]) => !seen.has(from) && seen.add(from)).sort((a, b) => a[0] - b[0]);
}

export function laidOutNearSelection(): Plugin {
  return new Plugin({
    props: {
      decorations(state) {
        if (!isLongDocument(state)) return null;
        const decorations = blocksNearSelection(state).map(([from, to]) => Decoration.node(from, to, { class: "tavo-laid-out" }));
        return DecorationSet.create(state.doc, decorations);
      },
    },
  });
}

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

export function laidOutNearSelection(): Plugin {
  return new Plugin({
    props: {
      decorations(state) {
        if (!isLongDocument(state)) return null;
        const { doc, selection } = state;
        const indices = new Set<number>();
        for (const pos of [selection.anchor, selection.head]) {
          const at = doc.resolve(pos).index(0);
          for (let i = Math.max(0, at - AROUND); i <= Math.min(doc.childCount - 1, at + AROUND); i++) indices.add(i);
        }
        const last = Math.max(...indices);
        const decorations: Decoration[] = [];
        let pos = 0;
        for (let i = 0; i <= last; i++) {
          const node = doc.child(i);
          if (indices.has(i)) decorations.push(Decoration.node(pos, pos + node.nodeSize, { class: "tavo-laid-out" }));
          pos += node.nodeSize;
        }
        return DecorationSet.create(doc, decorations);
      },
    },
  });
}

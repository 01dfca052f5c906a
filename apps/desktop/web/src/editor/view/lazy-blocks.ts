// A long note is held in chunks (see ../model/chunks.ts); the page leaves the layout and paint of
// the chunks out of view to the browser (`content-visibility: auto`). The chunks holding the
// selection's ends are always laid out, so a block made by a key (Enter, a paste) is laid out in
// the update that creates it: a block the browser has not yet judged in view would otherwise
// hold the caret while still skipped, and the next keys land before the text typed into it.

import { Fragment, Slice, type Node as PMNode } from "prosemirror-model";
import { Plugin, type EditorState } from "prosemirror-state";
import { Decoration, DecorationSet } from "prosemirror-view";
import { chunkLongDocument, isChunked, rebalance, touchedChunks } from "../model/chunks";

export const isLongDocument = (state: EditorState) => isChunked(state.doc);

/** The chunks holding a selection end, as [from, to) ranges in document order. */
export function chunksNearSelection(state: EditorState): [number, number][] {
  const { doc, selection } = state;
  const ranges: [number, number][] = [];
  for (const pos of [selection.anchor, selection.head].sort((a, b) => a - b)) {
    const $pos = doc.resolve(pos);
    if ($pos.depth < 1) continue;
    const from = $pos.before(1);
    if (ranges.at(-1)?.[0] !== from) ranges.push([from, from + $pos.node(1).nodeSize]);
  }
  return ranges;
}

/**
 * Keeps a long note's chunks mended after each change (a note that grows long by an edit is put
 * into chunks) and lays out the chunk at the selection.
 */
export function chunkedBlocks(): Plugin {
  return new Plugin({
    appendTransaction(trs, old, state) {
      const changed = trs.some((tr) => tr.docChanged);
      if (!isChunked(state.doc)) {
        if (!changed) return null;
        const tr = chunkLongDocument(state.tr, state.schema);
        return tr.docChanged ? tr : null;
      }
      if (!changed && old.selection.eq(state.selection)) return null;
      const tr = rebalance(state.tr, touchedChunks(trs, state.doc, state.selection));
      if (!tr.docChanged) return null;
      // Mending after a move of the caret is no edit of the user's: undo passes over it.
      if (!changed) tr.setMeta("addToHistory", false);
      return tr;
    },
    props: {
      // What is copied or dragged holds the blocks, not the chunks they lie in.
      transformCopied(slice) {
        if (slice.content.firstChild?.type.name !== "chunk") return slice;
        const blocks: PMNode[] = [];
        slice.content.forEach((chunk) => chunk.forEach((block) => void blocks.push(block)));
        return new Slice(Fragment.from(blocks), Math.max(0, slice.openStart - 1), Math.max(0, slice.openEnd - 1));
      },
      decorations(state) {
        if (!isChunked(state.doc)) return null;
        return DecorationSet.create(
          state.doc,
          chunksNearSelection(state).map(([from, to]) => Decoration.node(from, to, { class: "tavo-laid-out" })),
        );
      },
    },
  });
}

import { describe, expect, it } from "vitest";
import { EditorState, NodeSelection, TextSelection, AllSelection, type Selection } from "prosemirror-state";
import type { Node as PMNode } from "prosemirror-model";
import { DecorationSet } from "prosemirror-view";
import { editorSchema } from "../model/schema";
import { blocksNearSelection, laidOutNearSelection, LAZY_BLOCKS_FROM } from "./lazy-blocks";

const s = editorSchema;
const para = (i: number) => s.nodes.paragraph.create(null, i % 7 === 3 ? [] : [s.text(`block ${i} ${"x".repeat(i % 5)}`)]);
const doc = s.nodes.doc.create(null, [
  ...Array.from({ length: 70 }, (_, i) => (i === 40 ? s.nodes.horizontalRule.create() : para(i))),
  s.nodes.blockquote.create(null, [para(1), para(2)]),
]);

// The blocks within two of each selection end, found by walking every block before them.
function fromScratch(d: PMNode, sel: Selection): [number, number][] {
  const indices = new Set<number>();
  for (const pos of [sel.anchor, sel.head]) {
    const at = d.resolve(pos).index(0);
    for (let i = Math.max(0, at - 2); i <= Math.min(d.childCount - 1, at + 2); i++) indices.add(i);
  }
  const out: [number, number][] = [];
  let pos = 0;
  d.forEach((node, _offset, i) => {
    if (indices.has(i)) out.push([pos, pos + node.nodeSize]);
    pos += node.nodeSize;
  });
  return out;
}

describe("blocks laid out near the selection", () => {
  const size = doc.content.size;
  const caret = (pos: number) => TextSelection.near(doc.resolve(pos));
  const cases: [string, () => Selection][] = [
    ["caret at the start", () => caret(1)],
    ["caret at the end", () => caret(size - 1)],
    ["caret in the middle", () => caret(Math.floor(size / 2))],
    ["caret in an empty block", () => TextSelection.create(doc, doc.resolve(0).posAtIndex(3, 0) + 1)],
    ["range over far-apart blocks", () => TextSelection.create(doc, 5, size - 5)],
    ["range backwards", () => TextSelection.create(doc, size - 5, 5)],
    ["overlapping ends", () => TextSelection.create(doc, 20, 60)],
    ["node selection of a rule", () => NodeSelection.create(doc, doc.resolve(0).posAtIndex(40, 0))],
    ["inside a nested block", () => caret(size - 4)],
    ["all", () => new AllSelection(doc)],
  ];
  it.each(cases)("%s: as computed over the whole note", (_name, make) => {
    const state = EditorState.create({ doc, selection: make() });
    expect(blocksNearSelection(state)).toEqual(fromScratch(doc, state.selection));
  });

  it("decorates only long notes, and after an edit as from scratch", () => {
    const plugin = laidOutNearSelection();
    const short = EditorState.create({ doc: s.nodes.doc.create(null, Array.from({ length: LAZY_BLOCKS_FROM - 1 }, (_, i) => para(i))) });
    expect(plugin.props.decorations!.call(plugin, short)).toBeNull();
    let state = EditorState.create({ doc, plugins: [plugin], selection: caret(Math.floor(size / 2)) });
    state = state.apply(state.tr.split(state.selection.from).insertText("typed"));
    const found = (plugin.props.decorations!.call(plugin, state) as DecorationSet).find().map((d) => [d.from, d.to]);
    expect(found).toEqual(fromScratch(state.doc, state.selection));
  });
});

import { afterEach, describe, expect, test } from "vitest";
import { history } from "prosemirror-history";
import type { Node as PMNode } from "prosemirror-model";
import { EditorState, Selection, TextSelection } from "prosemirror-state";
import { DecorationSet, EditorView } from "prosemirror-view";
import { editorCommands } from "../core/commands";
import { baseInputRules } from "../core/input-rules";
import { baseKeymaps, paneKeymap } from "../core/keymap";
import { listPlugins } from "../core/lists";
import { createDefaultBridge } from "../markdown/default";
import type { DocNode } from "../markdown/types";
import { chunkedBlocks } from "../view/lazy-blocks";
import { editorSchema } from "./schema";
import { appendBlocks, CHUNK_FROM, CHUNK_MAX, CHUNK_MIN, chunkedPos, chunkJSON, flatPos, forEachBlock, isChunked, unchunkJSON } from "./chunks";

const bridge = createDefaultBridge();
const views: EditorView[] = [];
afterEach(() => views.splice(0).forEach((v) => v.destroy()));

// A long note whose runs of paragraphs and lists fall across the places chunks are cut at.
function note(sections = 28): string {
  const out = ["# Changes"];
  for (let s = 0; s < sections; s++) {
    out.push(`Release ${s} with **bold** words and [[Target ${s}]]`);
    for (let i = 0; i < 3 + (s % 4); i++) out.push(`- item ${s}.${i}`);
    if (s % 3 === 0) out.push(`1. first ${s}\n2. second ${s}`);
    if (s % 5 === 1) out.push(`> quoted ${s}`);
    out.push(`Closing line ${s}`);
  }
  return out.join("\n\n") + "\n";
}

const TEXT = note();
const parsed = () => bridge.parse(TEXT, { keepSource: true }) as DocNode;

function editor(doc: DocNode, chunked: boolean) {
  const plugins = [
    paneKeymap({ save: () => {}, tabSize: () => 2, menuTakesTab: () => false, openInlinePrompt: () => false }),
    baseInputRules(),
    ...baseKeymaps(),
    ...listPlugins(editorSchema),
    history(),
    // The note to compare with stays without chunks.
    ...(chunked ? [chunkedBlocks()] : []),
  ];
  const state = EditorState.create({ doc: editorSchema.nodeFromJSON(chunked ? chunkJSON(doc) : doc), plugins });
  const view = new EditorView(document.createElement("div"), { state });
  views.push(view);
  return view;
}

/** The note without chunks, as a document node. */
const blocksOf = (view: EditorView) => editorSchema.nodeFromJSON(unchunkJSON(view.state.doc.toJSON() as DocNode));
const saved = (view: EditorView) => bridge.stringify(unchunkJSON(view.state.doc.toJSON() as DocNode));

/** Chunk boundaries as flat positions, with the names of the blocks on each side. */
function boundaries(doc: PMNode) {
  const out: { flat: number; before: PMNode; after: PMNode }[] = [];
  for (let c = 1; c < doc.childCount; c++) {
    let pos = 0;
    for (let i = 0; i < c; i++) pos += doc.child(i).nodeSize;
    out.push({ flat: flatPos(doc, pos), before: doc.child(c - 1).lastChild!, after: doc.child(c).firstChild! });
  }
  return out;
}

/** The kept rules: no numbered run across a boundary, none beside or within the selection, sizes within bounds. */
function expectSound(view: EditorView) {
  const doc = view.state.doc;
  if (!isChunked(doc)) return;
  const ordered = (n: PMNode) => n.type.name === "list" && n.attrs.kind === "ordered";
  for (const b of boundaries(doc)) expect(ordered(b.before) && ordered(b.after)).toBe(false);
  const { anchor, head, $from, $to } = view.state.selection;
  if ($from.depth > 0 && $to.depth > 0) expect($from.index(0)).toBe($to.index(0));
  for (const pos of [anchor, head]) {
    const $pos = doc.resolve(pos);
    if ($pos.depth < 2) continue;
    const chunk = $pos.node(1);
    const i = $pos.index(1);
    if ($pos.index(0) > 0) expect(i).toBeGreaterThan(0);
    if ($pos.index(0) < doc.childCount - 1) expect(i).toBeLessThan(chunk.childCount - 1);
  }
  doc.forEach((chunk) => expect(chunk.childCount).toBeLessThanOrEqual(CHUNK_MAX));
}

function key(view: EditorView, name: string, mods: { shift?: boolean; ctrl?: boolean } = {}) {
  const event = new KeyboardEvent("keydown", { key: name, shiftKey: !!mods.shift, ctrlKey: !!mods.ctrl, bubbles: true });
  view.someProp("handleKeyDown", (f) => f(view, event));
}

function type(view: EditorView, text: string) {
  for (const ch of text) {
    const { from, to } = view.state.selection;
    if (!view.someProp("handleTextInput", (f) => f(view, from, to, ch, () => view.state.tr.insertText(ch, from, to)))) {
      view.dispatch(view.state.tr.insertText(ch, from, to));
    }
  }
}

// Each case edits two long notes in a page of its own: the bound is for a loaded machine.
describe("a long note held in chunks", { timeout: 60_000 }, () => {
  test("saves as read, cuts no numbered list, and leaves a short note as it is", () => {
    const doc = parsed();
    expect(doc.content!.length).toBeGreaterThan(2 * CHUNK_FROM);
    const view = editor(doc, true);
    expect(view.state.doc.childCount).toBeGreaterThan(2);
    expect(saved(view)).toBe(TEXT);
    expect(unchunkJSON(view.state.doc.toJSON() as DocNode)).toEqual(editorSchema.nodeFromJSON(doc).toJSON());
    expectSound(view);
    // Each chunk is rendered as one element holding its blocks.
    expect(view.dom.children).toHaveLength(view.state.doc.childCount);
    expect(view.dom.firstElementChild!.classList.contains("tavo-chunk")).toBe(true);
    const short = bridge.parse("# A\n\nB\n") as DocNode;
    expect(chunkJSON(short)).toBe(short);
  });

  test("flat and chunked positions name the same places", () => {
    const flat = editorSchema.nodeFromJSON(parsed());
    const chunked = editorSchema.nodeFromJSON(chunkJSON(parsed()));
    // Every place next to a chunk's edge, and a spread of those between.
    const near = boundaries(chunked).flatMap((b) => Array.from({ length: 9 }, (_, d) => b.flat - 4 + d));
    const spread = Array.from({ length: Math.ceil(flat.content.size / 5) }, (_, i) => 5 * i);
    for (const p of [0, flat.content.size, ...near, ...spread]) {
      const at = chunkedPos(chunked, p);
      expect(flatPos(chunked, at)).toBe(p);
      const [a, b] = [flat.resolve(p), chunked.resolve(at)];
      const parent = (r: typeof a) => (r.parent.type.name === "chunk" ? "doc" : r.parent.type.name);
      expect([parent(b), b.parentOffset > 0 && b.depth > 1 ? b.parentOffset : 0]).toEqual([parent(a), a.parentOffset > 0 && a.depth > 0 ? a.parentOffset : 0]);
    }
    const starts: number[] = [];
    forEachBlock(chunked, (_block, pos) => void starts.push(flatPos(chunked, pos)));
    const flatStarts: number[] = [];
    flat.forEach((_block, pos) => void flatStarts.push(pos));
    expect(starts).toEqual(flatStarts);
  });

  // Keys at and across a chunk's edge do what they do in the same note without chunks, and undo
  // takes the note back to what was read.
  type Place = (b: { flat: number; before: PMNode; after: PMNode }) => [number, number];
  const atStartAfter: Place = (b) => [b.flat + 1, b.flat + 1];
  const atEndBefore: Place = (b) => [b.flat - 1, b.flat - 1];
  const across: Place = (b) => [b.flat - 3, b.flat + 3];
  const wide: Place = (b) => [b.flat - 80, b.flat + 80];
  const cases: [string, Place, (v: EditorView) => void][] = [
    ["Backspace at the start of a chunk's first block", atStartAfter, (v) => key(v, "Backspace")],
    ["Delete at the end of a chunk's last block", atEndBefore, (v) => key(v, "Delete")],
    ["Enter and words at a chunk's end", atEndBefore, (v) => (key(v, "Enter"), type(v, "new words"))],
    ["a list marker typed after a list, then Tab", atStartAfter, (v) => (type(v, "- "), key(v, "Tab"))],
    ["Shift+Tab in a list item at a chunk's start", atStartAfter, (v) => key(v, "Tab", { shift: true })],
    ["a selection over a chunk's edge replaced by a word", across, (v) => type(v, "joined")],
    ["a selection over a chunk's edge deleted, then Backspace", across, (v) => (key(v, "Backspace"), key(v, "Backspace"))],
    ["a selection over blocks on both sides of a chunk's edge quoted", wide, (v) => void editorCommands.toggleBlockquote()(v.state, v.dispatch, v)],
    ["a selection over blocks on both sides of a chunk's edge made a task list", wide, (v) => void editorCommands.toggleList("task")(v.state, v.dispatch, v)],
    ["a selection over blocks on both sides of a chunk's edge indented", wide, (v) => key(v, "Tab")],
  ];
  test.each(cases)("%s", (_name, place, keys) => {
    const flat = editor(parsed(), false);
    const chunked = editor(parsed(), true);
    expect(boundaries(chunked.state.doc).length).toBeGreaterThanOrEqual(3);
    for (const i of [0, 1, 2]) {
      const [from, to] = place(boundaries(chunked.state.doc)[i]);
      for (const v of [flat, chunked]) {
        // The nearest text positions, looking away from the edge.
        const $from = Selection.findFrom(v.state.doc.resolve(chunkedPos(v.state.doc, from)), from > to || place === atEndBefore ? -1 : 1, true)!.$head;
        const $to = Selection.findFrom(v.state.doc.resolve(chunkedPos(v.state.doc, to)), place === atStartAfter ? 1 : place === atEndBefore ? -1 : 1, true)!.$head;
        v.dispatch(v.state.tr.setSelection(TextSelection.between($from, $to)));
        keys(v);
      }
      expect(saved(chunked)).toBe(saved(flat));
      expect(flatPos(chunked.state.doc, chunked.state.selection.head)).toBe(flat.state.selection.head);
      expectSound(chunked);
    }
    const read = editorSchema.nodeFromJSON(parsed());
    for (let i = 0; i < 40 && !blocksOf(chunked).eq(read); i++) key(chunked, "z", { ctrl: true });
    expect(saved(chunked)).toBe(TEXT);
  });

  test("moving the caret over a chunk's edge keeps it off the edge and out of the undo history", () => {
    const view = editor(parsed(), true);
    type(view, "typed");
    const first = boundaries(view.state.doc)[0];
    for (const pos of [first.flat + 1, first.flat - 1, first.flat + 1]) {
      view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, chunkedPos(view.state.doc, pos))));
      expectSound(view);
    }
    key(view, "z", { ctrl: true });
    expect(saved(view)).toBe(TEXT);
  });

  test("a paste of many blocks is cut into chunks, and blocks shrunk away merge their chunk", () => {
    const view = editor(parsed(), true);
    const blocks = Array.from({ length: 3 * CHUNK_MAX }, (_, i) => editorSchema.nodes.paragraph.create(null, editorSchema.text(`pasted ${i}`)));
    const at = chunkedPos(view.state.doc, boundaries(view.state.doc)[1].flat - 1);
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, at)));
    view.dispatch(view.state.tr.insert(view.state.selection.$from.after(2), blocks));
    expectSound(view);
    // Delete most of the second chunk's blocks at once.
    const doc = view.state.doc;
    const start = doc.firstChild!.nodeSize;
    const second = doc.child(1);
    let from = start + 1;
    for (let i = 0; i < 1; i++) from += second.child(i).nodeSize;
    view.dispatch(view.state.tr.delete(from, start + second.nodeSize - 1 - second.lastChild!.nodeSize));
    view.state.doc.forEach((chunk, _o, i) => {
      if (i > 0 && i < view.state.doc.childCount - 1) expect(chunk.childCount).toBeGreaterThanOrEqual(CHUNK_MIN);
    });
    expectSound(view);
  });

  test("a short note that grows long by a paste is put into chunks, and undo takes it back", () => {
    const [flat, view] = [false, true].map((chunked) => editor(bridge.parse("# Short\n\nText\n") as DocNode, chunked));
    for (const v of [flat, view]) {
      const end = v.state.doc.content.size;
      v.dispatch(v.state.tr.replaceWith(end, end, parsed().content!.map((b) => editorSchema.nodeFromJSON(b))));
    }
    expect(isChunked(view.state.doc)).toBe(true);
    expect(saved(view)).toBe(saved(flat));
    expectSound(view);
    key(view, "z", { ctrl: true });
    expect(saved(view)).toBe("# Short\n\nText\n");
  });

  test("blocks appended while a note is read join the last chunk, then chunks of their own", () => {
    const doc = parsed();
    const all = doc.content!;
    const view = editor({ ...doc, content: all.slice(0, 10) }, true);
    expect(isChunked(view.state.doc)).toBe(false);
    for (let at = 10; at < all.length; at += 37) {
      const tr = appendBlocks(view.state.tr, editorSchema, all.slice(at, at + 37).map((b) => editorSchema.nodeFromJSON(b)));
      view.dispatch(tr.setMeta("addToHistory", false));
    }
    expect(saved(view)).toBe(TEXT);
    expect(isChunked(view.state.doc)).toBe(true);
    expectSound(view);
  });

  test("what is copied over a chunk's edge holds the blocks alone", () => {
    const view = editor(parsed(), true);
    const b = boundaries(view.state.doc)[0];
    const [from, to] = [chunkedPos(view.state.doc, b.flat - 3), chunkedPos(view.state.doc, b.flat + 3)];
    const slice = view.state.doc.slice(from, to);
    expect(slice.content.firstChild!.type.name).toBe("chunk");
    const { dom } = view.serializeForClipboard(slice);
    expect(dom.querySelector(".tavo-chunk")).toBeNull();
    expect(dom.textContent).toBe(view.state.doc.textBetween(from, to));
  });

  test("lays out the chunk holding the caret, and only in a long note", () => {
    const view = editor(parsed(), true);
    const plugin = view.state.plugins.find((p) => p.spec.appendTransaction)!;
    const found = (plugin.props.decorations!.call(plugin, view.state) as DecorationSet).find();
    expect(found.map((d) => [d.from, d.to])).toEqual([[0, view.state.doc.firstChild!.nodeSize]]);
    expect(view.dom.firstElementChild!.classList.contains("tavo-laid-out")).toBe(true);
    expect(plugin.props.decorations!.call(plugin, editor(bridge.parse("# A\n") as DocNode, true).state)).toBeNull();
  });
});

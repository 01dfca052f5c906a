import { describe, expect, test } from "vitest";
import { EditorState, TextSelection } from "prosemirror-state";
import { editorSchema } from "../model/schema";
import { createDefaultBridge } from "../markdown/default";
import { DecorationSet } from "prosemirror-view";
import { findLigatures, ligatureKey, ligaturePlugin, visibleLigatures } from "./ligatures";

const symbols = (text: string) => findLigatures(text).map((m) => [text.slice(m.from, m.to), m.ligature.symbol]);

describe("ligature matching", () => {
  test.each([
    ["--> is an em dash and a plain '>'", "-->", [["--", "—"]]],
    ["<-> is one bidirectional arrow", "<->", [["<->", "↔"]]],
    ["<=> before => and !=", "a <=> b => c != d", [["<=>", "⇔"], ["=>", "⇒"], ["!=", "≠"]]],
    ["four dots: ellipsis then a dot", "....", [["...", "…"]]],
    ["guillemets", "<<q>>", [["<<", "«"], [">>", "»"]]],
    ["<- then ->", "<-->", [["<-", "←"], ["->", "→"]]],
  ])("%s", (_n, text, expected) => {
    expect(symbols(text)).toEqual(expected);
  });
});

describe("ligatures in a document", () => {
  const bridge = createDefaultBridge();
  const doc = editorSchema.nodeFromJSON(bridge.parse("a -> b `c -> d`\n\n```\ne -> f\n```\n\ng -> h"));
  const at = (pos: number, to = pos) => EditorState.create({ doc, selection: TextSelection.create(doc, pos, to) }).selection;
  const shown = (sel: ReturnType<typeof at>) => visibleLigatures(doc, sel).map((m) => doc.textBetween(m.from, m.to + 1));

  test("inline code and code blocks are skipped", () => {
    expect(shown(at(1))).toEqual(["-> ", "-> "]);
  });

  test.each([
    ["caret at the start of the arrow", 3],
    ["caret inside", 4],
    ["caret at its end", 5],
  ])("%s shows the typed characters", (_n, pos) => {
    expect(shown(at(pos))).toEqual(["-> "]);
  });

  test("a selection overlapping the arrow's end shows the characters; moving away shows the arrow again", () => {
    expect(shown(at(5, 7))).toEqual(["-> "]);
    expect(shown(at(6, 7))).toEqual(["-> ", "-> "]);
  });

  test("the document and its Markdown keep the typed characters", () => {
    expect(bridge.stringify(doc.toJSON())).toContain("a -> b");
  });
});

describe("the plug-in after edits", () => {
  const bridge = createDefaultBridge();
  test("decorations kept across edits equal a recomputation from scratch", () => {
    let state = EditorState.create({
      schema: editorSchema,
      doc: editorSchema.nodeFromJSON(bridge.parse("a -> b\n\nc <- d `e -> f`\n\ng -- h")),
      plugins: [ligaturePlugin()],
    });
    const edits: [number, string][] = [[3, "-"], [4, ">"], [12, "="], [1, "<<"], [20, "..."]];
    for (const [pos, text] of edits) {
      const tr = state.tr.insertText(text, Math.min(pos, state.doc.content.size - 1));
      state = state.apply(tr.setSelection(TextSelection.create(tr.doc, pos + 1)));
      const plugin = ligatureKey.get(state)!;
      const drawn = plugin.props.decorations!.call(plugin, state) as DecorationSet;
      const fromScratch = visibleLigatures(state.doc, state.selection).map((m) => [m.from, m.to]);
      const kept = drawn.find().filter((d) => d.to > d.from).map((d) => [d.from, d.to]);
      expect(kept).toEqual(fromScratch);
    }
  });
});

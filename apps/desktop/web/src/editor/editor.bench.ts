// Run with: npx vitest bench src/editor
import { bench, describe } from "vitest";
import { history } from "prosemirror-history";
import { EditorState, TextSelection } from "prosemirror-state";
import { tableEditing } from "prosemirror-tables";
import { autolinkPlugin } from "./core/autolink";
import { compositionPlugin } from "./core/composition";
import { baseInputRules } from "./core/input-rules";
import { listPlugins } from "./core/lists";
import { baseKeymaps } from "./core/keymap";
import { diffDocuments } from "./diff/diff";
import { createDefaultBridge } from "./markdown/default";
import { editorSchema } from "./model/schema";
import { ligaturePlugin } from "./typography/ligatures";

const bridge = createDefaultBridge();
const paragraph = (i: number) => `Paragraph ${i} with **bold**, a [[link ${i % 50}]] and some -> arrows... `.repeat(2);
const note = (n: number, edit = (i: number) => paragraph(i)) => Array.from({ length: n }, (_, i) => edit(i)).join("\n\n");

// The transaction of one keystroke with the pane's plug-ins, and the decorations the view
// asks for afterwards. (A view in jsdom measures jsdom, not the editor.)
describe("keystroke in a 5,000-paragraph note", () => {
  const doc = editorSchema.nodeFromJSON(bridge.parse(note(5000)));
  const plugins = [
    ligaturePlugin(),
    compositionPlugin(),
    autolinkPlugin(),
    baseInputRules(),
    ...baseKeymaps(),
    ...listPlugins(editorSchema),
    tableEditing(),
    history(),
  ];
  let state = EditorState.create({ schema: editorSchema, doc, plugins });
  state = state.apply(state.tr.setSelection(TextSelection.near(state.doc.resolve(Math.floor(doc.content.size / 2)))));
  bench("insert one character", () => {
    state = state.apply(state.tr.insertText("x", state.selection.from));
    for (const p of state.plugins) p.props.decorations?.call(p, state);
  });
});

describe("diff of two 2,000-paragraph notes", () => {
  const before = bridge.parse(note(2000));
  const after = bridge.parse(note(2000, (i) => (i % 97 === 0 ? paragraph(i).replace("bold", "strong") : i % 211 === 0 ? "# New heading" : paragraph(i))));
  bench("diffDocuments", () => {
    diffDocuments(before, after);
  });
});

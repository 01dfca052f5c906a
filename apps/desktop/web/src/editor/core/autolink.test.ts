import { afterEach, describe, expect, test } from "vitest";
import { EditorState, TextSelection } from "prosemirror-state";
import { EditorView } from "prosemirror-view";
import { createDefaultBridge } from "../markdown/default";
import { editorSchema } from "../model/schema";
import { findAddresses, linkBeforeCaret, linkFragment } from "./autolink";
import { compositionPlugin } from "./composition";

const bridge = createDefaultBridge();
const doc = (md: string) => editorSchema.nodeFromJSON(bridge.parse(md));
const md = (node: ReturnType<typeof doc>) => bridge.stringify(node.toJSON() as never);

describe("autolink", () => {
  test.each([
    ["see https://a.example/x.", [[4, 23, "https://a.example/x"]]],
    ["www.b.example, then", [[0, 13, "https://www.b.example"]]],
    ["nohttps://c.example", []],
    ["https:// alone", []],
  ])("addresses in %j", (text, found) => {
    expect(findAddresses(text)).toEqual(found);
  });

  const { nodes, marks } = editorSchema;
  const text = (t: string, ...m: ReturnType<typeof marks.code.create>[]) => editorSchema.text(t, m);

  test("pasted rich content links addresses outside links, code and code blocks", () => {
    const pasted = nodes.doc.create(null, [
      nodes.paragraph.create(null, [
        text("go https://a.example now "),
        text("https://b.example", marks.code.create()),
        text(" "),
        text("https://c.example", marks.link.create({ href: "https://z.example" })),
      ]),
      nodes.codeBlock.create({ language: "" }, text("https://d.example")),
    ]);
    expect(md(pasted.copy(linkFragment(pasted.content)))).toBe(
      "go <https://a.example> now `https://b.example` [https://c.example](https://z.example)\n\n```\nhttps://d.example\n```\n",
    );
  });

  test("Enter after an address links it, leaving trailing punctuation out", () => {
    const d = nodes.doc.create(null, nodes.paragraph.create(null, text("visit www.a.example!")));
    const state = EditorState.create({ doc: d, selection: TextSelection.create(d, d.firstChild!.nodeSize - 1) });
    expect(md(linkBeforeCaret(state)!.doc)).toBe("visit [www.a.example](https://www.a.example)!\n");
    const plain = EditorState.create({ doc: doc("no address\n") });
    expect(linkBeforeCaret(plain)).toBeNull();
  });
});

describe("composition repairs", () => {
  let view: EditorView | null = null;
  afterEach(() => view?.destroy());

  const input = (type: string, data = "x") => {
    const e = new InputEvent("beforeinput", { inputType: type, data, bubbles: true, cancelable: true });
    view!.dom.dispatchEvent(e);
    return e.defaultPrevented;
  };

  test("composition text is swallowed once broken until the composition ends", () => {
    view = new EditorView(document.createElement("div"), { state: EditorState.create({ schema: editorSchema, plugins: [compositionPlugin()] }) });
    const dom = view.dom;
    expect(input("insertCompositionText")).toBe(true); // no start seen
    dom.dispatchEvent(new CompositionEvent("compositionend", { bubbles: true }));
    dom.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true }));
    expect(input("insertCompositionText")).toBe(false);
    dom.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true })); // doubled start
    expect(input("insertCompositionText")).toBe(true);
    let ended = 0;
    dom.addEventListener("compositionend", () => ended++);
    expect(input("insertText", "가")).toBe(false); // ends the stale composition and clears the marks
    expect(ended).toBe(1);
    dom.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true }));
    expect(input("insertCompositionText")).toBe(false);
  });
});

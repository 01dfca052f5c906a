import { afterEach, describe, expect, test } from "vitest";
import { EditorState } from "prosemirror-state";
import { EditorView } from "prosemirror-view";
import { createDefaultBridge } from "../markdown/default";
import { editorSchema } from "../model/schema";
import { wikilinkPopoverProvider } from "../wikilink/popover";
import { linkPopoverProvider } from "./popovers";

const bridge = createDefaultBridge();
const views: EditorView[] = [];
afterEach(() => views.splice(0).forEach((v) => v.destroy()));

function editor(markdown: string) {
  const doc = editorSchema.nodeFromJSON(bridge.parse(markdown));
  const view = new EditorView(document.createElement("div"), { state: EditorState.create({ doc }) });
  views.push(view);
  const markdownNow = () => bridge.stringify(view.state.doc.toJSON() as never).trim();
  return { view, markdownNow };
}

describe("link popover", () => {
  test.each([
    ["a new address keeps the title", " https://b.example ", '[site](https://b.example "T")', true],
    ["an empty address removes the link without refocusing", "  ", "site", false],
  ])("%s", (_n, value, expected, refocus) => {
    const { view, markdownNow } = editor('[site](https://a.example "T")');
    const anchor = view.dom.querySelector("a")!;
    const target = linkPopoverProvider.resolveFromAnchor(anchor, view)!;
    expect(target).toMatchObject({ title: "Edit Link", width: 320, fields: [{ key: "href", value: "https://a.example" }] });
    const result = linkPopoverProvider.apply(target, { href: value }, view);
    expect(markdownNow()).toBe(expected);
    expect(result).toEqual(refocus ? { close: true } : { close: true, focusEditor: false });
  });

  test("an anchor without an address opens nothing", () => {
    const { view } = editor("[x](https://a.example)");
    const anchor = view.dom.querySelector("a")!;
    anchor.setAttribute("href", " ");
    expect(linkPopoverProvider.resolveFromAnchor(anchor, view)).toBeNull();
  });
});

describe("wikilink popover", () => {
  const notes = [
    { name: "Start", path: "docs/Start.md", folder: "docs" },
    { name: "Here", path: "Here.md", folder: "" },
  ];
  const provider = wikilinkPopoverProvider(() => notes, () => "Here.md");

  test("edits target and alias; an empty target changes nothing", () => {
    const { view, markdownNow } = editor("See [[Old|Alias]] now");
    const target = provider.resolveFromAnchor(view.dom.querySelector("a[data-wikilink]")!, view)!;
    expect(target.fields.map((f) => [f.key, f.value])).toEqual([
      ["target", "Old"],
      ["alias", "Alias"],
    ]);
    expect(target.fields[0].suggest!("")).toEqual([{ label: "Start", value: "docs/Start.md", description: "docs" }]);
    expect(provider.apply(target, { target: "  ", alias: "x" }, view)).toBeUndefined();
    expect(markdownNow()).toBe("See [[Old|Alias]] now");
    expect(provider.apply(target, { target: " docs/Start.md ", alias: "  " }, view)).toEqual({ close: true });
    expect(markdownNow()).toBe("See [[docs/Start.md]] now");
    provider.close!(target, view);
    expect(view.state.selection.from).toBe(target.pos! + 1);
  });
});

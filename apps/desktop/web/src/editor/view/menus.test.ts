import { afterEach, describe, expect, test } from "vitest";
import { EditorState, TextSelection } from "prosemirror-state";
import { EditorView } from "prosemirror-view";
import { coreSlashItems, filterSlashItems, slashQuery } from "../core/slash";
import { createDefaultBridge } from "../markdown/default";
import { editorSchema } from "../model/schema";
import { createEditorMenus, placeMenu } from "./menus";

const bridge = createDefaultBridge();
const views: EditorView[] = [];
afterEach(() => views.splice(0).forEach((v) => (v.destroy(), v.dom.parentElement?.remove())));

const notes = [
  { name: "Start", path: "docs/Start.md", folder: "docs" },
  { name: "Restart", path: "Restart.md", folder: "" },
  { name: "Here", path: "Here.md", folder: "" },
];

/** An editor showing the Markdown with the caret at the end of the first block, and its menus. */
function setup(markdown: string) {
  const frames: (() => void)[] = [];
  const menus = createEditorMenus({
    slashItems: coreSlashItems,
    notes: () => notes,
    currentPath: () => "Here.md",
    nextFrame: (run) => frames.push(run),
  });
  const host = document.createElement("div");
  document.body.appendChild(host);
  const doc = editorSchema.nodeFromJSON(bridge.parse(markdown));
  const view: EditorView = new EditorView(host, {
    state: EditorState.create({ doc, selection: TextSelection.create(doc, doc.firstChild!.nodeSize - 1) }),
    dispatchTransaction(tr) {
      view.updateState(view.state.apply(tr));
      menus.update(view);
    },
    handleKeyDown: (v, e) => menus.handleKey(v, e),
  });
  views.push(view);
  view.focus();
  menus.update(view);
  const key = (k: string) => menus.handleKey(view, new KeyboardEvent("keydown", { key: k }));
  const flush = () => frames.splice(0).forEach((f) => f());
  const markdownNow = () => bridge.stringify(view.state.doc.toJSON() as never);
  return { view, menus, key, flush, markdownNow };
}

describe("slash menu", () => {
  test.each([
    ["/", ""],
    ["   /hea", "hea"],
    ["a /hea", null],
    ["/hea ding", null],
    ["x/", null],
  ])("text %j before the caret opens with query %j", (text, query) => {
    expect(slashQuery(text)?.query ?? null).toBe(query);
  });

  test("filters by title, description and keywords", () => {
    const ids = (q: string) => filterSlashItems(coreSlashItems(), q).map((i) => i.id);
    expect(ids("  TODO ")).toEqual(["core-editor.checkbox-list"]);
    expect(ids("numbered")).toEqual(["core-editor.ordered-list"]);
    expect(ids("")).toHaveLength(8);
    expect(ids("quote")).toEqual(["core-editor.blockquote"]);
  });

  test("Enter runs the highlighted item after removing the slash and query", () => {
    const { menus, key, flush, markdownNow } = setup("/head");
    expect(menus.slash()?.items.map((i) => i.id)).toEqual(["core-editor.heading-1", "core-editor.heading-2", "core-editor.heading-3"]);
    expect(key("ArrowDown")).toBe(true);
    expect(key("ArrowDown")).toBe(true);
    expect(key("ArrowDown")).toBe(true);
    expect(menus.slash()?.index).toBe(2);
    expect(key("Enter")).toBe(true);
    expect(menus.slash()).toBeNull();
    flush();
    expect(markdownNow().trim()).toBe("###");
  });

  test("with no match only Escape is taken, and the menu stays closed while the trigger stays", () => {
    const { menus, key, view } = setup("/zzz");
    expect(menus.slash()?.items).toEqual([]);
    expect(["Enter", "Tab", "ArrowDown"].map(key)).toEqual([false, false, false]);
    expect(menus.takesTab()).toBe(false);
    expect(key("Escape")).toBe(true);
    view.dispatch(view.state.tr.insertText("z"));
    expect(menus.slash()).toBeNull();
  });

  test("a list item is disabled in a heading and running it does nothing", () => {
    const { menus, view, flush, markdownNow } = setup("# /bul");
    const item = menus.slash()!.items[0];
    expect(item.id).toBe("core-editor.bullet-list");
    expect(item.isEnabled(view.state, view)).toBe(false);
    menus.runSlash(view, item);
    flush();
    expect(markdownNow().trim()).toBe("# /bul");
  });
});

describe("wikilink autocomplete", () => {
  test("lists ranked notes without the current file and inserts the full path", () => {
    const { menus, key, view } = setup("See [[sta");
    expect(menus.wiki()?.items.map((n) => n.path)).toEqual(["docs/Start.md", "Restart.md"]);
    expect(key("Tab")).toBe(true);
    expect(view.state.doc.firstChild!.toJSON().content).toEqual([
      { type: "text", text: "See " },
      { type: "wikilink", attrs: { target: "docs/Start.md", alias: null } },
    ]);
    expect(menus.wiki()).toBeNull();
  });

  test("an empty query lists every other note; the slash menu is not opened by brackets", () => {
    const { menus } = setup("[[");
    expect(menus.wiki()?.items.map((n) => n.name)).toEqual(["Start", "Restart"]);
    expect(menus.slash()).toBeNull();
  });
});

describe("menu placement", () => {
  const viewport = { width: 1000, height: 800 };
  test.each([
    ["below the caret", { left: 100, top: 100, bottom: 120 }, { left: 100, top: 128 }],
    ["flipped above near the bottom", { left: 100, top: 700, bottom: 720 }, { left: 100, top: 292 }],
    ["clamped at the right edge", { left: 900, top: 100, bottom: 120 }, { left: 672, top: 128 }],
  ])("%s", (_n, caret, at) => {
    expect(placeMenu(caret, { width: 320, height: 400 }, viewport)).toMatchObject({ ...at, width: 320, maxHeight: 400 });
  });

  test("a flipped menu ends just above the caret; a tall one is limited to the room on its side", () => {
    // Measured 150 px high: flipped above, its foot 8 px above the caret.
    expect(placeMenu({ left: 100, top: 700, bottom: 720 }, { width: 320, height: 150 }, viewport)).toMatchObject({ top: 542, maxHeight: 150 });
    // 600 px high, 500 px free below: stays below and scrolls within the room there.
    expect(placeMenu({ left: 100, top: 280, bottom: 300 }, { width: 320, height: 600 }, viewport)).toMatchObject({ top: 308, maxHeight: 484 });
    // A menu at a pointer shows whole when it fits the window, shifted over the pointer.
    expect(placeMenu({ left: 100, top: 700, bottom: 700 }, { width: 240, height: 750 }, viewport, 0, true)).toMatchObject({ top: 8, maxHeight: 750 });
  });

  test("a small viewport limits the size", () => {
    expect(placeMenu({ left: 0, top: 0, bottom: 10 }, { width: 320, height: 400 }, { width: 200, height: 300 })).toEqual({
      left: 8,
      top: 18,
      width: 184,
      maxHeight: 274,
    });
  });
});

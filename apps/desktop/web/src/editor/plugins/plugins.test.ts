import { beforeEach, describe, expect, test, vi } from "vitest";
import { EditorState, TextSelection } from "prosemirror-state";
import { inputRules } from "prosemirror-inputrules";
import { EditorView } from "prosemirror-view";
import { registerActiveDocument } from "../document/handle";
import type { SaveResult } from "../document/session";
import { editorSchema } from "../model/schema";
import { onVaultFileChanged, setFileTree, tabStore } from "../state";
import { headingPosition } from "../view/EditorPane";
import { createDefaultBridge } from "../markdown/default";
import { followWikilink, wikilinkInputRule } from "./wikilink";

beforeEach(() => {
  tabStore.reset(false);
  setFileTree([]);
});

function typeInto(text: string) {
  const view = new EditorView(document.createElement("div"), {
    state: EditorState.create({ schema: editorSchema, plugins: [inputRules({ rules: [wikilinkInputRule] })] }),
  });
  for (const ch of text) {
    const { from, to } = view.state.selection;
    const handled = view.someProp("handleTextInput", (f) => f(view, from, to, ch, () => view.state.tr.insertText(ch, from, to)));
    if (!handled) view.dispatch(view.state.tr.insertText(ch, from, to));
  }
  return view.state.doc.toJSON().content[0].content;
}

describe("wikilinks in the editor", () => {
  test.each([
    ["[[Start]]", [{ type: "wikilink", attrs: { target: "Start", alias: null } }]],
    ["[[docs/Start.md|Intro]]", [{ type: "wikilink", attrs: { target: "docs/Start.md", alias: "Intro" } }]],
  ])("typing %s makes a wikilink node", (text, content) => {
    expect(typeInto(text)).toEqual(content);
  });

  test("a click opens the resolved note only when it is in the tree", async () => {
    setFileTree([{ name: "docs", path: "docs", is_directory: true, children: [{ name: "Start.md", path: "docs/Start.md" }] }]);
    const resolve = vi.fn(async (_s: string, raw: string) => ({
      resolvedPath: raw === "gone" ? "docs/Gone.md" : raw === "none" ? null : "docs/Start.md",
      resolutionKind: "basename",
    }));
    await followWikilink({ resolveWikilink: resolve }, "none");
    await followWikilink({ resolveWikilink: resolve }, "gone");
    expect(tabStore.tabs).toEqual([]);
    await followWikilink({ resolveWikilink: resolve }, "docs/Start.md");
    expect(tabStore.tabs.map((t) => [t.fileName, t.filePath])).toEqual([["Start", "docs/Start.md"]]);
    expect(resolve).toHaveBeenLastCalledWith("", "docs/Start.md");
  });
});

describe("outside changes", () => {
  function activeHandle(path: string, dirty: boolean) {
    const id = tabStore.open("a.md", path);
    tabStore.setDirty(id, dirty);
    const reload = vi.fn(async (): Promise<SaveResult> => ({ status: "skipped", reason: "unchanged" }));
    const remove = registerActiveDocument({
      tabId: id,
      filePath: path,
      save: reload,
      reloadFromDisk: reload,
      getChecksum: () => null,
    });
    return { reload, remove };
  }

  test.each([
    ["a clean active tab reloads", false, { kind: "modify", path: "Notes/A.md", is_dir: false }, 1],
    ["a dirty tab keeps its edits", true, { kind: "modify", path: "notes/a.md", is_dir: false }, 0],
    ["deletions do not reload", false, { kind: "delete", path: "notes/a.md", is_dir: false }, 0],
    ["other files do not reload", false, { kind: "create", path: "notes/b.md", is_dir: false }, 0],
  ] as const)("%s", (_n, dirty, event, calls) => {
    const { reload, remove } = activeHandle("notes/a.md", dirty);
    onVaultFileChanged({ ...event });
    remove();
    expect(reload).toHaveBeenCalledTimes(calls);
  });
});

describe("navigation to a section", () => {
  const doc = editorSchema.nodeFromJSON(
    createDefaultBridge().parse("# A\n\n## B\n\ntext\n\n# C\n\n## B\n\n## B\n"),
  );
  test.each([
    [[], 0, 0],
    [["A", "B"], 0, doc.child(0).nodeSize + 1],
    [["C", "B"], 1, doc.content.size - doc.lastChild!.nodeSize + 1],
    [["C", "X"], 0, null],
  ])("section %j #%i", (sectionPath, sectionOrdinal, expected) => {
    expect(headingPosition(doc, { filePath: "x.md", sectionPath, sectionOrdinal })).toBe(expected);
  });

  test("the caret lands inside the heading", () => {
    const pos = headingPosition(doc, { filePath: "x.md", sectionPath: ["A", "B"], sectionOrdinal: 0 })!;
    expect(TextSelection.create(doc, pos).$from.parent.textContent).toBe("B");
  });
});

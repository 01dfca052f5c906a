import { afterEach, describe, expect, test } from "vitest";
import { EditorState } from "prosemirror-state";
import { EditorView } from "prosemirror-view";
import { createDefaultBridge } from "../markdown/default";
import { editorSchema } from "../model/schema";
import { editorCommands } from "./commands";
import { listPlugins } from "./lists";

const bridge = createDefaultBridge();
const views: EditorView[] = [];
afterEach(() => views.splice(0).forEach((v) => v.destroy()));

function editor(markdown: string) {
  const doc = editorSchema.nodeFromJSON(bridge.parse(markdown));
  const view = new EditorView(document.createElement("div"), { state: EditorState.create({ doc, plugins: listPlugins(editorSchema) }) });
  views.push(view);
  return view;
}

describe("task items", () => {
  test("draw the labelled checkbox and a marker press toggles only task items", () => {
    const view = editor("- [ ] todo\n\n- plain\n");
    const box = view.dom.querySelector("label.tavo-task-checkbox > input.tavo-task-checkbox__input")!;
    expect(box.getAttribute("aria-label")).toBe("Toggle task");
    expect(view.dom.querySelector("label.tavo-task-checkbox > span.tavo-task-checkbox__control")).not.toBeNull();
    box.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(bridge.stringify(view.state.doc.toJSON() as never)).toContain("- [x] todo");
    const markers = view.dom.querySelectorAll(".list-marker-click-target");
    expect(markers).toHaveLength(1);
  });

  test("copied as native lists with the checkbox inside the first paragraph", () => {
    const view = editor("- [x] done\n- [ ] open\n");
    const serializer = view.someProp("clipboardSerializer")!;
    const out = serializer.serializeFragment(view.state.doc.content, { document });
    const holder = document.createElement("div");
    holder.appendChild(out);
    expect(holder.querySelectorAll("ul")).toHaveLength(1);
    const boxes = [...holder.querySelectorAll("li > p > input[type=checkbox]")] as HTMLInputElement[];
    expect(boxes.map((b) => b.hasAttribute("checked"))).toEqual([true, false]);
  });

  test("the list commands find the list type of the schema", () => {
    const view = editor("words\n");
    expect(editorCommands.toggleList("task")(view.state, view.dispatch, view)).toBe(true);
    expect(bridge.stringify(view.state.doc.toJSON() as never)).toBe("- [ ] words\n");
  });
});

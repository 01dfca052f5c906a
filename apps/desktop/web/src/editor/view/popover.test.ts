import { afterEach, expect, test, vi } from "vitest";
import { EditorState } from "prosemirror-state";
import { EditorView } from "prosemirror-view";
import { linkPopoverProvider, registerPopoverProvider } from "../core/popovers";
import { createDefaultBridge } from "../markdown/default";
import { editorSchema } from "../model/schema";
import { createEditorPopover, HOVER_OPEN_MS, LEAVE_CLOSE_MS } from "./EditorPopover";

afterEach(() => vi.useRealTimers());

test("opens only after the pointer rests a second on a link and closes after it leaves", () => {
  vi.useFakeTimers();
  const remove = registerPopoverProvider(linkPopoverProvider);
  const doc = editorSchema.nodeFromJSON(createDefaultBridge().parse("[site](https://a.example) and text"));
  const host = document.body.appendChild(document.createElement("div"));
  const view = new EditorView(host, { state: EditorState.create({ doc }) });
  const popover = createEditorPopover();
  const detach = popover.attach(view);
  const anchor = view.dom.querySelector("a")!;
  const text = view.dom.querySelector("p")!;
  const over = (el: Element) => el.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
  const out = (el: Element, to: Element) => el.dispatchEvent(new MouseEvent("mouseout", { bubbles: true, relatedTarget: to }));

  over(anchor);
  vi.advanceTimersByTime(HOVER_OPEN_MS - 100);
  out(anchor, text);
  over(text);
  vi.advanceTimersByTime(HOVER_OPEN_MS);
  expect(popover.open()).toBeNull();

  over(anchor);
  vi.advanceTimersByTime(HOVER_OPEN_MS);
  expect(popover.open()?.target.title).toBe("Edit Link");
  out(anchor, text);
  popover.pointer(true); // into the popover: it stays
  vi.advanceTimersByTime(LEAVE_CLOSE_MS * 2);
  expect(popover.open()).not.toBeNull();
  popover.pointer(false);
  vi.advanceTimersByTime(LEAVE_CLOSE_MS);
  expect(popover.open()).toBeNull();

  detach();
  remove();
  view.destroy();
  host.remove();
});

import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { Node as PMNode } from "prosemirror-model";
import { EditorState } from "prosemirror-state";
import { EditorView } from "prosemirror-view";
import { commandRegistry } from "../commands";
import { createDefaultBridge } from "../editor/markdown/default";
import { editorSchema } from "../editor/model/schema";
import { tabStore } from "../editor/state";
import { componentNodeView } from "../editor/view/runtime";
import { applyStore } from "./apply-state";
import { decisionStopEvent } from "./decision-view";
import { APPLY_COMMAND, DecisionView } from "./DecisionView";

const DOC = "Knowledge/decisions/2026-tea.md";
const bridge = createDefaultBridge();

const block = (status = "pending", extra = "") =>
  [
    "```tavo-decision",
    "id: dec_1",
    "proposal_id: prop_1",
    "target_change_id: chg_1",
    'question: "Remember this memory?"',
    "selection_mode: single",
    "required: true",
    `status: ${status}`,
    extra,
    "options:",
    "- id: yes",
    "  label: Yes",
    "- id: no",
    "  label: No",
    "- id: other",
    "  label: Other",
    "  requires_input: true",
    "```",
    "",
  ]
    .filter((l) => l !== "")
    .join("\n");

let view: EditorView;
let stopCommand: (() => void) | null = null;

function mount(markdown: string) {
  const doc = PMNode.fromJSON(editorSchema, bridge.parse(markdown));
  const host = document.createElement("div");
  document.body.appendChild(host);
  view = new EditorView(host, {
    state: EditorState.create({ schema: editorSchema, doc }),
    nodeViews: { tavoDecision: componentNodeView({ component: DecisionView, stopEvent: decisionStopEvent }) },
  });
  return host;
}

const q = (sel: string) => view.dom.querySelector(sel) as HTMLElement;
const qa = (sel: string) => [...view.dom.querySelectorAll(sel)] as HTMLElement[];
const markdown = () => bridge.stringify(view.state.doc.toJSON());
const option = (label: string) => qa("[data-tavo-decision-option]").find((b) => b.textContent === label)!;

beforeEach(() => {
  tabStore.reset(false);
  tabStore.open("tea", DOC, "editor");
  applyStore.clear();
});
afterEach(() => {
  view?.destroy();
  stopCommand?.();
  stopCommand = null;
  document.body.innerHTML = "";
});

describe("decision view", () => {
  test("choosing an option writes only selected_option_id and clears the apply state", () => {
    mount(block());
    expect(q("[data-tavo-decision-node]").dataset.invalid).toBe("true");
    expect(q("[data-tavo-decision-validation]").textContent).toBe("Selection required");
    applyStore.record({ status: "error", path: DOC, error: { code: "NOT_PENDING", message: "x" } });
    option("No").click();
    expect(applyStore.get(DOC).status).toBe("idle");
    expect(option("No").getAttribute("aria-checked")).toBe("true");
    expect(q("[data-tavo-decision-node]").dataset.invalid).toBe("false");
    expect(markdown()).toBe(block("pending", "selected_option_id: no") + "\n");
  });

  test("the revision note is required, and the apply button writes a note still being typed", () => {
    mount(block());
    option("Other").click();
    const note = q("[data-tavo-decision-other]") as HTMLTextAreaElement;
    expect(note.placeholder).toBe("Revision note");
    expect(q("[data-tavo-decision-validation]").textContent).toBe("Revision note required");
    let seen = "";
    stopCommand = commandRegistry.register("test", { id: APPLY_COMMAND, label: "Apply", execute: () => (seen = markdown()) });
    note.focus();
    note.value = "Only on weekdays";
    note.dispatchEvent(new Event("input", { bubbles: true }));
    expect(q("[data-tavo-decision-validation]")).toBeNull();
    q("[data-tavo-decision-apply]").click();
    expect(seen).toContain("selected_option_id: other\n");
    expect(seen).toContain("other_text: Only on weekdays\n");
  });

  test("a resolved decision cannot be changed", () => {
    mount(block("committed", "selected_option_id: yes"));
    const before = markdown();
    expect(q("[data-tavo-decision-node]").dataset.resolved).toBe("true");
    for (const b of qa("[data-tavo-decision-option]")) expect((b as HTMLButtonElement).disabled).toBe(true);
    option("No").click();
    expect(markdown()).toBe(before);
  });

  test("the apply state line and button follow the active document's state", async () => {
    mount(block());
    const apply = q("[data-tavo-decision-apply]");
    expect(apply.textContent).toBe("Apply document");
    applyStore.record({ status: "applying", path: DOC });
    expect([apply.textContent, (apply as HTMLButtonElement).disabled]).toEqual(["Applying...", true]);
    applyStore.record({
      status: "error",
      path: DOC,
      error: { code: "DOCUMENT_CHANGED", message: "Document changed before apply", details: { expected_checksum: "a" } },
    });
    const line = q("[data-tavo-decision-apply-state]");
    expect(line.getAttribute("role")).toBe("alert");
    expect(q("[data-tavo-decision-apply-state-title]").textContent).toBe("Decision document changed");
    expect(q("[data-tavo-decision-apply-state-code]").textContent).toBe("DOCUMENT_CHANGED");
    expect(line.textContent).toContain('"expected_checksum": "a"');
    expect(apply.textContent).toBe("Apply failed");
  });

  test("events from the view's controls are kept from the editor", () => {
    mount(block());
    const at = (el: Element) => ({ target: el }) as unknown as Event;
    expect(decisionStopEvent(at(option("Yes")))).toBe(true);
    expect(decisionStopEvent(at(q("[data-tavo-decision-title]")))).toBe(false);
  });
});

// Opening a search hit in the editor at its section.

import { Selection } from "prosemirror-state";
import type { EditorView } from "prosemirror-view";
import { setNavigationTarget, takeNavigationTarget } from "../editor/state";
import { headingPosition } from "../editor/view/EditorPane";
import { lastSegment } from "../graph/model";
import { activeTabPath, editorInstance, openTab } from "./search-plugin";
import type { SimpleSearchHit } from "./types";

export function openHit(hit: SimpleSearchHit): void {
  const before = activeTabPath();
  const target = { filePath: hit.docId, sectionPath: [...hit.sectionPath], sectionOrdinal: hit.sectionOrdinal };
  setNavigationTarget(target);
  openTab?.(lastSegment(hit.docId), hit.docId, "editor");
  if (before === null || before.toLowerCase() !== hit.docId.toLowerCase()) return;
  // The note was already open: its pane will not load again, so apply the target now.
  const view = editorInstance() as EditorView | null;
  if (!view?.state) return;
  const pos = headingPosition(view.state.doc, target);
  if (pos === null) return;
  takeNavigationTarget(hit.docId);
  view.dispatch(view.state.tr.setSelection(Selection.near(view.state.doc.resolve(pos))).scrollIntoView());
  view.focus();
}

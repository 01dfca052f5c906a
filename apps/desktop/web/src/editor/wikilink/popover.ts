// "Edit Wikilink": the hover popover that changes a wikilink's target and alias.

import { TextSelection } from "prosemirror-state";
import type { EditorView } from "prosemirror-view";
import type { PopoverProvider } from "../core/popovers";
import { editorSchema } from "../model/schema";
import { rankNotes, type NoteItem } from "./notes";

const SUGGESTIONS = 20;

/** The position of the wikilink node an anchor draws, or null. */
export function wikilinkPosition(view: EditorView, element: HTMLElement): number | null {
  const candidates: number[] = [];
  try {
    const start = view.posAtDOM(element, 0);
    const end = view.posAtDOM(element, element.childNodes.length);
    candidates.push(start, end, start - 1);
  } catch {
    return null;
  }
  const size = view.state.doc.content.size;
  for (const p of candidates) {
    if (p < 0 || p > size) continue;
    if (view.state.doc.nodeAt(p)?.type === editorSchema.nodes.wikilink) return p;
  }
  return null;
}

export function wikilinkPopoverProvider(notes: () => NoteItem[], activePath: () => string | null): PopoverProvider {
  return {
    selector: "a[data-wikilink]",
    resolveFromAnchor(element, view) {
      const pos = wikilinkPosition(view, element);
      if (pos === null) return null;
      const node = view.state.doc.nodeAt(pos)!;
      const r = element.getBoundingClientRect();
      return {
        id: `wikilink:${pos}`,
        title: "Edit Wikilink",
        rect: { left: r.left, top: r.top, bottom: r.bottom, right: r.right },
        width: 360,
        pos,
        fields: [
          {
            key: "target",
            label: "Target",
            value: String(node.attrs.target ?? ""),
            suggest: (text) =>
              rankNotes(notes(), text, activePath())
                .slice(0, SUGGESTIONS)
                .map((n) => ({ label: n.name, value: n.path, ...(n.folder ? { description: n.folder } : {}) })),
          },
          { key: "alias", label: "Alias", value: String(node.attrs.alias ?? ""), placeholder: "Optional" },
        ],
      };
    },
    apply(target, values, view) {
      const targetText = (values.target ?? "").trim();
      const pos = target.pos;
      if (!targetText || pos === undefined) return;
      const node = view.state.doc.nodeAt(pos);
      if (node?.type !== editorSchema.nodes.wikilink) return { close: true };
      const alias = (values.alias ?? "").trim() || null;
      view.dispatch(view.state.tr.setNodeMarkup(pos, undefined, { target: targetText, alias }));
      return { close: true };
    },
    close(target, view) {
      const pos = target.pos;
      if (pos === undefined) return;
      const node = view.state.doc.nodeAt(pos);
      const after = pos + (node?.nodeSize ?? 0);
      try {
        view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, after)));
      } catch {
        try {
          view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, pos)));
        } catch {
          /* no text position around the node */
        }
      }
    },
  };
}

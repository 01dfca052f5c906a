// Hover popovers that edit what an anchor in the editor stands for: the provider registry and
// the link popover of "core-editor".

import type { EditorView } from "prosemirror-view";
import { editorSchema } from "../model/schema";
import { markRange } from "./commands";

export interface PopoverSuggestion {
  label: string;
  value: string;
  description?: string;
}

export interface PopoverField {
  key: string;
  label: string;
  value: string;
  placeholder?: string;
  suggest?(text: string): PopoverSuggestion[];
}

export interface PopoverTarget {
  id: string;
  title: string;
  rect: { left: number; top: number; bottom: number; right: number };
  width?: number;
  from?: number;
  to?: number;
  pos?: number;
  fields: PopoverField[];
}

export interface PopoverApplyResult {
  close: boolean;
  focusEditor?: boolean;
}

export interface PopoverProvider {
  selector: string;
  resolveFromAnchor(element: HTMLElement, view: EditorView): PopoverTarget | null;
  apply(target: PopoverTarget, values: Record<string, string>, view: EditorView): PopoverApplyResult | void;
  close?(target: PopoverTarget, view: EditorView): void;
}

const providers: PopoverProvider[] = [];

export function registerPopoverProvider(p: PopoverProvider): () => void {
  providers.push(p);
  return () => {
    const i = providers.indexOf(p);
    if (i >= 0) providers.splice(i, 1);
  };
}

/** The providers, last registered first. */
export function popoverProviders(): PopoverProvider[] {
  return [...providers].reverse();
}

function rectOf(el: Element) {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, bottom: r.bottom, right: r.right };
}

const link = editorSchema.marks.link;

/** "Edit Link": the anchor's link range and its address. */
export const linkPopoverProvider: PopoverProvider = {
  selector: "a[href]",
  resolveFromAnchor(element, view) {
    const href = element.getAttribute("href")?.trim() ?? "";
    if (!href || element.hasAttribute("data-wikilink")) return null;
    let pos: number;
    try {
      pos = view.posAtDOM(element, 0);
    } catch {
      return null;
    }
    const range = markRange(view.state, pos, link);
    if (!range || range.to <= range.from) return null;
    return {
      id: `link:${range.from}`,
      title: "Edit Link",
      rect: rectOf(element),
      width: 320,
      from: range.from,
      to: range.to,
      fields: [{ key: "href", label: "URL", value: element.getAttribute("href") ?? "", placeholder: "https://example.com" }],
    };
  },
  apply(target, values, view) {
    const { from, to } = target;
    if (from === undefined || to === undefined) return { close: true };
    const href = (values.href ?? "").trim();
    let attrs: Record<string, unknown> = {};
    view.state.doc.nodesBetween(from, to, (node) => {
      const m = link.isInSet(node.marks);
      if (m) attrs = { ...m.attrs };
    });
    const tr = view.state.tr.removeMark(from, to, link);
    if (href) tr.addMark(from, to, link.create({ ...attrs, href }));
    view.dispatch(tr);
    return href ? { close: true } : { close: true, focusEditor: false };
  },
};

// The slash menu and the wikilink autocomplete menu of one editor pane: when they open, what they
// list, the keys they take, and what choosing an entry does.

import { createEffect, createSignal, onCleanup, untrack } from "solid-js";
import type { EditorView } from "prosemirror-view";
import { filterSlashItems, slashQuery, textBeforeCaret, type SlashItem } from "../core/slash";
import { editorSchema } from "../model/schema";
import { rankNotes, wikilinkQuery, type NoteItem } from "../wikilink/notes";

export interface MenuRange {
  from: number;
  to: number;
  query: string;
}

export interface OpenMenu<T> extends MenuRange {
  items: T[];
  index: number;
}

export interface MenuSources {
  slashItems(): SlashItem[];
  notes(): NoteItem[];
  currentPath(): string | null;
  /** Runs in the next frame. */
  nextFrame(run: () => void): void;
}

export interface Placement {
  left: number;
  top: number;
  width: number;
  maxHeight: number;
}

const MARGIN = 8;
const EDGE = 8;
/** Below this much room on the chosen side the menu keeps its height and is clamped instead. */
const MIN_ROOM = 120;

/**
 * Below the caret with a margin, flipped above when the space below is too small for `size` (the
 * menu's measured size) and the space above is larger; height limited to the room on that side
 * (unless `whole`: a menu at a pointer then shifts over it to show all its entries) and to the
 * viewport less 16 pixels; clamped into the viewport.
 */
export function placeMenu(
  caret: { left: number; top: number; bottom: number },
  size: { width: number; height: number },
  viewport: { width: number; height: number },
  margin = MARGIN,
  whole = false,
): Placement {
  const width = Math.min(size.width, viewport.width - 2 * EDGE);
  let maxHeight = Math.min(size.height, viewport.height - 2 * EDGE);
  const below = viewport.height - caret.bottom;
  const above = caret.top;
  const flip = below < maxHeight + margin && above > below;
  const room = (flip ? above : below) - margin - EDGE;
  if (!whole && room >= MIN_ROOM) maxHeight = Math.min(maxHeight, room);
  const top = flip ? caret.top - margin - maxHeight : caret.bottom + margin;
  const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, hi));
  return {
    left: clamp(caret.left, EDGE, viewport.width - EDGE - width),
    top: clamp(top, EDGE, Math.max(EDGE, viewport.height - EDGE - maxHeight)),
    width,
    maxHeight,
  };
}

export interface PlaceOptions {
  /** The menu's width; its laid-out width when left out. */
  width?: number;
  /** The most height the menu may take. */
  maxHeight: number;
  margin?: number;
  /** Shows the whole menu when it fits the window, over the anchor if need be (menus at a pointer). */
  whole?: boolean;
}

/** Places a fixed-position element at `anchor` from its own laid-out size, within the window. */
export function placeElement(el: HTMLElement, anchor: { left: number; top: number; bottom: number }, o: PlaceOptions) {
  const viewport = { width: window.innerWidth, height: window.innerHeight };
  if (o.width !== undefined) el.style.width = `${Math.min(o.width, viewport.width - 2 * EDGE)}px`;
  el.style.maxHeight = `${Math.min(o.maxHeight, viewport.height - 2 * EDGE)}px`;
  const r = el.getBoundingClientRect();
  const p = placeMenu(anchor, { width: r.width, height: r.height }, viewport, o.margin, o.whole);
  el.style.left = `${p.left}px`;
  el.style.top = `${p.top}px`;
  el.style.maxHeight = `${p.maxHeight}px`;
}

/**
 * Keeps `el` placed at `anchor()` while its owner lives: again when the anchor changes, when the
 * element's own size changes (its entries changed) and when the window is resized.
 */
export function keepPlaced(el: HTMLElement, anchor: () => { left: number; top: number; bottom: number }, o: PlaceOptions) {
  const place = () => placeElement(el, untrack(anchor), o);
  createEffect(() => {
    anchor();
    place();
  });
  const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(place);
  observer?.observe(el);
  window.addEventListener("resize", place);
  onCleanup(() => {
    observer?.disconnect();
    window.removeEventListener("resize", place);
  });
}

function sameRange(a: MenuRange | null, b: MenuRange | null): boolean {
  return !!a && !!b && a.from === b.from && a.to === b.to && a.query === b.query;
}

export function createEditorMenus(sources: MenuSources) {
  const [slash, setSlash] = createSignal<OpenMenu<SlashItem> | null>(null);
  const [wiki, setWiki] = createSignal<OpenMenu<NoteItem> | null>(null);
  // A menu closed with Escape stays closed while its trigger stays at the same place.
  let dismissed: { kind: "slash" | "wiki"; from: number } | null = null;

  function close() {
    setSlash(null);
    setWiki(null);
  }

  /** Re-evaluates both menus from the caret (after selection changes, edits, scrolls and resizes). */
  function update(view: EditorView) {
    const before = view.editable && view.hasFocus() ? textBeforeCaret(view.state) : null;
    const caret = view.state.selection.head;
    const s = before && slashQuery(before.text);
    const w = !s && before ? wikilinkQuery(before.text) : null;
    const sRange = s && before ? { from: before.start + s.offset, to: caret, query: s.query } : null;
    const wRange = w && before ? { from: before.start + w.offset, to: caret, query: w.query } : null;
    if (dismissed) {
      const still = (dismissed.kind === "slash" ? sRange : wRange)?.from === dismissed.from;
      if (still) return close();
      dismissed = null;
    }
    if (sRange) {
      const prev = slash();
      const items = filterSlashItems(sources.slashItems(), sRange.query);
      setSlash({ ...sRange, items, index: sameRange(prev, sRange) ? Math.min(prev!.index, Math.max(0, items.length - 1)) : 0 });
    } else setSlash(null);
    if (wRange) {
      const prev = wiki();
      const items = rankNotes(sources.notes(), wRange.query, sources.currentPath());
      setWiki({ ...wRange, items, index: sameRange(prev, wRange) ? Math.min(prev!.index, Math.max(0, items.length - 1)) : 0 });
    } else setWiki(null);
  }

  function runSlash(view: EditorView, item: SlashItem) {
    const m = slash();
    if (!m) return;
    if (!item.isActive(view.state, view) && !item.isEnabled(view.state, view)) return;
    view.dispatch(view.state.tr.delete(m.from, m.to));
    close();
    sources.nextFrame(() => {
      item.execute(view);
      view.focus();
      update(view);
    });
  }

  function takeNote(view: EditorView, note: NoteItem) {
    const m = wiki();
    if (!m) return;
    const node = editorSchema.nodes.wikilink.create({ target: note.path, alias: null });
    view.dispatch(view.state.tr.replaceWith(m.from, m.to, node).scrollIntoView());
    close();
    view.focus();
  }

  function move<T>(get: () => OpenMenu<T> | null, set: (m: OpenMenu<T>) => void, delta: number) {
    const m = get()!;
    set({ ...m, index: Math.max(0, Math.min(m.items.length - 1, m.index + delta)) });
  }

  /** Whether an open menu takes the key (the slash menu is asked first); takes it when so. */
  function handleKey(view: EditorView, event: KeyboardEvent): boolean {
    if (event.isComposing) return false;
    const key = event.key;
    const s = slash();
    const w = wiki();
    const open = s ?? w;
    if (!open) return false;
    if (key === "Escape") {
      dismissed = { kind: s ? "slash" : "wiki", from: open.from };
      close();
      return true;
    }
    if (!open.items.length) return false;
    if (key === "ArrowDown" || key === "ArrowUp") {
      const delta = key === "ArrowDown" ? 1 : -1;
      if (s) move(slash, setSlash, delta);
      else move(wiki, setWiki, delta);
      return true;
    }
    if ((key === "Enter" || key === "Tab") && !event.shiftKey && !event.altKey && !event.ctrlKey && !event.metaKey) {
      if (s) runSlash(view, s.items[s.index]);
      else takeNote(view, w!.items[w!.index]);
      return true;
    }
    return false;
  }

  /** Whether Tab would be taken by an open menu. */
  const takesTab = () => !!(slash()?.items.length || wiki()?.items.length);

  return {
    slash,
    wiki,
    update,
    close,
    handleKey,
    takesTab,
    runSlash,
    takeNote,
    highlightSlash: (index: number) => slash() && setSlash({ ...slash()!, index }),
    highlightWiki: (index: number) => wiki() && setWiki({ ...wiki()!, index }),
  };
}

export type EditorMenus = ReturnType<typeof createEditorMenus>;

// The slash menu and the wikilink autocomplete menu drawn at the caret.

import { createEffect, For, Show, type JSX } from "solid-js";
import type { EditorView } from "prosemirror-view";
import { t } from "../../i18n";
import { slashIconText } from "../core/slash";
import { keepPlaced, type EditorMenus } from "./menus";
import "./editor.css";

const SLASH_SIZE = { width: 320, maxHeight: 400 };
const WIKI_SIZE = { width: 320, maxHeight: 320 };

/** Places a menu at the caret position `pos()` from its measured size. */
const atCaret = (view: EditorView, pos: () => number, size: { width: number; maxHeight: number }) => (el: HTMLElement) =>
  keepPlaced(
    el,
    () => {
      try {
        return view.coordsAtPos(pos());
      } catch {
        return { left: 0, top: 0, bottom: 0 };
      }
    },
    size,
  );

/** Keeps the highlighted entry visible in a scrolled menu. */
const followHighlight = (highlighted: () => boolean) => (el: HTMLElement) =>
  createEffect(() => highlighted() && el.scrollIntoView?.({ block: "nearest" }));

/** The name with the first case-insensitive occurrence of the query emphasised. */
function emphasised(name: string, query: string): JSX.Element {
  const at = query ? name.toLowerCase().indexOf(query.toLowerCase()) : -1;
  if (at < 0) return name;
  return (
    <>
      {name.slice(0, at)}
      <mark>{name.slice(at, at + query.length)}</mark>
      {name.slice(at + query.length)}
    </>
  );
}

export function EditorMenusView(props: { menus: EditorMenus; view: () => EditorView | null }) {
  // A mouse press must not take the focus from the editor.
  const keepFocus = (e: MouseEvent) => e.preventDefault();
  return (
    <>
      <Show when={props.view() && props.menus.slash()}>
        {(m) => {
          const view = props.view()!;
          return (
            <div class="tavo-editor-menu tavo-slash-menu" role="listbox" data-editor-menu="slash" ref={atCaret(view, () => m().to, SLASH_SIZE)} onMouseDown={keepFocus}>
              <Show when={m().items.length} fallback={<div class="tavo-editor-menu__empty">{t("editor.slash.empty")}</div>}>
                <For each={m().items}>
                  {(item, i) => {
                    const active = () => item.isActive(view.state, view);
                    const disabled = () => !active() && !item.isEnabled(view.state, view);
                    const groupStart = () => i() > 0 && m().items[i() - 1].group !== item.group;
                    return (
                      <>
                        <Show when={groupStart()}>
                          <div class="tavo-editor-menu__separator" role="separator" />
                        </Show>
                        <div
                          class="tavo-editor-menu__item"
                          role="option"
                          data-slash-item={item.id}
                          ref={followHighlight(() => m().index === i())}
                          aria-selected={m().index === i()}
                          aria-disabled={disabled()}
                          classList={{ "is-highlighted": m().index === i(), "is-active": active(), "is-disabled": disabled() }}
                          onMouseEnter={() => props.menus.highlightSlash(i())}
                          onMouseDown={(e) => {
                            e.preventDefault();
                            props.menus.runSlash(view, item);
                          }}
                        >
                          <span class="tavo-editor-menu__icon">{slashIconText(item.icon, item.title)}</span>
                          <span class="tavo-editor-menu__text">
                            <span class="tavo-editor-menu__title">{item.title}</span>
                            <span class="tavo-editor-menu__description">{item.description}</span>
                          </span>
                        </div>
                      </>
                    );
                  }}
                </For>
              </Show>
            </div>
          );
        }}
      </Show>
      <Show when={props.view() && !props.menus.slash() && props.menus.wiki()}>
        {(m) => {
          const view = props.view()!;
          return (
            <div class="tavo-editor-menu tavo-wikilink-menu" role="listbox" data-editor-menu="wikilink" ref={atCaret(view, () => m().to, WIKI_SIZE)} onMouseDown={keepFocus}>
              <Show
                when={m().items.length}
                fallback={<div class="tavo-editor-menu__empty">{m().query ? "No matching notes." : "No notes in vault."}</div>}
              >
                <For each={m().items}>
                  {(note, i) => (
                    <div
                      class="tavo-editor-menu__item"
                      role="option"
                      data-note-path={note.path}
                      ref={followHighlight(() => m().index === i())}
                      aria-selected={m().index === i()}
                      classList={{ "is-highlighted": m().index === i() }}
                      onMouseEnter={() => props.menus.highlightWiki(i())}
                      onMouseDown={(e) => {
                        e.preventDefault();
                        props.menus.takeNote(view, note);
                      }}
                    >
                      <span class="tavo-editor-menu__text">
                        <span class="tavo-editor-menu__title">{emphasised(note.name, m().query)}</span>
                        <Show when={note.folder}>
                          <span class="tavo-editor-menu__description">{note.folder}</span>
                        </Show>
                      </span>
                    </div>
                  )}
                </For>
              </Show>
            </div>
          );
        }}
      </Show>
    </>
  );
}

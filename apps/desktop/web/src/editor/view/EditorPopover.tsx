// The hover popover of the editor: opens 1000 ms after the pointer rests on an anchor that a
// provider resolves, closes 300 ms after it leaves (unless the pointer is in the popover or the
// popover holds the focus), and applies its fields through the provider.

import { createSignal, For, onCleanup, Show } from "solid-js";
import type { EditorView } from "prosemirror-view";
import { popoverProviders, type PopoverProvider, type PopoverSuggestion, type PopoverTarget } from "../core/popovers";
import { keepPlaced } from "./menus";

export const HOVER_OPEN_MS = 1000;
export const LEAVE_CLOSE_MS = 300;
const ROW = 28;
const LIST_MAX = 160;

interface Open {
  target: PopoverTarget;
  provider: PopoverProvider;
  values: Record<string, string>;
}

export function createEditorPopover() {
  const [open, setOpen] = createSignal<Open | null>(null);
  let view: EditorView | null = null;
  let hoverAnchor: HTMLElement | null = null;
  let hoverTimer: ReturnType<typeof setTimeout> | null = null;
  let closeTimer: ReturnType<typeof setTimeout> | null = null;
  let box: HTMLDivElement | undefined;
  let pointerInside = false;

  const clear = (t: ReturnType<typeof setTimeout> | null) => t !== null && clearTimeout(t);
  const selector = () => popoverProviders().map((p) => p.selector).join(",");

  function close(focusEditor = false) {
    const o = open();
    clear(closeTimer);
    closeTimer = null;
    if (!o) return;
    setOpen(null);
    pointerInside = false;
    if (view) o.provider.close?.(o.target, view);
    if (focusEditor) view?.focus();
  }

  function resolve(anchor: HTMLElement) {
    if (!view) return;
    for (const provider of popoverProviders()) {
      if (!anchor.matches(provider.selector)) continue;
      const target = provider.resolveFromAnchor(anchor, view);
      if (target) {
        setOpen({ target, provider, values: Object.fromEntries(target.fields.map((f) => [f.key, f.value])) });
        return;
      }
    }
  }

  const pinned = () => !!box && box.contains(document.activeElement);

  function scheduleClose() {
    clear(closeTimer);
    closeTimer = setTimeout(() => {
      closeTimer = null;
      if (!pointerInside && !pinned()) close();
    }, LEAVE_CLOSE_MS);
  }

  function onOver(e: MouseEvent) {
    const sel = selector();
    const anchor = sel ? ((e.target as Element | null)?.closest?.(sel) as HTMLElement | null) : null;
    if (!view || (anchor && !view.dom.contains(anchor))) return;
    if (anchor === hoverAnchor) return;
    hoverAnchor = anchor;
    clear(hoverTimer);
    hoverTimer = null;
    if (!anchor) return;
    clear(closeTimer);
    closeTimer = null;
    hoverTimer = setTimeout(() => {
      hoverTimer = null;
      if (hoverAnchor === anchor && anchor.isConnected) resolve(anchor);
    }, HOVER_OPEN_MS);
  }

  function onOut(e: MouseEvent) {
    if (!hoverAnchor) return;
    const to = e.relatedTarget as Node | null;
    if (to && hoverAnchor.contains(to)) return;
    hoverAnchor = null;
    clear(hoverTimer);
    hoverTimer = null;
    if (open()) scheduleClose();
  }

  function apply() {
    const o = open();
    if (!o || !view) return;
    const result = o.provider.apply(o.target, o.values, view);
    if (result?.close) close(result.focusEditor !== false);
  }

  return {
    open,
    close,
    apply,
    attach(v: EditorView) {
      view = v;
      v.dom.addEventListener("mouseover", onOver);
      v.dom.addEventListener("mouseout", onOut);
      return () => {
        v.dom.removeEventListener("mouseover", onOver);
        v.dom.removeEventListener("mouseout", onOut);
        clear(hoverTimer);
        clear(closeTimer);
        view = null;
        setOpen(null);
      };
    },
    setValue(key: string, value: string) {
      const o = open();
      if (o) setOpen({ ...o, values: { ...o.values, [key]: value } });
    },
    setBox(el: HTMLDivElement) {
      box = el;
    },
    pointer(inside: boolean) {
      pointerInside = inside;
      if (inside) {
        clear(closeTimer);
        closeTimer = null;
      } else if (!pinned()) scheduleClose();
    },
  };
}

export type EditorPopover = ReturnType<typeof createEditorPopover>;

function FieldInput(props: { popover: EditorPopover; field: PopoverTarget["fields"][number]; value: string }) {
  const [focused, setFocused] = createSignal(false);
  const [index, setIndex] = createSignal(0);
  const [listClosed, setListClosed] = createSignal(false);
  const suggestions = (): PopoverSuggestion[] => (props.field.suggest && focused() && !listClosed() ? props.field.suggest(props.value) : []);
  const take = (s: PopoverSuggestion) => {
    props.popover.setValue(props.field.key, s.value);
    setListClosed(true);
  };
  const onKey = (e: KeyboardEvent) => {
    const list = suggestions();
    if (list.length) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        setIndex((i) => Math.max(0, Math.min(list.length - 1, i + (e.key === "ArrowDown" ? 1 : -1))));
        return;
      }
      if (e.key === "Enter" || e.key === "Tab") {
        e.preventDefault();
        take(list[Math.min(index(), list.length - 1)]);
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        setListClosed(true);
        return;
      }
    }
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      props.popover.apply();
    } else if (e.key === "Escape") {
      e.preventDefault();
      props.popover.close(true);
    }
  };
  return (
    <label class="tavo-popover__field">
      <span class="tavo-popover__label">{props.field.label}</span>
      <input
        class="tavo-popover__input"
        data-field={props.field.key}
        value={props.value}
        placeholder={props.field.placeholder ?? ""}
        onInput={(e) => {
          props.popover.setValue(props.field.key, e.currentTarget.value);
          setIndex(0);
          setListClosed(false);
        }}
        onFocus={() => setFocused(true)}
        onBlur={() => setFocused(false)}
        onKeyDown={onKey}
      />
      <Show when={suggestions().length}>
        <div class="tavo-popover__suggestions" role="listbox" style={{ "max-height": `${LIST_MAX}px` }}>
          <For each={suggestions()}>
            {(s, i) => (
              <div
                class="tavo-popover__suggestion"
                role="option"
                style={{ height: `${ROW}px` }}
                classList={{ "is-highlighted": i() === index() }}
                aria-selected={i() === index()}
                onMouseEnter={() => setIndex(i())}
                onMouseDown={(e) => {
                  e.preventDefault();
                  take(s);
                }}
              >
                <span>{s.label}</span>
                <Show when={s.description}>
                  <span class="tavo-popover__hint">{s.description}</span>
                </Show>
              </div>
            )}
          </For>
        </div>
      </Show>
    </label>
  );
}

export function EditorPopoverView(props: { popover: EditorPopover }) {
  onCleanup(() => props.popover.close());
  return (
    <Show when={props.popover.open()}>
      {(o) => {
        const t = () => o().target;
        const width = () => t().width ?? (t().fields.length > 1 ? 360 : 320);
        return (
          <div
            ref={(el) => {
              props.popover.setBox(el);
              keepPlaced(el, () => t().rect, { width: width(), maxHeight: Infinity, margin: 10 });
            }}
            class="tavo-popover"
            data-editor-popover={t().id}
            onMouseEnter={() => props.popover.pointer(true)}
            onMouseLeave={() => props.popover.pointer(false)}
          >
            <div class="tavo-popover__header">
              <strong>{t().title}</strong>
              <button type="button" class="tavo-popover__close" aria-label="Close" onClick={() => props.popover.close(true)}>
                ×
              </button>
            </div>
            <For each={t().fields}>{(f) => <FieldInput popover={props.popover} field={f} value={o().values[f.key] ?? ""} />}</For>
            <div class="tavo-popover__actions">
              <button type="button" onClick={() => props.popover.close(true)}>
                Cancel
              </button>
              <button type="button" class="is-primary" onClick={() => props.popover.apply()}>
                Apply
              </button>
            </div>
          </div>
        );
      }}
    </Show>
  );
}

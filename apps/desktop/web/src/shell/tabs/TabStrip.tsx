// The bar at the top of the centre: the tabs (activate, close, rename, drag to reorder), the
// new-note and graph buttons and a small menu of actions.

import { For, Show, createEffect, createSignal, on, onCleanup, onMount } from "solid-js";
import { commandRegistry } from "../../commands";
import { shortcutText } from "../../commands/keys";
import { t } from "../../i18n";
import { tabStore } from "../../editor/state";
import type { TabRecord } from "../../editor/tabs/store";
import { Icon } from "../icons";
import { closeTab, vaultStore } from "../state";
import { autoScrollStep, dropIndex, scrollToReveal, tabLabel, targetIndex } from "./drop";

const DRAG_THRESHOLD = 4;
const CLICK_GUARD_MS = 250;

const iconFor = (type: string) => (type === "graph" || type === "search" || type === "settings" ? type : "file");

export function newNote(): void {
  void vaultStore.newNote().catch((err) => console.error("[VaultBrowser] Failed to create a note", err));
}

export function openAdvancedSearch(): void {
  tabStore.open(t("center.empty.advanced_search"), null, "search");
}

function RenameField() {
  let input!: HTMLInputElement;
  let done = false;
  onMount(() => {
    input.focus();
    input.select();
  });
  const commit = () => {
    if (done) return;
    done = true;
    void vaultStore.commitEdit();
  };
  const stop = (e: Event) => e.stopPropagation();
  return (
    <input
      ref={input}
      class="tab-rename"
      data-testid="tab-rename"
      value={vaultStore.state.editState?.name ?? ""}
      onInput={(e) => vaultStore.setEditName(e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") commit();
        else if (e.key === "Escape") {
          done = true;
          vaultStore.cancelEdit();
        }
      }}
      onBlur={commit}
      onClick={stop}
      onDblClick={stop}
      onMouseDown={stop}
    />
  );
}

function MoreMenu(props: { close: () => void }) {
  let el!: HTMLDivElement;
  const outside = (ev: MouseEvent) => !el.contains(ev.target as Node) && props.close();
  onMount(() => window.addEventListener("mousedown", outside, true));
  onCleanup(() => window.removeEventListener("mousedown", outside, true));
  const item = (label: string, shortcut: string, run: () => void) => (
    <button
      type="button"
      class="shell-menu-item"
      onClick={() => {
        props.close();
        run();
      }}
    >
      <span>{label}</span>
      <span class="shell-menu-shortcut">{shortcut}</span>
    </button>
  );
  return (
    <div ref={el} class="shell-menu tabbar-menu" role="menu">
      {item(t("tabbar.menu.new_tab"), shortcutText("$mod+KeyN"), newNote)}
      <div class="shell-menu-separator" />
      {item(t("center.empty.advanced_search"), shortcutText("$mod+KeyU"), openAdvancedSearch)}
      {item(t("center.empty.graph_view"), shortcutText("$mod+KeyG"), () => commandRegistry.execute("graph.cycle"))}
      <div class="shell-menu-separator" />
      {item(t("center.empty.settings"), shortcutText("$mod+Comma"), () => tabStore.openSettings())}
    </div>
  );
}

export function TabStrip() {
  let row!: HTMLDivElement;
  const [dragged, setDragged] = createSignal<string | null>(null);
  const [drop, setDrop] = createSignal<number | null>(null);
  const [pointer, setPointer] = createSignal({ x: 0, y: 0 });
  const [menuOpen, setMenuOpen] = createSignal(false);
  let pending: { id: string; x: number; y: number } | null = null;
  let scrollSpeed = 0;
  let frame = 0;
  let ignoreClicksUntil = 0;

  const tabRects = () =>
    [...row.querySelectorAll<HTMLElement>("[data-tab-id]")].map((el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, width: r.width };
    });
  const renamingTab = (tab: TabRecord) => {
    const edit = vaultStore.state.editState;
    return tab.type === "editor" && edit?.kind === "rename" && edit.surface === "tab" && edit.targetPath === tab.filePath;
  };
  const stripRenaming = () => vaultStore.state.editState?.kind === "rename" && vaultStore.state.editState.surface === "tab";

  function scrollLoop() {
    frame = 0;
    if (!dragged() || scrollSpeed === 0) return;
    row.scrollLeft += scrollSpeed;
    setDrop(dropIndex(tabRects(), pointer().x));
    frame = requestAnimationFrame(scrollLoop);
  }

  function endDrag(commit: boolean) {
    const id = dragged();
    pending = null;
    scrollSpeed = 0;
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    if (!id) return;
    const from = tabStore.tabs.findIndex((t) => t.id === id);
    const to = targetIndex(drop(), from);
    setDragged(null);
    setDrop(null);
    ignoreClicksUntil = performance.now() + CLICK_GUARD_MS;
    if (commit && from >= 0 && to !== from) tabStore.move(from, to);
  }

  const onMove = (ev: MouseEvent) => {
    if (!dragged()) {
      if (!pending || Math.hypot(ev.clientX - pending.x, ev.clientY - pending.y) < DRAG_THRESHOLD) return;
      setDragged(pending.id);
      pending = null;
      ignoreClicksUntil = performance.now() + CLICK_GUARD_MS;
    }
    ev.preventDefault();
    setPointer({ x: ev.clientX, y: ev.clientY });
    setDrop(dropIndex(tabRects(), ev.clientX));
    const r = row.getBoundingClientRect();
    scrollSpeed = autoScrollStep(ev.clientX, r.left, r.right);
    if (scrollSpeed !== 0 && !frame) frame = requestAnimationFrame(scrollLoop);
  };
  const onUp = () => endDrag(true);
  const onBlur = () => endDrag(false);
  onMount(() => {
    window.addEventListener("mousemove", onMove, true);
    window.addEventListener("mouseup", onUp, true);
    window.addEventListener("blur", onBlur);
  });
  onCleanup(() => {
    window.removeEventListener("mousemove", onMove, true);
    window.removeEventListener("mouseup", onUp, true);
    window.removeEventListener("blur", onBlur);
    if (frame) cancelAnimationFrame(frame);
  });

  createEffect(
    on(
      () => tabStore.activeTabId,
      (id) => {
        if (!id) return;
        requestAnimationFrame(() => {
          const el = row.querySelector<HTMLElement>(`[data-tab-id="${CSS.escape(id)}"]`);
          if (!el) return;
          const to = scrollToReveal(el.offsetLeft, el.offsetLeft + el.offsetWidth, row.scrollLeft, row.clientWidth);
          if (to !== null) row.scrollLeft = to;
        });
      },
    ),
  );

  const markBefore = (i: number) => {
    const d = dragged();
    const at = drop();
    if (!d || at === null) return false;
    const tabs = tabStore.tabs;
    if (at === i && tabs[i]?.id !== d) return true;
    return false;
  };
  const markAfterLast = () => {
    const d = dragged();
    const tabs = tabStore.tabs;
    return !!d && drop() === tabs.length && tabs[tabs.length - 1]?.id !== d;
  };

  return (
    <div class="tabbar" data-testid="tabbar">
      <div
        ref={row}
        class="tabbar-row"
        role="tablist"
        aria-label={t("tabbar.tabs")}
        onWheel={(e) => {
          if (e.deltaY !== 0 && e.deltaX === 0) {
            row.scrollLeft += e.deltaY;
            e.preventDefault();
          }
        }}
      >
        <For each={tabStore.tabs}>
          {(tab, i) => (
            <>
              <span class="tab-separator" />
              <Show when={markBefore(i())}>
                <span class="tab-insert" data-testid="tab-insert" />
              </Show>
              <div
                class="tab"
                classList={{ active: tab.id === tabStore.activeTabId, dragging: tab.id === dragged() }}
                data-tab-id={tab.id}
                data-testid="tab"
                role="tab"
                aria-selected={tab.id === tabStore.activeTabId}
                title={tab.fileName}
                onMouseDown={(e) => {
                  if (e.button === 1) {
                    e.preventDefault();
                    void closeTab(tab.id);
                  } else if (e.button === 0 && !stripRenaming()) pending = { id: tab.id, x: e.clientX, y: e.clientY };
                }}
                onClick={() => {
                  if (performance.now() < ignoreClicksUntil) return;
                  tabStore.activate(tab.id);
                }}
              >
                <Icon name={iconFor(tab.type)} size={13} />
                <Show when={tab.isDirty}>
                  <span class="tab-dirty" data-testid="tab-dirty" />
                </Show>
                <Show
                  when={renamingTab(tab)}
                  fallback={
                    <span
                      class="tab-name"
                      onDblClick={() => {
                        if (tab.type === "editor" && tab.filePath) vaultStore.beginRename(tab.filePath, "tab");
                      }}
                    >
                      {tabLabel(tab.fileName)}
                    </span>
                  }
                >
                  <RenameField />
                </Show>
                <Show when={!renamingTab(tab)}>
                  <button
                    type="button"
                    class="tab-close"
                    data-testid="tab-close"
                    aria-label={t("tabbar.action.close_tab", { name: tabLabel(tab.fileName) })}
                    onMouseDown={(e) => e.stopPropagation()}
                    onClick={(e) => {
                      e.stopPropagation();
                      void closeTab(tab.id);
                    }}
                  >
                    <Icon name="close" size={11} />
                  </button>
                </Show>
              </div>
            </>
          )}
        </For>
        <Show when={tabStore.tabs.length}>
          <span class="tab-separator" />
        </Show>
        <Show when={markAfterLast()}>
          <span class="tab-insert" data-testid="tab-insert" />
        </Show>
      </div>
      <div class="tabbar-actions">
        <button
          type="button"
          class="titlebar-button"
          title={t("tabbar.action.new_tab")}
          aria-label={t("tabbar.action.new_tab")}
          data-testid="tab-new"
          onClick={newNote}
        >
          <Icon name="plus" size={14} />
        </button>
        <button
          type="button"
          class="titlebar-button"
          title={t("tabbar.action.graph_shortcut", { shortcut: shortcutText("$mod+KeyG") })}
          aria-label={t("tabbar.action.graph_shortcut", { shortcut: shortcutText("$mod+KeyG") })}
          data-testid="tab-graph"
          onClick={() => commandRegistry.execute("graph.cycle")}
        >
          <Icon name="graph" size={14} />
        </button>
        <button
          type="button"
          class="titlebar-button"
          title={t("tabbar.action.more_actions")}
          aria-label={t("tabbar.action.more_actions")}
          aria-haspopup="menu"
          aria-expanded={menuOpen()}
          data-testid="tab-more"
          onClick={() => setMenuOpen((v) => !v)}
        >
          <Icon name="more" size={14} />
        </button>
        <Show when={menuOpen()}>
          <MoreMenu close={() => setMenuOpen(false)} />
        </Show>
      </div>
      <Show when={dragged()}>
        {(id) => (
          <div class="explorer-ghost" style={{ left: `${pointer().x + 14}px`, top: `${pointer().y + 14}px` }}>
            <Icon name="file" size={13} />
            {tabLabel(tabStore.tab(id())?.fileName ?? "")}
          </div>
        )}
      </Show>
    </div>
  );
}

// The window body: left panel (explorer), centre (tab strip and the active tab), bottom panel and
// right panel, with a resize handle between each panel and the centre.

import { For, Match, Show, Switch, createMemo, createSignal, onCleanup, onMount, type JSX } from "solid-js";
import { Dynamic } from "solid-js/web";
import { commandRegistry } from "../commands";
import { t } from "../i18n";
import { EditorPane } from "../editor/view/EditorPane";
import { tabStore } from "../editor/state";
import { contextKeys } from "../plugins/context-keys";
import { pluginsReady } from "../plugins/host";
import { PluginView, Skeleton, viewSlots } from "../plugins/slots";
import { Explorer } from "./Explorer";
import { Icon, Logo } from "./icons";
import { DRAG_REGION_ATTR } from "./layout/drag-region";
import { GRAPH_PANEL } from "./layout/store";
import { SettingsView } from "./settings/SettingsView";
import { layoutStore, vaultStore } from "./state";
import { TabStrip, newNote, openAdvancedSearch } from "./tabs/TabStrip";

const FOCUS_ZONE = "focusZone";

/** A panel that sets the focus zone while focus is inside it. */
function Zone(props: { zone: string; class: string; style?: JSX.CSSProperties; children: JSX.Element; testid?: string }) {
  let el!: HTMLDivElement;
  return (
    <div
      ref={el}
      class={props.class}
      style={props.style}
      data-testid={props.testid}
      onFocusIn={() => contextKeys.set(FOCUS_ZONE, props.zone)}
      onFocusOut={(e) => {
        if (!el.contains(e.relatedTarget as Node | null) && contextKeys.get(FOCUS_ZONE) === props.zone)
          contextKeys.set(FOCUS_ZONE, undefined);
      }}
    >
      {props.children}
    </div>
  );
}

/** A one-pixel line with a wider grip; dragging reports the start size plus (or minus) the travel. */
function Handle(props: { axis: "column" | "row"; size: () => number; invert: boolean; resize: (size: number) => void; testid: string }) {
  const [active, setActive] = createSignal(false);
  let cleanup: (() => void) | null = null;
  onCleanup(() => cleanup?.());
  const start = (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const origin = props.axis === "column" ? e.clientX : e.clientY;
    const startSize = props.size();
    const body = document.body;
    const prevSelect = body.style.userSelect;
    const prevCursor = body.style.cursor;
    body.style.userSelect = "none";
    body.style.cursor = props.axis === "column" ? "col-resize" : "row-resize";
    setActive(true);
    const move = (ev: PointerEvent) => {
      const travel = (props.axis === "column" ? ev.clientX : ev.clientY) - origin;
      props.resize(startSize + (props.invert ? -travel : travel));
    };
    const end = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", end);
      window.removeEventListener("pointercancel", end);
      body.style.userSelect = prevSelect;
      body.style.cursor = prevCursor;
      setActive(false);
      cleanup = null;
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", end);
    window.addEventListener("pointercancel", end);
    cleanup = end;
  };
  return (
    <div class={`resize-handle ${props.axis}`} classList={{ active: active() }} data-testid={props.testid}>
      <div class="resize-grip" onPointerDown={start} />
    </div>
  );
}

function EmptyCentre() {
  const action = (label: string, run: () => void, testid: string) => (
    <button type="button" class="center-empty-action" data-testid={testid} onClick={run}>
      {label}
    </button>
  );
  return (
    <div class="center-empty" data-testid="center-empty">
      <Logo width={260} class="center-empty-logo" />
      <div class="center-empty-tagline">{t("center.empty.tagline")}</div>
      <div class="center-empty-actions">
        {action(t("center.empty.new_file"), newNote, "empty-new-file")}
        {action(t("center.empty.toggle_sidebar"), () => layoutStore.toggleLeft(), "empty-toggle-sidebar")}
        {action(t("center.empty.settings"), () => tabStore.openSettings(), "empty-settings")}
        {action(t("center.empty.quick_search"), () => commandRegistry.execute("search.openOmnibar"), "empty-quick-search")}
        {action(t("center.empty.advanced_search"), openAdvancedSearch, "empty-advanced-search")}
        {action(t("center.empty.graph_view"), () => layoutStore.showRightView(GRAPH_PANEL), "empty-graph-view")}
      </div>
    </div>
  );
}

function CentreView() {
  const active = () => tabStore.activeTab;
  // Recreated whenever the active tab's id or type changes.
  const key = createMemo(() => {
    const tab = active();
    return tab ? `${tab.id}:${tab.type}` : "";
  });
  return (
    <Show when={key()} keyed fallback={<EmptyCentre />}>
      {(_k) => {
        const tab = active()!;
        return (
          <Switch
            fallback={
              <Show when={pluginsReady()} fallback={<Skeleton class="center-skeleton" />}>
                <Show
                  when={viewSlots.centerView(tab.type)}
                  fallback={
                    <div class="center-unregistered">
                      {`${t("center.view.unregistered_prefix")} "${tab.type}"${t("center.view.unregistered_suffix")}`}
                    </div>
                  }
                >
                  {(fill) => <PluginView fill={fill()} props={{ tabId: tab.id }} />}
                </Show>
              </Show>
            }
          >
            <Match when={(tab.type === "editor" || tab.type === "diff") && tab.filePath}>
              <Show when={pluginsReady() && vaultStore.state.rootPath}>
                <EditorPane tabId={tab.id} filePath={tab.filePath!} mode={tab.type === "diff" ? "diff" : "editable"} />
              </Show>
            </Match>
            <Match when={tab.type === "settings"}>
              <SettingsView tabId={tab.id} />
            </Match>
          </Switch>
        );
      }}
    </Show>
  );
}

function RightPanel() {
  const views = () => viewSlots.active("rightPanel");
  const current = () => viewSlots.rightPanelView(layoutStore.state.activeRightPanelViewId);
  return (
    <>
      <div class="right-panel-header">
        <For each={views()}>
          {(fill) => (
            <button
              type="button"
              class="titlebar-button"
              classList={{ outlined: fill.id === layoutStore.state.activeRightPanelViewId }}
              title={fill.label}
              data-testid="right-panel-view"
              data-view-id={fill.id}
              onClick={() => layoutStore.selectRightView(fill.id)}
            >
              <Icon name={["graph", "message-square", "knowledge"].includes(fill.icon ?? "") ? fill.icon! : "generic"} size={14} />
            </button>
          )}
        </For>
      </div>
      <div class="right-panel-body">
        <Show when={pluginsReady()} fallback={<Skeleton />}>
          <Show when={current()} keyed fallback={<div class="right-panel-empty">{t("right_panel.no_active_view")}</div>}>
            {(fill) => <PluginView fill={fill} />}
          </Show>
        </Show>
      </div>
    </>
  );
}

export function Body() {
  const l = layoutStore.state;
  // The root's title bar is the window's drag region; its control groups are not.
  onMount(() => document.querySelector("header.titlebar")?.setAttribute(DRAG_REGION_ATTR, ""));
  const leftFocused = () => contextKeys.get(FOCUS_ZONE) === "left";
  return (
    <div class="shell-body" data-testid="shell-body">
      <Show when={l.leftPanelOpen}>
        <Zone zone="left" class="shell-left" style={{ width: `${l.leftPanelWidth}px` }} testid="left-panel">
          <Explorer focused={leftFocused} />
        </Zone>
        <Handle axis="column" size={() => l.leftPanelWidth} invert={false} resize={layoutStore.resizeLeft} testid="handle-left" />
      </Show>
      <div class="shell-middle">
        <Zone zone="center" class="shell-centre" testid="center">
          <TabStrip />
          <div class="shell-centre-view">
            <CentreView />
          </div>
        </Zone>
        <Show when={l.bottomPanelOpen}>
          <Handle axis="row" size={() => l.bottomPanelHeight} invert resize={layoutStore.resizeBottom} testid="handle-bottom" />
          <Zone zone="bottom" class="shell-bottom" style={{ height: `${l.bottomPanelHeight}px` }} testid="bottom-panel">
            <div class="shell-bottom-placeholder">{t("app.bottom_panel.placeholder")}</div>
          </Zone>
        </Show>
      </div>
      <Show when={l.rightPanelOpen}>
        <Handle axis="column" size={() => l.rightPanelWidth} invert resize={layoutStore.resizeRight} testid="handle-right" />
        <Zone zone="right" class="shell-right" style={{ width: `${l.rightPanelWidth}px` }} testid="right-panel">
          <RightPanel />
        </Zone>
      </Show>
    </div>
  );
}

// Overlays both canvases share: the status card, the control bar and the hover card.

import { For, Show, type JSX } from "solid-js";
import { t } from "../i18n";
import { GraphIcon, type GraphIconName } from "./icons";

export type CanvasStatus = "loading" | "error" | "empty" | "ready";

export function StatusCard(props: {
  status: CanvasStatus;
  rendererError: string | null;
  storeError: string | null;
  nodeCount: number;
  linkCount: number;
  emptyTitle?: string;
  emptyHint?: string;
}) {
  return (
    <Show when={props.status !== "ready" || props.rendererError}>
      <div class="graph-status-card" role="status">
        {props.rendererError ? (
          <div>{props.rendererError}</div>
        ) : props.status === "loading" ? (
          <>
            <div class="graph-pulse" />
            <div>{t("graph.status.indexing")}</div>
          </>
        ) : props.status === "error" ? (
          <div class="graph-status-error">{props.storeError || t("graph.status.unknown_error")}</div>
        ) : (
          <>
            <div class="graph-status-title">{props.emptyTitle ?? t("graph.status.empty")}</div>
            <div class="graph-status-hint">{props.emptyHint ?? t("graph.status.empty_hint")}</div>
          </>
        )}
        <div class="graph-status-metrics">
          <span>{t("graph.tab.metric.nodes", { count: props.nodeCount })}</span>
          <span>{t("graph.tab.metric.links", { count: props.linkCount })}</span>
        </div>
      </div>
    </Show>
  );
}

export type ControlItem =
  | { kind: "button"; icon: GraphIconName; title: string; active?: boolean; onClick: () => void }
  | { kind: "separator" }
  | { kind: "zoom"; percent: number };

export function ControlBar(props: { items: ControlItem[]; compact: boolean }) {
  const size = () => (props.compact ? 24 : 28);
  return (
    <div class="graph-controls">
      <For each={props.items}>
        {(item) =>
          item.kind === "separator" ? (
            <span class="graph-controls-sep" />
          ) : item.kind === "zoom" ? (
            <span class="graph-zoom-label">{`${Math.round(item.percent)}%`}</span>
          ) : (
            <button
              type="button"
              class="graph-control"
              classList={{ active: item.active === true }}
              style={{ width: `${size()}px`, height: `${size()}px` }}
              title={item.title}
              aria-label={item.title}
              aria-pressed={item.active}
              onClick={item.onClick}
            >
              <GraphIcon name={item.icon} />
            </button>
          )
        }
      </For>
    </div>
  );
}

export function HoverCard(props: { children: JSX.Element }) {
  return <div class="graph-hover-card">{props.children}</div>;
}

/** Reads CSS custom properties of the root element, cached until cleared. */
export function createTokenReader() {
  const cache = new Map<string, string>();
  return {
    get(name: string, fallback: string): string {
      let v = cache.get(name);
      if (v === undefined) {
        v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
        cache.set(name, v);
      }
      return v || fallback;
    },
    clear: () => cache.clear(),
  };
}

/** Calls back when the root element's theme attribute changes. */
export function observeTheme(onChange: () => void): () => void {
  const observer = new MutationObserver(onChange);
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
  return () => observer.disconnect();
}

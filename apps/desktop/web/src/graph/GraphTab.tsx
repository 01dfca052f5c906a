// The graph centre tab: header with statistics, the view-mode switch, the canvas and the legend.

import { For, Show, createMemo, createSignal, onCleanup } from "solid-js";
import { t } from "../i18n";
import { graphHost } from "./graph-plugin";
import { ModeCanvas, ViewModeSwitch } from "./hosts";
import { clusterColor, graphStats, lastSegment } from "./model";
import { graphStore } from "./store";
import { legendFit } from "./view-mode";
import "./graph.css";

export default function GraphTab() {
  const stats = createMemo(() => {
    const s = graphStore()?.state;
    return graphStats(s ? { nodes: s.nodes, links: s.links, adjacencyMap: s.adjacencyMap, clusters: s.clusters } : null);
  });
  const current = () => {
    const tab = graphHost.activeTab();
    return tab?.type === "editor" && tab.filePath ? tab.filePath : null;
  };
  const clusters = () => graphStore()?.state.clusters ?? [];
  const labels = createMemo(() => clusters().map((c) => (c.includes("/") ? lastSegment(c) : c)));
  const [legendWidth, setLegendWidth] = createSignal(0);
  const shown = createMemo(() => legendFit(labels(), legendWidth()));
  // The legend row appears only once there are clusters, often after mounting: observe it when created.
  let observer: ResizeObserver | undefined;
  const observeLegend = (el: HTMLDivElement) => {
    observer?.disconnect();
    observer = new ResizeObserver(([e]) => setLegendWidth(e.contentRect.width));
    observer.observe(el);
  };
  onCleanup(() => observer?.disconnect());

  return (
    <div class="graph-tab">
      <header class="graph-tab-header">
        <div>
          <h1 class="graph-tab-title">{t("graph.title")}</h1>
          <div class="graph-tab-subtitle">{t("graph.tab.subtitle")}</div>
        </div>
        <div class="graph-tab-metrics">
          <span>{t("graph.tab.metric.nodes", { count: stats().nodeCount })}</span>
          <span class="rule" />
          <span>{t("graph.tab.metric.links", { count: stats().linkCount })}</span>
          <span class="rule" />
          <span>{t("graph.tab.metric.clusters", { count: stats().clusterCount })}</span>
          <Show when={stats().orphanCount > 0}>
            <span class="rule" />
            <span>
              {stats().orphanCount === 1
                ? t("graph.tab.metric.orphan_one", { count: 1 })
                : t("graph.tab.metric.orphan_other", { count: stats().orphanCount })}
            </span>
          </Show>
        </div>
      </header>
      <ViewModeSwitch />
      <div class="graph-tab-canvas">
        <ModeCanvas variant="full" currentFilePath={current()} follow={false} />
      </div>
      <Show when={clusters().length > 0}>
        <div class="graph-legend" ref={observeLegend}>
          <For each={labels().slice(0, shown())}>
            {(label, i) => (
              <span class="graph-legend-entry">
                <span class="graph-legend-dot" style={{ background: clusterColor(i()) }} />
                {label}
              </span>
            )}
          </For>
          <Show when={shown() < labels().length}>
            <span class="graph-legend-more">{t("graph.tab.more", { count: labels().length - shown() })}</span>
          </Show>
        </div>
      </Show>
    </div>
  );
}

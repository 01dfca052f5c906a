// The 2D graph canvas: hosts the engine, feeds it the store, settings and interaction state,
// and draws the status card, controls and hover card over it.

import { Show, createEffect, createMemo, createSignal, on, onCleanup, onMount, untrack } from "solid-js";
import { t } from "../i18n";
import type { GraphNodeDto } from "../search/types";
import { GraphEngine2D } from "./engine2d";
import { graphSettings, setGraphSetting } from "./graph-plugin";
import type { LayoutNode } from "./layout";
import { clusterColor, clusterLabel, densityClass, filterGraph, graphStats, isLightTheme, type GraphData } from "./model";
import { ControlBar, HoverCard, StatusCard, createTokenReader, observeTheme, type CanvasStatus, type ControlItem } from "./overlays";
import { LAYOUT_KEYS } from "./settings";
import { graphStore } from "./store";
import "./graph.css";

export interface GraphHandle {
  zoomIn(): void;
  zoomOut(): void;
  fitView(): void;
  resetView(): void;
  locateNode(path: string): void;
}

export interface GraphCanvasProps {
  variant: "full" | "compact";
  currentFilePath?: string | null;
  onNodeClick?: (node: GraphNodeDto) => void;
  onNodeRightClick?: (node: GraphNodeDto) => void;
  onBackgroundClick?: () => void;
  onHandle?: (handle: GraphHandle) => void;
  initialFollowMode?: boolean;
  initialShowClusters?: boolean;
  nodeFilter?: (node: GraphNodeDto) => boolean;
  emptyTitle?: string;
  emptyHint?: string;
  hideFollowControl?: boolean;
  hideZoomLabel?: boolean;
}

export default function GraphCanvas2D(props: GraphCanvasProps) {
  const compact = () => props.variant === "compact";
  const data = createMemo<GraphData | null>(() => {
    const store = graphStore();
    if (!store) return null;
    const s = store.state;
    return filterGraph({ nodes: s.nodes, links: s.links, adjacencyMap: s.adjacencyMap, clusters: s.clusters }, props.nodeFilter);
  });
  const stats = createMemo(() => graphStats(data()));
  const density = createMemo(() => densityClass(stats()));
  const status = createMemo<CanvasStatus>(() => {
    const store = graphStore();
    if (!store || store.state.isIndexing) return "loading";
    if (store.state.error) return "error";
    if (stats().nodeCount === 0) return "empty";
    return "ready";
  });

  const [hovered, setHovered] = createSignal<LayoutNode | null>(null);
  const [selected, setSelected] = createSignal<string | null>(null);
  const [zoom, setZoom] = createSignal(1);
  const [follow, setFollow] = createSignal(props.initialFollowMode ?? false);
  const [localClusters, setLocalClusters] = createSignal(props.initialShowClusters ?? false);
  const [rendererError, setRendererError] = createSignal<string | null>(null);
  const [light, setLight] = createSignal(isLightTheme());
  const clustersOn = () => (compact() ? localClusters() : graphSettings().showClusters);
  const tokens = createTokenReader();

  let host!: HTMLDivElement;
  let engine: GraphEngine2D | null = null;
  const [ready, setReady] = createSignal(false);

  const engineState = () => ({
    data: data() ?? { nodes: [], links: [], adjacencyMap: {}, clusters: [] },
    density: density(),
    settings: graphSettings(),
    compact: compact(),
    currentFile: props.currentFilePath ?? null,
    clustersOn: clustersOn(),
    light: light(),
    token: tokens.get,
  });

  onMount(() => {
    const e = new GraphEngine2D(host, () => untrack(engineState), {
      onHover: setHovered,
      onSelect: setSelected,
      onZoom: setZoom,
      onNodeClick: (n) => props.onNodeClick?.(n),
      onNodeRightClick: (n) => props.onNodeRightClick?.(n),
      onBackgroundClick: () => props.onBackgroundClick?.(),
    });
    engine = e;
    const observer = new ResizeObserver(([entry]) => {
      const r = entry.contentRect;
      e.resize(Math.floor(r.width), Math.floor(r.height));
    });
    observer.observe(host);
    const stopTheme = observeTheme(() => {
      tokens.clear();
      setLight(isLightTheme());
    });
    onCleanup(() => {
      observer.disconnect();
      stopTheme();
      e.dispose();
      engine = null;
    });
    e.start().then(
      () => {
        // Closed before its renderer started: nothing is left to draw on.
        if (engine !== e) return;
        const r = host.getBoundingClientRect();
        if (r.width > 0) e.resize(Math.floor(r.width), Math.floor(r.height));
        setReady(true);
      },
      (err) => {
        if (engine === e) setRendererError(err instanceof Error ? err.message : String(err));
      },
    );
    (host as HTMLDivElement & { __graph?: GraphEngine2D }).__graph = e;
  });

  const handle: GraphHandle = {
    zoomIn: () => engine?.zoomIn(),
    zoomOut: () => engine?.zoomOut(),
    fitView: () => engine?.fit(650),
    resetView: () => engine?.fit(650),
    locateNode: (path) => engine?.locate(path),
  };

  // Layout when the snapshot's key changes, or a layout setting does.
  const dataKey = createMemo(() => {
    const store = graphStore();
    const st = stats();
    return `${store?.state.lastIndexedAt ?? ""}|${st.nodeCount}|${st.linkCount}|${st.clusterCount}`;
  });
  const layoutSettings = createMemo(() => LAYOUT_KEYS.map((k) => graphSettings()[k]).join("|"));
  createEffect(
    on([ready, dataKey], ([r]) => {
      if (!r || !engine) return;
      engine.relayout("data");
      props.onHandle?.(handle);
      const current = untrack(() => props.currentFilePath);
      if (untrack(follow) && current) engine.locate(current);
    }),
  );
  createEffect(on(layoutSettings, () => ready() && engine?.relayout("settings"), { defer: true }));
  createEffect(
    on(
      () => props.currentFilePath,
      (path) => {
        if (!engine || !path) return;
        setSelected(path);
        engine.setSelected(path);
        engine.pin(path);
        if (follow()) engine.locate(path);
        engine.requestDraw(true, true);
      },
    ),
  );
  createEffect(() => {
    hovered();
    selected();
    clustersOn();
    light();
    const s = graphSettings();
    void [s.linkOpacity, s.linkWidthScale, s.hoverFadeOpacity, s.linkCurvature, s.arrowLength, s.clusterPadding];
    if (ready()) engine?.requestDraw(true, true);
  });

  const controls = (): ControlItem[] => {
    const items: ControlItem[] = [
      { kind: "button", icon: "zoomIn", title: t("graph.ctrl.zoom_in"), onClick: handle.zoomIn },
      { kind: "button", icon: "zoomOut", title: t("graph.ctrl.zoom_out"), onClick: handle.zoomOut },
      { kind: "separator" },
      {
        kind: "button",
        icon: "clusters",
        title: t("graph.ctrl.toggle_clusters"),
        active: clustersOn(),
        onClick: () => (compact() ? setLocalClusters((v) => !v) : setGraphSetting("showClusters", !graphSettings().showClusters)),
      },
      { kind: "button", icon: "fit", title: t("graph.ctrl.fit_all"), onClick: handle.fitView },
    ];
    if (!props.hideFollowControl)
      items.push({
        kind: "button",
        icon: "follow",
        title: follow() ? t("graph.ctrl.stop_following") : t("graph.ctrl.follow_current"),
        active: follow(),
        onClick: () => {
          const next = !follow();
          setFollow(next);
          if (next && props.currentFilePath) engine?.locate(props.currentFilePath);
        },
      });
    if (!compact()) items.push({ kind: "button", icon: "reset", title: t("graph.ctrl.reset_view"), onClick: handle.resetView }, { kind: "separator" });
    if (!props.hideZoomLabel) items.push({ kind: "zoom", percent: zoom() * 100 });
    return items;
  };

  return (
    <div class="graph-canvas" classList={{ compact: compact() }}>
      <div class="graph-canvas-host" ref={host} data-graph-canvas="2d" />
      <StatusCard
        status={status()}
        rendererError={rendererError()}
        storeError={graphStore()?.state.error ?? null}
        nodeCount={stats().nodeCount}
        linkCount={stats().linkCount}
        emptyTitle={props.emptyTitle}
        emptyHint={props.emptyHint}
      />
      <Show when={status() === "ready" && !rendererError()}>
        <ControlBar items={controls()} compact={compact()} />
      </Show>
      <Show when={hovered()}>
        {(n) => {
          const folder = () => clusterLabel(n().folder);
          return (
            <HoverCard>
              <div class="graph-hover-name" style={{ color: clusterColor(n().clusterIndex) }}>
                {n().name}
              </div>
              <div class="graph-hover-meta">
                <span>
                  {n().linkCount === 1
                    ? t("graph.tooltip.connection_one", { count: 1 })
                    : t("graph.tooltip.connection_other", { count: n().linkCount })}
                </span>
                <Show when={n().isOrphan}>
                  <span class="graph-badge">{t("graph.badge.unlinked")}</span>
                </Show>
                <span class="graph-chip" style={{ background: clusterColor(n().clusterIndex, 0.13) }}>
                  {folder()}
                </span>
              </div>
            </HoverCard>
          );
        }}
      </Show>
    </div>
  );
}

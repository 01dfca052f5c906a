// The 3D graph canvas on a force-directed WebGL scene with orbit controls. It always uses the
// default graph settings.

import ForceGraph3D, { type ForceGraph3DInstance } from "3d-force-graph";
import { Show, createEffect, createMemo, createSignal, on, onCleanup, onMount, untrack } from "solid-js";
import * as THREE from "three";
import SpriteText from "three-spritetext";
import { t } from "../i18n";
import type { GraphNodeDto } from "../search/types";
import type { GraphCanvasProps, GraphHandle } from "./GraphCanvas2D";
import { clusterColor, densityClass, graphStats, isLightTheme, keptLinks } from "./model";
import { ControlBar, HoverCard, StatusCard, createTokenReader, observeTheme, type CanvasStatus, type ControlItem } from "./overlays";
import {
  SPHERE_SEGMENTS,
  chargeStrength3D,
  clusterAnchor,
  componentData,
  cut3D,
  linkDistance3D,
  linkVisible3D,
  linkWidth3D,
  nodeScale3D,
  NODE_REL_SIZE_3D,
  nodeValue3D,
  ownObject,
  simParams,
  zoomLevel3D,
} from "./rules3d";
import { GRAPH_SETTINGS_DEFAULTS as D } from "./settings";
import { graphStore } from "./store";
import "./graph.css";

type SimNode = GraphNodeDto & { x?: number; y?: number; z?: number; vx?: number; vy?: number; vz?: number; fx?: number; fy?: number; fz?: number };
type SimLink = { source: string | SimNode; target: string | SimNode };

const FONT = "Norvi Sans, -apple-system, BlinkMacSystemFont, sans-serif";
const endId = (end: string | SimNode) => (typeof end === "string" ? end : end.id);

const FIT_PADDING = 72;

export default function GraphCanvas3D(props: GraphCanvasProps) {
  const stats = createMemo(() => {
    const s = graphStore()?.state;
    return graphStats(s ? { nodes: s.nodes, links: s.links, adjacencyMap: s.adjacencyMap, clusters: s.clusters } : null);
  });
  const density = createMemo(() => densityClass(stats()));
  const status = createMemo<CanvasStatus>(() => {
    const store = graphStore();
    if (!store || store.state.isIndexing) return "loading";
    if (store.state.error) return "error";
    if (stats().nodeCount === 0) return "empty";
    return "ready";
  });

  const [error, setError] = createSignal<string | null>(null);
  const [hovered, setHovered] = createSignal<SimNode | null>(null);
  const [selected, setSelected] = createSignal<string | null>(null);
  const [follow, setFollow] = createSignal(props.initialFollowMode ?? false);
  const [zoom, setZoom] = createSignal(1);
  const [light, setLight] = createSignal(isLightTheme());
  const tokens = createTokenReader();
  const size = { width: 400, height: 300 };

  let host!: HTMLDivElement;
  let graph: ForceGraph3DInstance<SimNode, SimLink> | null = null;
  let moving = 0;
  let fitStage: "none" | "initial" | "settled" = "none";
  let hoverFrame = 0;
  let lastHover = 0;
  const timers: ReturnType<typeof setTimeout>[] = [];

  const focus = () => hovered()?.id ?? selected() ?? props.currentFilePath ?? null;
  const neighbours = createMemo(() => new Set(focus() ? (graphStore()?.state.adjacencyMap[focus()!] ?? []) : []));
  const highlighted = createMemo(() => new Set([props.currentFilePath, selected(), hovered()?.id].filter((p): p is string => !!p)));
  const soft = (id: string) => highlighted().has(id) || neighbours().has(id);

  const nodeColor = (n: SimNode) => {
    const l = light();
    if (n.id === selected()) return tokens.get("--color-graph-node-selected", l ? "#d6246f" : "#f4f4f0");
    if (n.id === props.currentFilePath) return tokens.get("--color-graph-node-current", l ? "#6842c2" : "#b794f6");
    if (n.isOrphan) return tokens.get("--color-graph-node-orphan", l ? "#939aa5" : "#727780");
    return clusterColor(n.clusterIndex);
  };

  function nodeObject(n: SimNode): THREE.Object3D | null {
    const isHighlighted = highlighted().has(n.id);
    if (!ownObject(density(), isHighlighted, soft(n.id))) return null;
    const isSelected = n.id === selected();
    const isFocus = n.id === focus();
    const radius = nodeScale3D(nodeValue3D(n)) * NODE_REL_SIZE_3D;
    const group = new THREE.Group();
    const material = new THREE.MeshPhysicalMaterial({
      color: nodeColor(n),
      transparent: !isSelected,
      depthWrite: isSelected,
      opacity: isSelected ? 1 : isHighlighted ? 0.98 : soft(n.id) ? 0.88 : focus() ? 0.2 : 0.72,
      roughness: isSelected ? 0.38 : 0.46,
      metalness: isSelected ? 0.02 : 0,
      clearcoat: isSelected ? 0.38 : 0.22,
      clearcoatRoughness: isSelected ? 0.42 : 0.5,
      transmission: 0,
    });
    const sphere = new THREE.Mesh(new THREE.SphereGeometry(1, 24, 16), material);
    sphere.scale.setScalar(radius);
    group.add(sphere);
    if (isHighlighted) {
      const l = light();
      const label = new SpriteText(cut3D(n.name), isFocus ? 3.4 : 2.7, l ? "#1d172b" : "#f7f4ff");
      label.fontFace = FONT;
      label.fontWeight = isFocus || n.id === props.currentFilePath ? "700" : "500";
      label.backgroundColor = l ? "rgba(255,255,255,0.96)" : "rgba(18,18,20,0.92)";
      label.borderRadius = 2;
      label.borderWidth = isFocus ? 0.55 : 0.25;
      label.borderColor = isSelected ? nodeColor(n) : clusterColor(n.clusterIndex, isFocus ? 0.75 : 0.3);
      label.padding = isFocus ? [3, 2] : [2, 1.5];
      label.position.y = radius + (isFocus ? 7 : 4.8);
      label.material.depthTest = false;
      label.renderOrder = 1000;
      group.add(label);
    }
    return group;
  }

  const touches = (l: SimLink, p: string | null) => p !== null && (endId(l.source) === p || endId(l.target) === p);

  function linkColor(l: SimLink): string {
    const f = focus();
    const dark = !light();
    if (typeof l.source === "string") {
      if (touches(l, f)) return dark ? "rgba(242,244,255,0.78)" : "rgba(34,28,50,0.72)";
      return tokens.get("--color-graph-link-default", dark ? "rgba(150,162,178,0.24)" : "rgba(48,56,70,0.22)");
    }
    if (f !== null) {
      if (!touches(l, f)) return dark ? "rgba(120,130,145,0.055)" : "rgba(56,62,72,0.055)";
      return clusterColor(l.source.clusterIndex, 0.92);
    }
    return clusterColor(l.source.clusterIndex, 0.34);
  }

  function applyStyles(): void {
    if (!graph) return;
    const f = focus();
    const hl = highlighted();
    graph
      .nodeThreeObject((n: SimNode) => nodeObject(n) as THREE.Object3D)
      .nodeColor((n: SimNode) => nodeColor(n))
      .linkColor(linkColor)
      .linkWidth((l: SimLink) => linkWidth3D(touches(l, f), hl.has(endId(l.source)) || hl.has(endId(l.target)), density(), f !== null))
      .linkVisibility((l: SimLink) => linkVisible3D(endId(l.source), endId(l.target), density(), f))
      .linkDirectionalArrowLength((l: SimLink) => (touches(l, f) ? D.arrowLength * 1.25 : 0))
      .linkDirectionalArrowRelPos(0.92)
      .linkDirectionalParticles((l: SimLink) => (touches(l, f) ? 2 : 0))
      .linkDirectionalParticleWidth(1.4)
      .linkDirectionalParticleSpeed(0.004)
      .linkDirectionalParticleColor(linkColor);
  }

  function applySimulation(): void {
    if (!graph) return;
    const density_ = density();
    const p = simParams(density_);
    graph.d3AlphaDecay(p.alphaDecay).d3VelocityDecay(p.velocityDecay).warmupTicks(p.warmupTicks).cooldownTicks(p.cooldownTicks);
    const charge = graph.d3Force("charge") as unknown as {
      strength(f: (n: SimNode) => number): unknown;
      theta(v: number): unknown;
      distanceMax(v: number): unknown;
    } | undefined;
    charge?.strength((n) => chargeStrength3D(n, p.chargeFactor));
    charge?.theta(p.theta);
    charge?.distanceMax(p.chargeMaxDistance ?? Infinity);
    const link = graph.d3Force("link") as unknown as {
      distance(f: (l: { source: SimNode; target: SimNode }) => number): unknown;
      iterations(v: number): unknown;
    } | undefined;
    link?.distance((l) => linkDistance3D(l.source.folder === l.target.folder, p.linkDistanceFactor));
    link?.iterations(p.linkIterations);
    const clusters = graphStore()?.state.clusters.length ?? 0;
    if (clusters > 1 && (density_ === "normal" || density_ === "dense")) {
      const R = Math.min(size.width, size.height) * D.clusterRadiusFactor * 0.7;
      const k = density_ === "dense" ? 0.34 : 0.72;
      let nodes: SimNode[] = [];
      const force = (alpha: number) => {
        for (const n of nodes) {
          const a = clusterAnchor(n.clusterIndex, clusters, R);
          const s = D.clusterStrength * alpha * k;
          n.vx = (n.vx ?? 0) + (a.x - (n.x ?? 0)) * s;
          n.vy = (n.vy ?? 0) + (a.y - (n.y ?? 0)) * s;
          n.vz = (n.vz ?? 0) + (a.z - (n.z ?? 0)) * s;
        }
      };
      force.initialize = (n: SimNode[]) => (nodes = n);
      graph.d3Force("folder", force as never);
    } else graph.d3Force("folder", null);
  }

  // The camera on the +z side of the notes' bounds (spheres included), far enough that they fit
  // the canvas inside the fit padding.
  function fitToNodes(g: ForceGraph3DInstance<SimNode, SimLink>, nodes: SimNode[]): void {
    const lo = { x: Infinity, y: Infinity, z: Infinity };
    const hi = { x: -Infinity, y: -Infinity, z: -Infinity };
    for (const n of nodes) {
      const r = nodeScale3D(nodeValue3D(n)) * NODE_REL_SIZE_3D;
      for (const k of ["x", "y", "z"] as const) {
        lo[k] = Math.min(lo[k], (n[k] as number) - r);
        hi[k] = Math.max(hi[k], (n[k] as number) + r);
      }
    }
    const camera = g.camera() as unknown as { fov?: number };
    const width = host.clientWidth || size.width;
    const height = host.clientHeight || size.height;
    const tanV = Math.tan(((camera.fov ?? 40) * Math.PI) / 360);
    const tanH = tanV * (width / height);
    const roomY = Math.max(0.2, 1 - (2 * FIT_PADDING) / height);
    const roomX = Math.max(0.2, 1 - (2 * FIT_PADDING) / width);
    const centre = { x: (lo.x + hi.x) / 2, y: (lo.y + hi.y) / 2, z: (lo.z + hi.z) / 2 };
    const distance =
      Math.max((hi.y - lo.y) / 2 / (tanV * roomY), (hi.x - lo.x) / 2 / (tanH * roomX), 1) + (hi.z - lo.z) / 2;
    g.cameraPosition({ x: centre.x, y: centre.y, z: centre.z + distance }, centre, 0);
  }

  function readZoom(): void {
    if (!graph) return;
    const c = graph.cameraPosition();
    setZoom(zoomLevel3D(Math.hypot(c.x, c.y, c.z)));
  }

  const later = (ms: number, fn: () => void) => timers.push(setTimeout(fn, ms));

  function moveCamera(factor: number): void {
    if (!graph) return;
    const c = graph.cameraPosition();
    graph.cameraPosition({ x: c.x * factor, y: c.y * factor, z: c.z * factor }, undefined, 300);
    later(340, readZoom);
  }

  function locate(path: string): void {
    if (!graph) return;
    const n = (graph.graphData().nodes as SimNode[]).find((x) => x.id === path);
    if (!n || n.x === undefined) return;
    const target = { x: n.x, y: n.y ?? 0, z: n.z ?? 0 };
    const cam = graph.cameraPosition();
    let dx = cam.x - target.x;
    let dy = cam.y - target.y;
    let dz = cam.z - target.z;
    const len = Math.hypot(dx, dy, dz) || 1;
    const dist = Math.max(220, 18 * nodeValue3D(n) + 150);
    dx = (dx / len) * dist;
    dy = (dy / len) * dist;
    dz = (dz / len) * dist;
    setHovered(null);
    setSelected(path);
    cancelAnimationFrame(moving);
    const from = { ...cam };
    const to = { x: target.x + dx, y: target.y + dy, z: target.z + dz };
    const start = performance.now();
    const step = (now: number) => {
      const t = Math.min(1, (now - start) / 760);
      const k = 1 - (1 - t) ** 4;
      graph?.cameraPosition(
        { x: from.x + (to.x - from.x) * k, y: from.y + (to.y - from.y) * k, z: from.z + (to.z - from.z) * k },
        target,
      );
      moving = t < 1 ? requestAnimationFrame(step) : 0;
    };
    moving = requestAnimationFrame(step);
    setZoom(zoomLevel3D(dist));
  }

  const handle: GraphHandle = {
    zoomIn: () => moveCamera(0.72),
    zoomOut: () => moveCamera(1.32),
    fitView: () => {
      graph?.zoomToFit(500, FIT_PADDING);
      later(560, readZoom);
    },
    resetView: () => {
      if (!graph) return;
      cancelAnimationFrame(moving);
      moving = 0;
      for (const n of graph.graphData().nodes as SimNode[]) {
        n.fx = undefined;
        n.fy = undefined;
        n.fz = undefined;
      }
      graph.cameraPosition({ x: 0, y: 0, z: 520 }, { x: 0, y: 0, z: 0 }, 500);
      graph.d3ReheatSimulation();
      setZoom(1);
    },
    locateNode: locate,
  };

  function hover(node: SimNode | null): void {
    if (moving) return;
    const now = performance.now();
    if (density() === "huge" && now - lastHover < 110) return;
    lastHover = now;
    cancelAnimationFrame(hoverFrame);
    hoverFrame = requestAnimationFrame(() => {
      hoverFrame = 0;
      if ((node?.id ?? null) !== (hovered()?.id ?? null)) setHovered(node);
    });
  }

  onMount(() => {
    try {
      const g = new ForceGraph3D(host, {
        controlType: "orbit",
        rendererConfig: { antialias: true, alpha: true, powerPreference: "high-performance" },
      }) as unknown as ForceGraph3DInstance<SimNode, SimLink>;
      graph = g;
      g.backgroundColor("rgba(0,0,0,0)")
        .showNavInfo(false)
        .enableNodeDrag(false)
        .nodeId("id")
        .nodeVal((n: SimNode) => nodeValue3D(n))
        .nodeRelSize(NODE_REL_SIZE_3D)
        .nodeOpacity(0.75)
        .nodeLabel(() => "")
        .linkOpacity(0.32)
        .onNodeClick((n: SimNode) => {
          setSelected(n.id);
          props.onNodeClick?.(n);
        })
        .onBackgroundClick(() => {
          setSelected(null);
          setHovered(null);
          props.onBackgroundClick?.();
        })
        .onNodeHover((n: SimNode | null) => hover(n))
        // New data is fitted from the warm-up positions, then again once settled. The first fit
        // measures the notes' own positions: the component's fit measures the spheres where the
        // last frame drew them, and before the first frame of new data every one sits at the origin.
        .onEngineTick(() => {
          if (fitStage !== "initial") return;
          const placed = g.graphData().nodes as SimNode[];
          if (placed.length === 0 || placed.some((n) => !Number.isFinite(n.x) || !Number.isFinite(n.y) || !Number.isFinite(n.z))) return;
          fitStage = "settled";
          fitToNodes(g, placed);
          readZoom();
        })
        .onEngineStop(() => {
          if (fitStage !== "settled") return;
          fitStage = "none";
          handle.fitView();
        });
      g.cameraPosition({ x: 0.001, y: 0, z: 520 }, { x: 0, y: 0, z: 0 });
      const controls = g.controls() as { zoomSpeed?: number; addEventListener?: (e: string, f: () => void) => void };
      controls.zoomSpeed = -0.85;
      controls.addEventListener?.("change", readZoom);
      const ratio = density() === "normal" ? Math.min(window.devicePixelRatio || 1, 1.5) : 1;
      g.renderer().setPixelRatio(ratio);
      applyStyles();
      props.onHandle?.(handle);
      (host as HTMLDivElement & { __graph3d?: unknown }).__graph3d = g;
    } catch (err) {
      console.error("[GraphCanvas3D] Init failed:", err);
      setError(err instanceof Error ? err.message : String(err));
      return;
    }
    const observer = new ResizeObserver(([entry]) => {
      size.width = Math.max(1, Math.floor(entry.contentRect.width));
      size.height = Math.max(1, Math.floor(entry.contentRect.height));
      graph?.width(size.width).height(size.height);
    });
    observer.observe(host);
    const stopTheme = observeTheme(() => {
      tokens.clear();
      setLight(isLightTheme());
    });
    onCleanup(() => {
      observer.disconnect();
      stopTheme();
    });
  });

  onCleanup(() => {
    cancelAnimationFrame(moving);
    cancelAnimationFrame(hoverFrame);
    for (const t of timers) clearTimeout(t);
    try {
      // Give the WebGL context back now: the browser keeps only a few alive and drops the oldest.
      (graph?.renderer() as { forceContextLoss?: () => void } | undefined)?.forceContextLoss?.();
      graph?._destructor();
    } catch {
      /* the component may already be torn down */
    }
    graph = null;
    host.replaceChildren();
    tokens.clear();
  });

  // New data: copies of the nodes and the links whose two ends are nodes.
  createEffect(
    on(
      () => graphStore()?.state.lastIndexedAt,
      () => {
        const s = graphStore()?.state;
        if (!graph || !s || s.nodes.length === 0) return;
        const data = componentData(s.nodes, s.links);
        fitStage = "initial";
        graph.graphData(data as never);
        graph.nodeResolution(SPHERE_SEGMENTS[density()]);
        applyStyles();
        graph.renderer().setPixelRatio(density() === "normal" ? Math.min(window.devicePixelRatio || 1, 1.5) : 1);
        requestAnimationFrame(applySimulation);
      },
    ),
  );
  createEffect(on([hovered, selected, () => props.currentFilePath, light], () => applyStyles(), { defer: true }));
  createEffect(
    on(
      () => props.currentFilePath,
      (path) => {
        if (!path) return;
        setSelected(path);
        if (untrack(follow)) locate(path);
      },
    ),
  );

  const controls = (): ControlItem[] => [
    { kind: "button", icon: "zoomIn", title: t("graph.ctrl.zoom_in"), onClick: handle.zoomIn },
    { kind: "button", icon: "zoomOut", title: t("graph.ctrl.zoom_out"), onClick: handle.zoomOut },
    { kind: "button", icon: "fit", title: t("graph.ctrl.fit_all"), onClick: handle.fitView },
    {
      kind: "button",
      icon: "follow",
      title: follow() ? t("graph.ctrl.stop_following") : t("graph.ctrl.follow_current"),
      active: follow(),
      onClick: () => {
        const next = !follow();
        setFollow(next);
        if (next && props.currentFilePath) locate(props.currentFilePath);
      },
    },
    { kind: "button", icon: "reset", title: t("graph.ctrl.reset_view"), onClick: handle.resetView },
    { kind: "separator" },
    { kind: "zoom", percent: zoom() * 100 },
  ];

  const neighbourCount = (n: SimNode) => graphStore()?.state.adjacencyMap[n.id]?.length ?? 0;

  return (
    <div class="graph-canvas" classList={{ compact: props.variant === "compact" }}>
      <div class="graph-canvas-host" ref={host} data-graph-canvas="3d" />
      <StatusCard
        status={status()}
        rendererError={error()}
        storeError={graphStore()?.state.error ?? null}
        nodeCount={stats().nodeCount}
        linkCount={stats().linkCount}
      />
      <Show when={status() === "ready" && !error()}>
        <ControlBar items={controls()} compact={props.variant === "compact"} />
      </Show>
      <Show when={hovered()}>
        {(n) => (
          <HoverCard>
            <div class="graph-hover-name" style={{ color: nodeColor(n()) }}>
              {n().name}
            </div>
            <div class="graph-hover-meta">
              <span>{`${n().linkCount} connection${n().linkCount === 1 ? "" : "s"}`}</span>
              <Show when={neighbourCount(n()) > 0}>
                <span>{`${neighbourCount(n())} nearby`}</span>
              </Show>
              <Show when={n().isOrphan}>
                <span class="graph-badge">{t("graph.badge.unlinked")}</span>
              </Show>
            </div>
          </HoverCard>
        )}
      </Show>
    </div>
  );
}

export { keptLinks };

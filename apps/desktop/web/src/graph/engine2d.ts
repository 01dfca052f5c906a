// The 2D graph engine: owns the renderer, the layout, the view transform, the settle and view
// animations, and draws one frame on request. The host component feeds it state and reads back
// hover, selection and zoom through callbacks.

// The page runs under a strict content policy: the renderer must not compile code at run time.
import "pixi.js/unsafe-eval";
import { Application, Color, Container, Graphics, Text } from "pixi.js";
import { convexHull, cut, defaultLinkColor, DOT_FACTOR, drawingResolution, fitLabels, linkStyle } from "./draw-rules";
import {
  computeLayout,
  drawsThinnedLink,
  fitTransform,
  hitTest,
  nodeRadius,
  SETTLE_TICKS,
  settleAlphaFactor,
  settleRedrawsLinks,
  settleTick,
  type LayoutLink,
  type LayoutNode,
  type LayoutResult,
} from "./layout";
import { clusterAreaColor, clusterColor, clusterLabel, clusterLabelColor, type DensityClass, type GraphData } from "./model";
import type { GraphViewSettings } from "./settings";

/** From this zoom on every note in view shows its name; denser graphs need more zoom. */
export const LABEL_ZOOM: Record<DensityClass, number> = { normal: 1.4, dense: 2, large: 2.6, huge: 3.2 };

// Removes the canvas but keeps the library's process-wide pools: `true` would also release
// them, and another canvas still rendering (the panel beside a tab) then draws with destroyed
// batchers ("Cannot read properties of null (reading 'clear')").
const RENDERER_DESTROY = { removeView: true, releaseGlobalResources: false };

export interface View {
  x: number;
  y: number;
  scale: number;
}

export interface EngineState {
  data: GraphData;
  density: DensityClass;
  settings: GraphViewSettings;
  compact: boolean;
  currentFile: string | null;
  clustersOn: boolean;
  light: boolean;
  token(name: string, fallback: string): string;
}

export interface EngineCallbacks {
  onHover(node: LayoutNode | null): void;
  onSelect(path: string | null): void;
  onZoom(scale: number): void;
  onNodeClick?(node: LayoutNode): void;
  onNodeRightClick?(node: LayoutNode): void;
  onBackgroundClick?(): void;
}

const FONT = "Norvi Sans, -apple-system, BlinkMacSystemFont, sans-serif";
const NUDGE_RADIUS: Record<DensityClass, number> = { normal: 240, dense: 210, large: 170, huge: 135 };
const SHAPE_CAP: Record<DensityClass, number> = { normal: Infinity, dense: Infinity, large: 160, huge: 96 };
const FILL_ALPHA: Record<DensityClass, number> = { normal: 0.08, dense: 0.07, large: 0.14, huge: 0.12 };
const STROKE_ALPHA: Record<DensityClass, number> = { normal: 0.42, dense: 0.34, large: 0.28, huge: 0.22 };

const easeInOutCubic = (t: number) => (t < 0.5 ? 4 * t * t * t : 1 - (-2 * t + 2) ** 3 / 2);
const easeOutCubic = (t: number) => 1 - (1 - t) ** 3;

const colorCache = new Map<string, { n: number; a: number }>();
function parseColor(css: string): { n: number; a: number } {
  let c = colorCache.get(css);
  if (!c) {
    const color = new Color(css);
    c = { n: color.toNumber(), a: color.alpha };
    colorCache.set(css, c);
  }
  return c;
}

export class GraphEngine2D {
  private app: Application | null = null;
  private disposed = false;
  private contextLost = false;
  private shapes = new Graphics();
  private links = new Graphics();
  private nodes = new Graphics();
  private world = new Container();
  private labels = new Container();
  /** The notes whose names the last draw showed. */
  labelled: string[] = [];
  private layout: LayoutResult = { nodes: [], links: [], byId: new Map() };
  private view: View = { x: 0, y: 0, scale: 1 };
  private width = 400;
  private height = 300;
  private frame = 0;
  private linksDirty = true;
  private shapesDirty = true;
  private settleFrame = 0;
  /** The view an automatic fit set, while the user has not moved it since. */
  private autoView: View | null = null;
  private viewFrame = 0;
  private inertiaFrame = 0;
  private hoverFrame = 0;
  private hovered: LayoutNode | null = null;
  private selected: string | null = null;
  private pointer: {
    id: number;
    mode: "node" | "pan";
    node: LayoutNode | null;
    startX: number;
    startY: number;
    lastX: number;
    lastY: number;
    lastT: number;
    travel: number;
    vx: number;
    vy: number;
  } | null = null;
  private detach: (() => void)[] = [];

  constructor(
    private readonly host: HTMLElement,
    private readonly state: () => EngineState,
    private readonly cb: EngineCallbacks,
  ) {}

  private starting: Promise<void> | null = null;

  /**
   * Starts the renderer, once per engine (a second call gets the first call's promise); rejects
   * with its error when it cannot start. An engine disposed meanwhile destroys the new renderer.
   */
  start(): Promise<void> {
    this.starting ??= this.createRenderer();
    return this.starting;
  }

  private async createRenderer(): Promise<void> {
    if (this.disposed) return;
    const app = new Application();
    const s = this.state();
    await app.init({
      antialias: true,
      autoDensity: true,
      backgroundAlpha: 0,
      powerPreference: "high-performance",
      resolution: drawingResolution(window.devicePixelRatio, s.density),
      width: this.width,
      height: this.height,
      autoStart: false,
    });
    if (this.disposed) {
      app.destroy(RENDERER_DESTROY, { children: true });
      return;
    }
    this.app = app;
    app.ticker.stop();
    this.world.addChild(this.shapes, this.links, this.nodes);
    app.stage.addChild(this.world, this.labels);
    const canvas = app.canvas as HTMLCanvasElement;
    // Lost to the browser (too many live contexts): draw nothing until it is restored.
    const lost = (e: Event) => {
      e.preventDefault();
      this.contextLost = true;
    };
    const restored = () => {
      this.contextLost = false;
      this.requestDraw(true, true);
    };
    canvas.addEventListener("webglcontextlost", lost);
    canvas.addEventListener("webglcontextrestored", restored);
    this.detach.push(() => {
      canvas.removeEventListener("webglcontextlost", lost);
      canvas.removeEventListener("webglcontextrestored", restored);
    });
    canvas.classList.add("graph-canvas-surface");
    canvas.style.touchAction = "none";
    this.host.appendChild(canvas);
    this.bindInput(canvas);
    this.resize(this.width, this.height);
  }

  // Layout and data.

  relayout(reason: "data" | "settings"): void {
    const s = this.state();
    this.layout = computeLayout(
      { nodes: s.data.nodes, links: s.data.links, clusterCount: s.data.clusters.length },
      s.settings,
      s.density,
    );
    if (this.hovered) this.hovered = this.layout.byId.get(this.hovered.id) ?? null;
    this.pin(this.selected);
    if (reason === "data") this.autoFit();
    this.linksDirty = this.shapesDirty = true;
    this.settle(SETTLE_TICKS[s.density]);
  }

  nodeById(path: string): LayoutNode | undefined {
    return this.layout.byId.get(path);
  }

  get nodeCount(): number {
    return this.layout.nodes.length;
  }

  positions(): { id: string; x: number; y: number }[] {
    return this.layout.nodes.map((n) => ({ id: n.id, x: n.x, y: n.y }));
  }

  screenOf(path: string): { x: number; y: number } | null {
    const n = this.layout.byId.get(path);
    if (!n) return null;
    return { x: n.x * this.view.scale + this.view.x, y: n.y * this.view.scale + this.view.y };
  }

  setSelected(path: string | null): void {
    this.selected = path;
  }

  setHovered(node: LayoutNode | null): void {
    this.hovered = node;
  }

  pin(path: string | null): void {
    const n = path ? this.layout.byId.get(path) : undefined;
    if (!n) return;
    n.homeX = n.x;
    n.homeY = n.y;
    n.vx = n.vy = 0;
  }

  private focusPath(): string | null {
    return this.hovered?.id ?? this.selected ?? this.state().currentFile;
  }

  // Settle animation.

  settle(requested: number): void {
    cancelAnimationFrame(this.settleFrame);
    const s = this.state();
    let left = Math.min(requested, s.settings.cooldownTicks);
    let alpha = 1;
    let count = 0;
    const step = () => {
      if (this.disposed || left <= 0) return;
      const speed = settleTick(this.settleContext(), alpha);
      left--;
      alpha *= settleAlphaFactor(s.settings.alphaDecay);
      count++;
      const more = left > 0 && (alpha > 0.006 || speed > 0.008);
      const redraw = settleRedrawsLinks(s.density, count, !more);
      this.draw(redraw, redraw);
      if (more) this.settleFrame = requestAnimationFrame(step);
      else this.refitSettled();
    };
    this.settleFrame = requestAnimationFrame(step);
  }

  private settleContext(held = this.selected) {
    const s = this.state();
    return {
      nodes: this.layout.nodes,
      links: this.layout.links,
      settings: s.settings,
      density: s.density,
      compact: s.compact,
      focus: this.focusPath(),
      held,
    };
  }

  // View operations.

  private stopViewMotion(): void {
    cancelAnimationFrame(this.viewFrame);
    cancelAnimationFrame(this.inertiaFrame);
  }

  private setView(v: View): void {
    this.view = v;
    this.cb.onZoom(v.scale);
    this.requestDraw(true, true);
  }

  animateView(target: View, duration = 850, ease = easeInOutCubic): void {
    this.stopViewMotion();
    if (duration <= 0) return this.setView(target);
    const from = { ...this.view };
    const start = performance.now();
    const step = (now: number) => {
      const t = Math.min(1, (now - start) / duration);
      const k = ease(t);
      this.setView({
        x: from.x + (target.x - from.x) * k,
        y: from.y + (target.y - from.y) * k,
        scale: from.scale + (target.scale - from.scale) * k,
      });
      if (t < 1) this.viewFrame = requestAnimationFrame(step);
    };
    this.viewFrame = requestAnimationFrame(step);
  }

  private autoFit(): void {
    this.fit(0);
    this.autoView = { ...this.view };
  }

  /** The settle moves notes after the fit: fit again unless the user has moved the view since. */
  private refitSettled(): void {
    const v = this.autoView;
    this.autoView = null;
    if (v && v.x === this.view.x && v.y === this.view.y && v.scale === this.view.scale) this.fit(400);
  }

  fit(duration: number): void {
    const t = fitTransform(this.layout.nodes, this.width, this.height, this.state().compact);
    if (!t) return;
    this.animateView(t, duration);
  }

  zoomAbout(px: number, py: number, factor: number, duration = 220): void {
    const scale = Math.min(8, Math.max(0.08, this.view.scale * factor));
    const wx = (px - this.view.x) / this.view.scale;
    const wy = (py - this.view.y) / this.view.scale;
    this.animateView({ x: px - wx * scale, y: py - wy * scale, scale }, duration, easeOutCubic);
  }

  zoomIn(): void {
    this.zoomAbout(this.width / 2, this.height / 2, 1.3, 280);
  }

  zoomOut(): void {
    this.zoomAbout(this.width / 2, this.height / 2, 1 / 1.3, 280);
  }

  locate(path: string): void {
    const n = this.layout.byId.get(path);
    if (!n) return;
    const s = this.state();
    this.selected = path;
    this.cb.onSelect(path);
    this.pin(path);
    const scale = s.compact ? 1.6 : s.density === "huge" ? 1.35 : s.density === "large" ? 1.55 : 1.9;
    this.animateView({ x: this.width / 2 - n.x * scale, y: this.height / 2 - n.y * scale, scale }, s.compact ? 720 : 900);
  }

  resize(width: number, height: number): void {
    this.width = Math.max(1, width);
    this.height = Math.max(1, height);
    if (!this.app) return;
    this.app.renderer.resolution = drawingResolution(window.devicePixelRatio, this.state().density);
    this.app.renderer.resize(this.width, this.height);
    this.autoFit();
    this.requestDraw(true, true);
  }

  private startInertia(vx: number, vy: number): void {
    if (Math.hypot(vx, vy) < 0.018) return;
    this.stopViewMotion();
    const start = performance.now();
    let last = start;
    const step = (now: number) => {
      const elapsed = Math.min(34, now - last);
      last = now;
      this.setView({ ...this.view, x: this.view.x + vx * elapsed, y: this.view.y + vy * elapsed });
      const decay = Math.exp(-elapsed / 260);
      vx *= decay;
      vy *= decay;
      if (now - start < 900 && Math.hypot(vx, vy) >= 0.01) this.inertiaFrame = requestAnimationFrame(step);
    };
    this.inertiaFrame = requestAnimationFrame(step);
  }

  // Input.

  private toWorld(clientX: number, clientY: number, el: HTMLElement): { sx: number; sy: number; x: number; y: number } {
    const r = el.getBoundingClientRect();
    const sx = clientX - r.left;
    const sy = clientY - r.top;
    return { sx, sy, x: (sx - this.view.x) / this.view.scale, y: (sy - this.view.y) / this.view.scale };
  }

  hit(sx: number, sy: number): LayoutNode | null {
    const s = this.state();
    const x = (sx - this.view.x) / this.view.scale;
    const y = (sy - this.view.y) / this.view.scale;
    return hitTest(this.layout.nodes, x, y, this.view.scale, (n) => nodeRadius(n, s.settings, s.compact));
  }

  private bindInput(el: HTMLCanvasElement): void {
    const on = <K extends keyof HTMLElementEventMap>(type: K, fn: (e: HTMLElementEventMap[K]) => void, opts?: AddEventListenerOptions) => {
      el.addEventListener(type, fn as EventListener, opts);
      this.detach.push(() => el.removeEventListener(type, fn as EventListener, opts));
    };
    let pendingHover: { sx: number; sy: number } | null = null;
    const scheduleHover = (sx: number, sy: number) => {
      pendingHover = { sx, sy };
      if (this.hoverFrame) return;
      this.hoverFrame = requestAnimationFrame(() => {
        this.hoverFrame = 0;
        const p = pendingHover;
        pendingHover = null;
        const node = p ? this.hit(p.sx, p.sy) : null;
        if (node?.id !== this.hovered?.id) {
          this.hovered = node;
          this.cb.onHover(node);
        }
      });
    };

    on("pointerdown", (e) => {
      if (e.button !== 0) return;
      const p = this.toWorld(e.clientX, e.clientY, el);
      const node = this.hit(p.sx, p.sy);
      el.setPointerCapture(e.pointerId);
      el.classList.add("grabbing");
      this.stopViewMotion();
      cancelAnimationFrame(this.settleFrame);
      this.pointer = {
        id: e.pointerId,
        mode: node ? "node" : "pan",
        node,
        startX: p.sx,
        startY: p.sy,
        lastX: p.sx,
        lastY: p.sy,
        lastT: performance.now(),
        travel: 0,
        vx: 0,
        vy: 0,
      };
    });

    on("pointermove", (e) => {
      const p = this.toWorld(e.clientX, e.clientY, el);
      const ptr = this.pointer;
      if (!ptr || ptr.id !== e.pointerId) return scheduleHover(p.sx, p.sy);
      const dx = p.sx - ptr.lastX;
      const dy = p.sy - ptr.lastY;
      const now = performance.now();
      const elapsed = Math.max(1, now - ptr.lastT);
      ptr.travel = Math.max(ptr.travel, Math.hypot(p.sx - ptr.startX, p.sy - ptr.startY));
      ptr.lastX = p.sx;
      ptr.lastY = p.sy;
      ptr.lastT = now;
      if (ptr.mode === "node" && ptr.node) {
        this.dragNode(ptr.node, dx / this.view.scale, dy / this.view.scale);
      } else {
        ptr.vx = 0.58 * ptr.vx + 0.42 * (dx / elapsed);
        ptr.vy = 0.58 * ptr.vy + 0.42 * (dy / elapsed);
        this.setView({ ...this.view, x: this.view.x + dx, y: this.view.y + dy });
      }
    });

    const release = (e: PointerEvent) => {
      const ptr = this.pointer;
      if (!ptr || ptr.id !== e.pointerId) return;
      this.pointer = null;
      el.classList.remove("grabbing");
      if (el.hasPointerCapture(e.pointerId)) el.releasePointerCapture(e.pointerId);
      const click = ptr.travel <= 5;
      if (ptr.mode === "node" && ptr.node) {
        if (!click) {
          ptr.node.homeX = ptr.node.x;
          ptr.node.homeY = ptr.node.y;
          this.select(ptr.node.id);
          this.settle(this.state().density === "huge" ? 130 : 210);
        } else this.clickNode(ptr.node);
      } else if (!click) {
        this.startInertia(ptr.vx, ptr.vy);
      } else {
        const node = this.hit(ptr.startX, ptr.startY);
        if (node) this.clickNode(node);
        else {
          this.select(null);
          this.cb.onBackgroundClick?.();
        }
      }
    };
    on("pointerup", release);
    on("pointercancel", release);
    on("pointerleave", (e) => {
      if (!this.pointer) {
        const p = this.toWorld(e.clientX, e.clientY, el);
        scheduleHover(p.sx, p.sy);
      }
    });
    on(
      "wheel",
      (e) => {
        e.preventDefault();
        const p = this.toWorld(e.clientX, e.clientY, el);
        this.zoomAbout(p.sx, p.sy, e.deltaY > 0 ? 0.86 : 1.16, 170);
      },
      { passive: false },
    );
    on("contextmenu", (e) => {
      const p = this.toWorld(e.clientX, e.clientY, el);
      const node = this.hit(p.sx, p.sy);
      if (!node) return;
      e.preventDefault();
      this.select(node.id);
      this.pin(node.id);
      this.cb.onNodeRightClick?.(node);
    });
  }

  private select(path: string | null): void {
    this.selected = path;
    this.cb.onSelect(path);
  }

  private clickNode(node: LayoutNode): void {
    this.select(node.id);
    this.pin(node.id);
    this.cb.onNodeClick?.(node);
  }

  private dragNode(node: LayoutNode, dx: number, dy: number): void {
    const s = this.state();
    node.x += dx;
    node.y += dy;
    const neighbours = new Set(s.data.adjacencyMap[node.id] ?? []);
    const R = NUDGE_RADIUS[s.density];
    for (const n of this.layout.nodes) {
      if (n === node) continue;
      if (neighbours.has(n.id)) {
        const k = n.folder === node.folder ? 0.42 : 0.32;
        n.x += dx * k;
        n.y += dy * k;
        continue;
      }
      const d2 = (n.x - node.x) ** 2 + (n.y - node.y) ** 2;
      if (d2 < R * R) {
        const k = (1 - d2 / (R * R)) * (n.clusterIndex === node.clusterIndex ? 0.18 : 0.08);
        n.x += dx * k;
        n.y += dy * k;
      }
    }
    const ctx = this.settleContext(node.id);
    settleTick(ctx, 1);
    settleTick(ctx, 1);
    this.requestDraw(true, true);
  }

  // Drawing.

  requestDraw(links = false, shapes = false): void {
    this.linksDirty ||= links;
    this.shapesDirty ||= shapes;
    if (this.frame || !this.app) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw(this.linksDirty, this.shapesDirty);
    });
  }

  draw(linksDirty = this.linksDirty, shapesDirty = this.shapesDirty): void {
    const app = this.app;
    if (!app || this.disposed || this.contextLost || this.nodes.destroyed) return;
    const s = this.state();
    const scale = this.view.scale;
    this.nodes.clear();
    for (const child of this.labels.removeChildren()) child.destroy();
    this.labelled = [];
    this.world.position.set(this.view.x, this.view.y);
    this.world.scale.set(scale);

    const emphasis = this.hovered?.id ?? this.selected;
    const hoverOnly = this.hovered !== null && this.selected === null;
    const focus = this.focusPath();
    const neighbours = new Set(focus ? (s.data.adjacencyMap[focus] ?? []) : []);
    const highlighted = new Set([s.currentFile, this.selected, this.hovered?.id].filter((p): p is string => !!p));
    const soft = (id: string) => highlighted.has(id) || neighbours.has(id);
    const visible = (margin: number) => ({
      x0: (-margin - this.view.x) / scale,
      y0: (-margin - this.view.y) / scale,
      x1: (this.width + margin - this.view.x) / scale,
      y1: (this.height + margin - this.view.y) / scale,
    });
    const inside = (n: LayoutNode, r: ReturnType<typeof visible>) => n.x >= r.x0 && n.x <= r.x1 && n.y >= r.y0 && n.y <= r.y1;
    const huge = s.density === "huge";
    const labelLight = s.token("--color-graph-cluster-text-l", "72%");

    if (shapesDirty || !s.clustersOn) {
      this.shapes.clear();
      if (s.clustersOn) this.drawClusters(s, visible(96), inside, neighbours, hoverOnly, labelLight, true);
    } else if (s.clustersOn) this.drawClusters(s, visible(96), inside, neighbours, hoverOnly, labelLight, false);
    this.shapesDirty = false;

    if (linksDirty) {
      this.links.clear();
      const rect = visible(160);
      const base = parseColor(defaultLinkColor(s.light, s.token("--color-graph-link-default", "")));
      const current = parseColor(s.token("--color-graph-link-current", "#8b5cf6"));
      const e = { emphasis, hoverOnly, currentFile: s.currentFile, highlighted };
      for (const link of this.layout.links) {
        const touches = emphasis !== null && (link.source.id === emphasis || link.target.id === emphasis);
        if (huge && !touches && !inside(link.source, rect) && !inside(link.target, rect)) continue;
        if (huge && !drawsThinnedLink(link, emphasis, hoverOnly)) continue;
        const st = linkStyle(link.source.id, link.target.id, s.density, e, s.settings);
        const c = st.color === "cluster" ? parseColor(clusterColor(link.source.clusterIndex)) : st.color === "current" ? current : base;
        this.drawLink(link, st.curved ? s.settings.linkCurvature : 0, st.arrow ? s.settings.arrowLength : 0, c.n, st.alpha * c.a, st.width / scale, s);
      }
      this.linksDirty = false;
    }

    const rect = visible(96);
    const orphan = parseColor(s.token("--color-graph-node-orphan", "#727780"));
    const selectedColor = parseColor(s.token("--color-graph-node-selected", s.light ? "#d6246f" : "#f4f4f0"));
    const currentColor = parseColor(s.token("--color-graph-node-current", "#8b5cf6"));
    const strong = parseColor(s.token("--color-graph-node-stroke-strong", "#ffffff"));
    const weak = parseColor(s.token("--color-graph-node-stroke-soft", "#d4d4d4"));
    for (const n of this.layout.nodes) {
      const isSoft = soft(n.id);
      if (huge && !isSoft && !inside(n, rect)) continue;
      const c = n.isOrphan
        ? orphan
        : n.id === this.selected
          ? selectedColor
          : n.id === s.currentFile
            ? currentColor
            : parseColor(clusterColor(n.clusterIndex));
      const r = nodeRadius(n, s.settings, s.compact);
      if (s.density !== "normal" && !isSoft) {
        const dot = Math.max(1.5, r * DOT_FACTOR[s.density]);
        this.nodes.circle(n.x, n.y, dot).fill({ color: c.n, alpha: c.a * (hoverOnly ? s.settings.hoverFadeOpacity : 1) });
        if (scale >= LABEL_ZOOM[s.density] && inside(n, rect)) this.nodeLabel(n, s, dot, scale, neighbours, labelLight);
        continue;
      }
      const isSelected = n.id === this.selected;
      const isHovered = n.id === this.hovered?.id;
      const drawn = isSelected || isHovered ? r * 1.3 : isSoft ? r * 1.15 : r;
      if (isSoft) {
        const halo = isSelected ? (s.light ? 0.11 : 0.19) : !isHovered && !highlighted.has(n.id) ? 0.27 : 0.19;
        this.nodes.circle(n.x, n.y, drawn + 3.5 / scale).fill({ color: c.n, alpha: halo });
      }
      this.nodes.circle(n.x, n.y, drawn).fill({ color: c.n, alpha: c.a * (hoverOnly && !isSoft ? s.settings.hoverFadeOpacity : 1) });
      if (isSoft) {
        const ring = isSelected || n.id === s.currentFile ? strong : weak;
        this.nodes
          .circle(n.x, n.y, drawn + 2.8 / scale)
          .stroke({ color: ring.n, alpha: isSelected ? 0.9 : 0.45, width: (isSelected ? 2 : 1.15) / scale });
      }
      if (isSoft || inside(n, rect)) this.nodeLabel(n, s, drawn, scale, neighbours, labelLight);
    }
    app.render();
  }

  private nodeLabel(n: LayoutNode, s: EngineState, drawn: number, scale: number, neighbours: Set<string>, lightness: string): void {
    const primary = n.id === this.selected || n.id === s.currentFile;
    const hovered = n.id === this.hovered?.id;
    const neighbour = neighbours.has(n.id);
    const show = primary || hovered || (!s.compact && neighbour) || scale >= LABEL_ZOOM[s.density];
    if (!show) return;
    this.labelled.push(n.id);
    const text = cut(n.name, primary ? 18 : scale > 2 ? 14 : 12);
    const sx = n.x * scale + this.view.x;
    const sy = (n.y + drawn + 8 / Math.max(scale, 1)) * scale + this.view.y;
    this.label(text, sx, sy, clusterLabelColor(n.clusterIndex, lightness), primary ? 12 : 10.5, neighbour ? 600 : 500, primary || hovered ? 0.92 : 0.76, s, "top");
  }

  private label(
    text: string,
    sx: number,
    sy: number,
    color: string,
    size: number,
    weight: number,
    alpha: number,
    s: EngineState,
    anchor: "top" | "bottom",
    add = true,
  ): { box: Graphics; text: Text; rect: { x0: number; y0: number; x1: number; y1: number } } {
    const t = new Text({
      text,
      style: { fontFamily: FONT, fontSize: size, fontWeight: String(weight) as "500", fill: color },
      resolution: this.app?.renderer.resolution ?? 1,
    });
    t.anchor.set(0.5, anchor === "top" ? 0 : 1);
    // A name of a point on the canvas, beside its edge, moves in until its box is whole.
    const half = t.width / 2 + 4;
    if (sx >= 0 && sx <= this.width && this.width > 2 * half + 4) sx = Math.min(Math.max(sx, half + 2), this.width - half - 2);
    t.position.set(sx, sy);
    const bg = parseColor(s.token("--color-bg-secondary", s.light ? "#ffffff" : "#171717"));
    const x0 = sx - t.width / 2 - 4;
    const y0 = (anchor === "top" ? sy : sy - t.height) - 1.5;
    const box = new Graphics().roundRect(x0, y0, t.width + 8, t.height + 3, 2).fill({ color: bg.n, alpha: alpha * bg.a });
    if (add) this.labels.addChild(box, t);
    return { box, text: t, rect: { x0, y0, x1: x0 + t.width + 8, y1: y0 + t.height + 3 } };
  }

  private drawLink(link: LayoutLink, curvature: number, arrow: number, color: number, alpha: number, width: number, s: EngineState): void {
    const a = link.source;
    const b = link.target;
    const dx = b.x - a.x;
    const dy = b.y - a.y;
    const g = this.links;
    g.moveTo(a.x, a.y);
    let tx = dx;
    let ty = dy;
    if (curvature !== 0) {
      const cx = (a.x + b.x) / 2 - dy * curvature;
      const cy = (a.y + b.y) / 2 + dx * curvature;
      g.quadraticCurveTo(cx, cy, b.x, b.y);
      tx = b.x - cx;
      ty = b.y - cy;
    } else g.lineTo(b.x, b.y);
    g.stroke({ color, alpha, width });
    if (arrow > 0) {
      const len = Math.hypot(tx, ty);
      if (len === 0) return;
      const ux = tx / len;
      const uy = ty / len;
      const back = nodeRadius(b, s.settings, s.compact) + 1.5 / this.view.scale;
      const tipX = b.x - ux * back;
      const tipY = b.y - uy * back;
      const side = arrow / this.view.scale;
      const angle = Math.atan2(uy, ux);
      const p1 = [tipX + Math.cos(angle + 0.82 * Math.PI) * side, tipY + Math.sin(angle + 0.82 * Math.PI) * side];
      const p2 = [tipX + Math.cos(angle - 0.82 * Math.PI) * side, tipY + Math.sin(angle - 0.82 * Math.PI) * side];
      g.poly([tipX, tipY, p1[0], p1[1], p2[0], p2[1]]).fill({ color, alpha: Math.min(0.85, alpha + 0.12) });
    }
  }

  private drawClusters(
    s: EngineState,
    rect: { x0: number; y0: number; x1: number; y1: number },
    inside: (n: LayoutNode, r: { x0: number; y0: number; x1: number; y1: number }) => boolean,
    neighbours: Set<string>,
    hoverOnly: boolean,
    lightness: string,
    shapes: boolean,
  ): void {
    const groups = new Map<number, LayoutNode[]>();
    for (const n of this.layout.nodes) {
      if (s.density === "huge" && !inside(n, rect) && !neighbours.has(n.id) && n.id !== this.focusPath()) continue;
      let g = groups.get(n.clusterIndex);
      if (!g) groups.set(n.clusterIndex, (g = []));
      g.push(n);
    }
    const pad = s.settings.clusterPadding;
    const scale = this.view.scale;
    const names: { label: ReturnType<GraphEngine2D["label"]>; size: number }[] = [];
    for (const [index, all] of groups) {
      const cap = SHAPE_CAP[s.density];
      const step = all.length > cap ? Math.ceil(all.length / cap) : 1;
      const pts = step === 1 ? all : all.filter((_, i) => i % step === 0);
      if (shapes) {
        const dim = hoverOnly && this.hovered && this.hovered.clusterIndex !== index;
        const area = parseColor(clusterAreaColor(index));
        const line = parseColor(clusterColor(index));
        const fillAlpha = FILL_ALPHA[s.density] * (dim ? 0.62 : 1) * area.a;
        const strokeAlpha = STROKE_ALPHA[s.density] * (dim ? 0.5 : 1);
        const g = this.shapes;
        if (pts.length === 1) g.circle(pts[0].x, pts[0].y, pad);
        else if (pts.length === 2) g.poly(ellipsePoints(pts[0], pts[1], pad));
        else g.poly(padHull(convexHull(pts), pad));
        g.fill({ color: area.n, alpha: fillAlpha }).stroke({ color: line.n, alpha: strokeAlpha, width: 1.1 / scale });
      }
      if (!s.compact && scale < 1.5) {
        const seg = clusterLabel(s.data.clusters[index] ?? "");
        let top = Infinity;
        let mx = 0;
        for (const p of pts) {
          top = Math.min(top, p.y);
          mx += p.x;
        }
        mx /= pts.length;
        const sy = (top - 22 / Math.max(scale, 1)) * scale + this.view.y;
        const label = this.label(cut(seg, 14), mx * scale + this.view.x, sy, clusterLabelColor(index, lightness), 11, 600, 0.92, s, "bottom", false);
        names.push({ label, size: all.length });
      }
    }
    // Folder names that would overlap thin out, the larger folders' first.
    const keep = fitLabels(names.map((n) => ({ ...n.label.rect, priority: n.size })));
    names.forEach((n, i) => {
      if (keep[i]) this.labels.addChild(n.label.box, n.label.text);
      else {
        n.label.box.destroy();
        n.label.text.destroy();
      }
    });
  }

  /** Stops everything and destroys the renderer with its canvas; later calls do nothing. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    for (const f of [this.frame, this.settleFrame, this.viewFrame, this.inertiaFrame, this.hoverFrame]) cancelAnimationFrame(f);
    for (const d of this.detach) d();
    this.detach = [];
    if (this.app) {
      this.app.destroy(RENDERER_DESTROY, { children: true });
      this.app = null;
    }
  }
}

function ellipsePoints(a: { x: number; y: number }, b: { x: number; y: number }, pad: number): number[] {
  const cx = (a.x + b.x) / 2;
  const cy = (a.y + b.y) / 2;
  const rx = Math.hypot(b.x - a.x, b.y - a.y) / 2 + pad;
  const angle = Math.atan2(b.y - a.y, b.x - a.x);
  const out: number[] = [];
  for (let i = 0; i < 40; i++) {
    const t = (i / 40) * Math.PI * 2;
    const x = Math.cos(t) * rx;
    const y = Math.sin(t) * pad;
    out.push(cx + x * Math.cos(angle) - y * Math.sin(angle), cy + x * Math.sin(angle) + y * Math.cos(angle));
  }
  return out;
}

function padHull(hull: { x: number; y: number }[], pad: number): number[] {
  let cx = 0;
  let cy = 0;
  for (const p of hull) {
    cx += p.x;
    cy += p.y;
  }
  cx /= hull.length;
  cy /= hull.length;
  const out: number[] = [];
  for (const p of hull) {
    const dx = p.x - cx;
    const dy = p.y - cy;
    const len = Math.hypot(dx, dy) || 1;
    out.push(p.x + (dx / len) * pad, p.y + (dy / len) * pad);
  }
  return out;
}

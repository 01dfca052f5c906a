// The deterministic 2D layout: folder clusters placed by a small force simulation, notes seeded
// on a golden-angle spiral inside their folder, and a bounded settle simulation. All jitter is
// hashed from paths, so the same snapshot always gives the same positions.

import type { GraphLinkDto, GraphNodeDto } from "../search/types";
import type { DensityClass } from "./model";
import type { GraphViewSettings } from "./settings";

/** 32-bit FNV-1a over UTF-16 code units. */
export function hash32(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export function hash01(text: string): number {
  return hash32(text) / 4294967295;
}

/** The two paths of a link, the smaller first, joined by a line feed. */
export function pairKey(a: string, b: string): string {
  return a < b ? `${a}\n${b}` : `${b}\n${a}`;
}

export interface LayoutNode extends GraphNodeDto {
  x: number;
  y: number;
  vx: number;
  vy: number;
  homeX: number;
  homeY: number;
}

export interface LayoutLink {
  source: LayoutNode;
  target: LayoutNode;
  key: string;
  hash: number;
}

export type RadiusSettings = Pick<GraphViewSettings, "nodeMinSize" | "nodeMaxSize" | "nodeSizeScale" | "orphanNodeSize">;

export function nodeRadius(node: Pick<GraphNodeDto, "isOrphan" | "linkCount">, s: RadiusSettings, compact: boolean): number {
  const min = compact ? Math.max(10, s.nodeMinSize) : s.nodeMinSize;
  if (node.isOrphan) return compact ? Math.max(10, s.orphanNodeSize) : s.orphanNodeSize;
  const cap = Math.max(s.nodeMaxSize, 2.8 * min, 16);
  return Math.max(min, Math.min(cap, min + Math.sqrt(node.linkCount) * s.nodeSizeScale * 1.65));
}

const GOLDEN = Math.PI * (3 - Math.sqrt(5));
const SPACING_BASE: Record<DensityClass, number> = { normal: 15, dense: 13, large: 10.5, huge: 8.6 };
const CLUSTER_GAP: Record<DensityClass, number> = { normal: 88, dense: 72, large: 58, huge: 44 };
const WARMUP_CAP: Record<DensityClass, number> = { normal: 320, dense: 280, large: 220, huge: 170 };

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** Unit direction for two coincident points, from the hashes of "a:b:x" and "a:b:y". */
function tieDirection(a: string, b: string): [number, number] {
  let x = hash01(`${a}:${b}:x`) - 0.5;
  let y = hash01(`${a}:${b}:y`) - 0.5;
  const len = Math.hypot(x, y) || 1;
  x /= len;
  y /= len;
  return [x, y];
}

interface Group {
  index: number;
  nodes: GraphNodeDto[];
  x: number;
  y: number;
  vx: number;
  vy: number;
  r: number;
}

export interface LayoutInput {
  nodes: readonly GraphNodeDto[];
  links: readonly GraphLinkDto[];
  clusterCount: number;
}

export interface LayoutResult {
  nodes: LayoutNode[];
  links: LayoutLink[];
  byId: Map<string, LayoutNode>;
}

/** Places folders, then notes; links whose ends are not both placed are dropped. */
export function computeLayout(input: LayoutInput, s: GraphViewSettings, density: DensityClass): LayoutResult {
  const byCluster = new Map<number, GraphNodeDto[]>();
  for (const n of input.nodes) {
    let g = byCluster.get(n.clusterIndex);
    if (!g) byCluster.set(n.clusterIndex, (g = []));
    g.push(n);
  }
  const u = Math.max(s.nodeMaxSize * 2.25 + 3, SPACING_BASE[density]);
  const d = CLUSTER_GAP[density] * clamp(s.linkDistanceCrossFolder / 320, 0.75, 1.45);
  const groups: Group[] = [...byCluster.entries()]
    .map(([index, nodes]) => ({ index, nodes, x: 0, y: 0, vx: 0, vy: 0, r: 0 }))
    .sort((a, b) => b.nodes.length - a.nodes.length || a.index - b.index);
  const C = Math.max(1, groups.length, input.clusterCount);

  groups.forEach((g, k) => {
    const size = g.nodes.length;
    const angle = k * GOLDEN - Math.PI / 2;
    const dist = Math.sqrt(k) * (d + Math.sqrt(size) * u);
    g.x = Math.cos(angle) * dist;
    g.y = Math.sin(angle) * dist;
    g.r = Math.max(34, Math.sqrt(size) * u * 1.22 + 18);
  });

  const clusterOf = new Map<string, number>();
  for (const n of input.nodes) clusterOf.set(n.id, n.clusterIndex);
  const weights = new Map<string, { a: number; b: number; w: number }>();
  for (const l of input.links) {
    const ca = clusterOf.get(l.source);
    const cb = clusterOf.get(l.target);
    if (ca === undefined || cb === undefined || ca === cb) continue;
    const a = Math.min(ca, cb);
    const b = Math.max(ca, cb);
    const key = `${a}:${b}`;
    const e = weights.get(key);
    if (e) e.w++;
    else weights.set(key, { a, b, w: 1 });
  }
  const groupOf = new Map(groups.map((g) => [g.index, g]));

  const iterations = Math.max(24, Math.min(s.warmupTicks, WARMUP_CAP[density]));
  const m = clamp(Math.abs(s.chargeStrength) / 255, 0.35, 1.8);
  const damping = clamp(1 - 0.6 * s.velocityDecay, 0.62, 0.9);
  for (let e = 0; e < iterations; e++) {
    const t = 1 - e / iterations;
    for (let i = 0; i < groups.length; i++) {
      for (let j = i + 1; j < groups.length; j++) {
        const A = groups[i];
        const B = groups[j];
        let dx = B.x - A.x;
        let dy = B.y - A.y;
        let dist = Math.hypot(dx, dy);
        if (dist < 0.001) {
          [dx, dy] = tieDirection(String(A.index), String(B.index));
        } else {
          dx /= dist;
          dy /= dist;
        }
        const p = A.r + B.r + d;
        const push = (Math.max(0, p - dist) * 0.024 * m + Math.min(3.8, (p * p) / (dist * dist + 1)) * 0.09 * m) * t;
        A.vx -= dx * push;
        A.vy -= dy * push;
        B.vx += dx * push;
        B.vy += dy * push;
      }
    }
    for (const { a, b, w } of weights.values()) {
      const A = groupOf.get(a)!;
      const B = groupOf.get(b)!;
      const dx = B.x - A.x;
      const dy = B.y - A.y;
      const dist = Math.hypot(dx, dy);
      if (dist === 0) continue;
      const c = Math.min(7, Math.log2(w + 1));
      const pull = (dist - (A.r + B.r + d / (1 + 0.26 * c))) * 0.0032 * c * s.clusterStrength * t;
      A.vx += (dx / dist) * pull;
      A.vy += (dy / dist) * pull;
      B.vx -= (dx / dist) * pull;
      B.vy -= (dy / dist) * pull;
    }
    for (const g of groups) {
      g.vx -= g.x * s.centerStrength * 0.15 * t;
      g.vy -= g.y * s.centerStrength * 0.15 * t;
      g.vx *= damping;
      g.vy *= damping;
      g.x += g.vx;
      g.y += g.vy;
    }
  }

  const nodes: LayoutNode[] = [];
  const byId = new Map<string, LayoutNode>();
  for (const g of [...groups].sort((a, b) => a.index - b.index)) {
    const cx = C === 1 ? 0 : g.x * s.clusterRadiusFactor;
    const cy = C === 1 ? 0 : g.y * s.clusterRadiusFactor;
    const size = g.nodes.length;
    const sorted = [...g.nodes].sort((a, b) => b.linkCount - a.linkCount);
    sorted.forEach((n, i) => {
      const a = i * GOLDEN;
      const rho = Math.sqrt(i + 1) * u * (1 + 0.012 * Math.sqrt(size));
      const shrink = 1 / (1 + 0.018 * n.linkCount);
      const c = (hash01(n.id) - 0.5) * 0.72 * u;
      const l = (hash01(`${n.id}:t`) - 0.5) * 0.48 * u;
      const x = cx + Math.cos(a) * (rho * shrink + c) - Math.sin(a) * l;
      const y = cy + Math.sin(a) * (rho * shrink + c) + Math.cos(a) * l;
      const node: LayoutNode = { ...n, x, y, vx: 0, vy: 0, homeX: x, homeY: y };
      nodes.push(node);
      byId.set(n.id, node);
    });
  }

  const links: LayoutLink[] = [];
  for (const l of input.links) {
    const source = byId.get(l.source);
    const target = byId.get(l.target);
    if (!source || !target) continue;
    const key = pairKey(l.source, l.target);
    links.push({ source, target, key, hash: hash32(key) });
  }
  return { nodes, links, byId };
}

export const SETTLE_TICKS: Record<DensityClass, number> = { normal: 110, dense: 110, large: 110, huge: 72 };

/** Whether the settle simulation springs a link: all links, except thinned by hash in large vaults. */
export function simulatesLink(link: LayoutLink, density: DensityClass, focus: string | null): boolean {
  if (focus !== null && (link.source.id === focus || link.target.id === focus)) return true;
  if (density === "huge") return link.hash % 18 === 0;
  if (density === "large") return link.hash % 8 === 0;
  return true;
}

export interface SettleContext {
  nodes: LayoutNode[];
  links: LayoutLink[];
  settings: GraphViewSettings;
  density: DensityClass;
  compact: boolean;
  focus: string | null;
  held: string | null;
}

/** One settle tick at alpha t; returns the largest node speed. */
export function settleTick(ctx: SettleContext, t: number): number {
  const { nodes, settings: s, held } = ctx;
  for (const n of nodes) {
    if (n.id === held) continue;
    n.vx += (n.homeX - n.x) * 0.0065 * t;
    n.vy += (n.homeY - n.y) * 0.0065 * t;
  }

  const cell = Math.max(20, 2.8 * s.nodeMaxSize + 8);
  const grid = new Map<string, LayoutNode[]>();
  const radius = new Map<LayoutNode, number>();
  for (const n of nodes) {
    radius.set(n, nodeRadius(n, s, ctx.compact));
    const key = `${Math.floor(n.x / cell)},${Math.floor(n.y / cell)}`;
    let list = grid.get(key);
    if (!list) grid.set(key, (list = []));
    list.push(n);
  }
  for (const a of nodes) {
    const gx = Math.floor(a.x / cell);
    const gy = Math.floor(a.y / cell);
    for (let ox = -1; ox <= 1; ox++) {
      for (let oy = -1; oy <= 1; oy++) {
        const list = grid.get(`${gx + ox},${gy + oy}`);
        if (!list) continue;
        for (const b of list) {
          if (!(a.id < b.id)) continue;
          const min = radius.get(a)! + radius.get(b)! + 3.5;
          let dx = b.x - a.x;
          let dy = b.y - a.y;
          const dist = Math.hypot(dx, dy);
          if (dist >= min) continue;
          if (dist < 0.001) [dx, dy] = tieDirection(a.id, b.id);
          else {
            dx /= dist;
            dy /= dist;
          }
          const push = (min - dist) * 0.072 * t;
          if (a.id !== held) {
            a.vx -= dx * push;
            a.vy -= dy * push;
          }
          if (b.id !== held) {
            b.vx += dx * push;
            b.vy += dy * push;
          }
        }
      }
    }
  }

  for (const link of ctx.links) {
    if (!simulatesLink(link, ctx.density, ctx.focus)) continue;
    const { source: a, target: b } = link;
    const dx = b.x - a.x;
    const dy = b.y - a.y;
    const dist = Math.hypot(dx, dy);
    if (dist === 0) continue;
    const rest = a.folder === b.folder ? s.linkDistanceSameFolder : s.linkDistanceCrossFolder;
    const touchesFocus = ctx.focus !== null && (a.id === ctx.focus || b.id === ctx.focus);
    const k = (touchesFocus ? 0.0028 : 0.00115) * t;
    const f = (dist - rest) * k;
    const fx = (dx / dist) * f;
    const fy = (dy / dist) * f;
    if (a.id !== held) {
      a.vx += fx;
      a.vy += fy;
    }
    if (b.id !== held) {
      b.vx -= fx;
      b.vy -= fy;
    }
  }

  const damping = clamp(1 - 0.48 * s.velocityDecay, 0.62, 0.9) - Math.min(0.08, 0.08 * (1 - t));
  let fastest = 0;
  for (const n of nodes) {
    if (n.id === held) {
      n.vx = 0;
      n.vy = 0;
      continue;
    }
    n.vx *= damping;
    n.vy *= damping;
    n.x += clamp(n.vx, -6, 6);
    n.y += clamp(n.vy, -6, 6);
    fastest = Math.max(fastest, Math.hypot(n.vx, n.vy));
  }
  return fastest;
}

/** Alpha factor per settle frame. */
export function settleAlphaFactor(alphaDecay: number): number {
  return Math.max(0.9, 1 - 3.5 * alphaDecay);
}

/** Whether links and shapes are redrawn on this settle frame. */
export function settleRedrawsLinks(density: DensityClass, frame: number, last: boolean): boolean {
  if (last) return true;
  if (density === "huge") return frame % 4 === 0;
  if (density === "large") return frame % 2 === 0;
  return true;
}

/** Whether the huge class draws a link on screen while something is emphasised. */
export function drawsThinnedLink(link: LayoutLink, emphasis: string | null, hoverOnly: boolean): boolean {
  if (emphasis === null && !hoverOnly) return true;
  if (emphasis !== null && (link.source.id === emphasis || link.target.id === emphasis)) return true;
  return link.hash % (hoverOnly ? 8 : 2) === 0;
}

/** Nearest node within max(9 / scale, 5) + radius world units of (x, y), or null. */
export function hitTest(
  nodes: readonly LayoutNode[],
  x: number,
  y: number,
  scale: number,
  radiusOf: (n: LayoutNode) => number,
): LayoutNode | null {
  const slack = Math.max(9 / scale, 5);
  let best: LayoutNode | null = null;
  let bestDist = Infinity;
  for (const n of nodes) {
    const dist = Math.hypot(n.x - x, n.y - y);
    if (dist <= slack + radiusOf(n) && dist < bestDist) {
      best = n;
      bestDist = dist;
    }
  }
  return best;
}

/** Fit the bounds of all nodes into a container; null without nodes or size. */
export function fitTransform(
  nodes: readonly { x: number; y: number }[],
  width: number,
  height: number,
  compact: boolean,
): { x: number; y: number; scale: number } | null {
  if (nodes.length === 0 || width <= 0 || height <= 0) return null;
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const n of nodes) {
    minX = Math.min(minX, n.x);
    minY = Math.min(minY, n.y);
    maxX = Math.max(maxX, n.x);
    maxY = Math.max(maxY, n.y);
  }
  const bw = Math.max(1, maxX - minX);
  const bh = Math.max(1, maxY - minY);
  const margin = compact ? clamp(0.14 * Math.min(width, height), 72, 120) : 96;
  const scale = clamp(Math.min((width - margin) / bw, (height - margin) / bh), 0.08, 4);
  const cx = (minX + maxX) / 2;
  const cy = (minY + maxY) / 2;
  return { x: width / 2 - cx * scale, y: height / 2 - cy * scale, scale };
}

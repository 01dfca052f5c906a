// The 2D canvas's drawing rules as pure functions: link and node styles by emphasis and density.

import type { DensityClass } from "./model";
import type { GraphViewSettings } from "./settings";

export interface Emphasis {
  /** Hovered, else selected. */
  emphasis: string | null;
  hoverOnly: boolean;
  currentFile: string | null;
  highlighted: ReadonlySet<string>;
}

export interface LinkStyle {
  color: "cluster" | "default" | "current";
  alpha: number;
  width: number;
  curved: boolean;
  arrow: boolean;
}

export function linkStyle(
  source: string,
  target: string,
  density: DensityClass,
  e: Emphasis,
  s: Pick<GraphViewSettings, "linkOpacity" | "linkWidthScale">,
): LinkStyle {
  const touches = (p: string | null) => p !== null && (source === p || target === p);
  const onEmphasis = touches(e.emphasis);
  let color: LinkStyle["color"] = "default";
  let alpha: number;
  if (e.emphasis !== null) {
    if (onEmphasis) {
      color = "cluster";
      alpha = 0.92;
    } else alpha = e.hoverOnly ? 0.18 : 0.34;
  } else if (density !== "normal") {
    alpha = density === "huge" ? 0.38 : density === "large" ? 0.4 : 0.42;
  } else if (touches(e.currentFile)) {
    color = "current";
    alpha = 0.75;
  } else alpha = 0.46;
  alpha = Math.min(1, alpha * s.linkOpacity);
  if (onEmphasis) alpha = Math.max(0.78, alpha);

  let width: number;
  if (onEmphasis) width = 2.4;
  else if (e.highlighted.has(source) || e.highlighted.has(target)) width = 1.35;
  else if (density === "huge") width = 0.46;
  else if (density === "large") width = 0.52;
  else if (density === "dense") width = 0.58;
  else if (e.emphasis !== null) width = 0.32;
  else width = 0.95;
  width *= s.linkWidthScale;

  const plain = density !== "normal" && !onEmphasis;
  return { color, alpha, width, curved: !plain, arrow: !plain };
}

export const DOT_FACTOR: Record<DensityClass, number> = { normal: 0.82, dense: 0.82, large: 0.72, huge: 0.58 };

/** Default link colour: the token in the dark theme, a fixed grey in the light theme. */
export function defaultLinkColor(light: boolean, token: string | null): string {
  return light ? "#d2d6dd" : token || "#b8bdc4";
}

/** A label text cut to max characters plus "...". */
export function cut(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max)}...` : text;
}

/** Drawing resolution: the device pixel ratio capped by density. */
export function drawingResolution(dpr: number | undefined, density: DensityClass): number {
  const ratio = dpr || 1;
  return Math.min(ratio, density === "normal" ? 2 : density === "huge" ? 1.5 : 1.75);
}

/** Convex hull by gift wrapping, from the point with the smallest y (ties: smallest x). */
export function convexHull(points: readonly { x: number; y: number }[]): { x: number; y: number }[] {
  if (points.length < 3) return [...points];
  let start = 0;
  for (let i = 1; i < points.length; i++) {
    const p = points[i];
    const q = points[start];
    if (p.y < q.y || (p.y === q.y && p.x < q.x)) start = i;
  }
  const hull: { x: number; y: number }[] = [];
  let current = start;
  for (let guard = 0; guard <= points.length; guard++) {
    hull.push(points[current]);
    let next = (current + 1) % points.length;
    for (let i = 0; i < points.length; i++) {
      const a = points[current];
      const b = points[next];
      const c = points[i];
      const cross = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
      const farther = cross === 0 && Math.hypot(c.x - a.x, c.y - a.y) > Math.hypot(b.x - a.x, b.y - a.y);
      if (cross < 0 || farther) next = i;
    }
    current = next;
    if (current === start) break;
  }
  return hull;
}

export interface LabelBox {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
  /** Larger first: the label kept when two would overlap. */
  priority: number;
}

/**
 * Which labels are drawn: in priority order (ties keep their given order), each that overlaps
 * none kept before it, with `gap` pixels of room around it. Names that cannot fit thin out
 * instead of piling on each other.
 */
export function fitLabels(boxes: readonly LabelBox[], gap = 2): boolean[] {
  const order = boxes.map((_, i) => i).sort((a, b) => boxes[b].priority - boxes[a].priority || a - b);
  const kept: LabelBox[] = [];
  const out = boxes.map(() => false);
  for (const i of order) {
    const b = boxes[i];
    const clash = kept.some((k) => b.x0 < k.x1 + gap && k.x0 < b.x1 + gap && b.y0 < k.y1 + gap && k.y0 < b.y1 + gap);
    if (clash) continue;
    kept.push(b);
    out[i] = true;
  }
  return out;
}

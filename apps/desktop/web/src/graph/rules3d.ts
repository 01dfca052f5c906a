// The 3D canvas's rules as pure functions: node values, link styling and thinning, and the
// simulation parameters by density. The 3D view always uses the default settings.

import type { GraphLinkDto, GraphNodeDto } from "../search/types";
import { hash32, pairKey } from "./layout";
import { keptLinks, type DensityClass } from "./model";
import { GRAPH_SETTINGS_DEFAULTS as D } from "./settings";

export function nodeValue3D(n: Pick<GraphNodeDto, "isOrphan" | "linkCount">): number {
  if (n.isOrphan) return D.orphanNodeSize * 0.9;
  return Math.min(D.nodeMaxSize, Math.max(D.nodeMinSize, D.nodeMinSize + n.linkCount * D.nodeSizeScale));
}

export const nodeScale3D = (value: number) => Math.cbrt(Math.max(2, value));

/** World units per unit of node scale, for the component's spheres and the application's own alike. */
export const NODE_REL_SIZE_3D = 4;

export const SPHERE_SEGMENTS: Record<DensityClass, number> = { normal: 16, dense: 10, large: 10, huge: 8 };

export interface SimParams {
  alphaDecay: number;
  velocityDecay: number;
  warmupTicks: number;
  cooldownTicks: number;
  chargeFactor: number;
  theta: number;
  chargeMaxDistance: number | null;
  linkDistanceFactor: number;
  linkIterations: number;
}

export function simParams(density: DensityClass): SimParams {
  const { alphaDecay: d, velocityDecay: v, warmupTicks: w, cooldownTicks: c } = D;
  switch (density) {
    case "normal":
      return { alphaDecay: Math.max(d, 0.03), velocityDecay: Math.max(v, 0.38), warmupTicks: Math.min(w, 40), cooldownTicks: Math.min(c, 120), chargeFactor: 1, theta: 0.9, chargeMaxDistance: null, linkDistanceFactor: 1, linkIterations: 2 };
    case "dense":
      return { alphaDecay: Math.max(d, 0.045), velocityDecay: Math.max(v, 0.44), warmupTicks: 24, cooldownTicks: 90, chargeFactor: 0.82, theta: 1.08, chargeMaxDistance: 560, linkDistanceFactor: 0.92, linkIterations: 1 };
    case "large":
      return { alphaDecay: Math.max(d, 0.08), velocityDecay: Math.max(v, 0.56), warmupTicks: 10, cooldownTicks: 42, chargeFactor: 0.82, theta: 1.25, chargeMaxDistance: 360, linkDistanceFactor: 0.92, linkIterations: 1 };
    case "huge":
      return { alphaDecay: Math.max(d, 0.18), velocityDecay: Math.max(v, 0.74), warmupTicks: 1, cooldownTicks: 6, chargeFactor: 0.55, theta: 1.5, chargeMaxDistance: 220, linkDistanceFactor: 0.78, linkIterations: 1 };
  }
}

export function chargeStrength3D(n: Pick<GraphNodeDto, "isOrphan">, factor: number): number {
  return (n.isOrphan ? D.chargeStrengthOrphan * 0.75 : D.chargeStrength * 0.8) * factor;
}

export function linkDistance3D(sameFolder: boolean, factor: number): number {
  return sameFolder ? D.linkDistanceSameFolder * 1.25 * factor : D.linkDistanceCrossFolder * 1.05 * factor;
}

export function linkWidth3D(touchesFocus: boolean, touchesHighlighted: boolean, density: DensityClass, hasFocus: boolean): number {
  if (touchesFocus) return 2.15;
  if (touchesHighlighted) return 1.1;
  if (density === "huge") return 0.025;
  if (density === "large") return 0.05;
  if (density === "dense") return 0.12;
  return hasFocus ? 0.08 : 0.32;
}

export function linkVisible3D(source: string, target: string, density: DensityClass, focus: string | null): boolean {
  if (density !== "huge") return true;
  if (focus !== null && (source === focus || target === focus)) return true;
  return hash32(pairKey(source, target)) % (focus !== null ? 12 : 5) === 0;
}

/** Whether a node gets the application's own sphere (the others use the component's default). */
export function ownObject(density: DensityClass, highlighted: boolean, soft: boolean): boolean {
  if (density === "normal") return true;
  if (density === "huge") return highlighted;
  return soft;
}

/** Copies for the component: only links whose two ends are nodes. */
export function componentData(nodes: readonly GraphNodeDto[], links: readonly GraphLinkDto[]) {
  return {
    nodes: nodes.map((n) => ({ ...n })),
    links: keptLinks(nodes, links).map((l) => ({ ...l })),
  };
}

/** The folder force's anchor for cluster k of K at radius R. */
export function clusterAnchor(k: number, K: number, R: number): { x: number; y: number; z: number } {
  const angle = (k * 2 * Math.PI) / K - Math.PI / 2;
  return { x: R * Math.cos(angle), y: R * Math.sin(angle), z: 0.34 * R * Math.sin(1.7 * angle) };
}

export const zoomLevel3D = (distance: number) => Math.min(8, Math.max(0.1, 480 / distance));

export const cut3D = (text: string) => (text.length > 22 ? `${text.slice(0, 22)}…` : text);

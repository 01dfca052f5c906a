// Pure functions over graph snapshots shared by the store, the canvases and the tools:
// folder order, statistics, filtering, density classes and cluster colours.

import { t } from "../i18n";
import type { GraphLinkDto, GraphNodeDto } from "../search/types";

export interface GraphData {
  nodes: GraphNodeDto[];
  links: GraphLinkDto[];
  adjacencyMap: Record<string, string[]>;
  clusters: string[];
}

export interface GraphStats {
  nodeCount: number;
  linkCount: number;
  orphanCount: number;
  clusterCount: number;
}

export type DensityClass = "normal" | "dense" | "large" | "huge";

/** Text order by Unicode code point, the order the native index sorts folders in. */
export function compareCodePoints(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x === y) continue;
    // Surrogates (U+D800–U+DFFF) encode code points above every BMP unit.
    const xs = x >= 0xd800 && x <= 0xdfff;
    const ys = y >= 0xd800 && y <= 0xdfff;
    if (xs !== ys) return xs ? 1 : -1;
    return x - y;
  }
  return a.length - b.length;
}

/** The distinct folders of the nodes, ascending by code point. */
export function sortedFolders(nodes: readonly GraphNodeDto[]): string[] {
  return [...new Set(nodes.map((n) => n.folder))].sort(compareCodePoints);
}

/** Links whose two ends are both nodes of the snapshot; the index may list one whose note is gone. */
export function keptLinks(nodes: readonly GraphNodeDto[], links: readonly GraphLinkDto[]): GraphLinkDto[] {
  const ids = new Set(nodes.map((n) => n.id));
  return links.filter((l) => ids.has(l.source) && ids.has(l.target));
}

export function graphStats(data: GraphData | null | undefined): GraphStats {
  if (!data) return { nodeCount: 0, linkCount: 0, orphanCount: 0, clusterCount: 0 };
  let orphans = 0;
  for (const n of data.nodes) if (n.isOrphan) orphans++;
  return {
    nodeCount: data.nodes.length,
    linkCount: keptLinks(data.nodes, data.links).length,
    orphanCount: orphans,
    clusterCount: data.clusters.length,
  };
}

/** Keeps the accepted nodes and the links between them; adjacency, clusters and counts are rebuilt. */
export function filterGraph(data: GraphData, filter?: (node: GraphNodeDto) => boolean): GraphData {
  if (!filter) return data;
  const kept = data.nodes.filter(filter);
  const ids = new Set(kept.map((n) => n.id));
  const links = data.links.filter((l) => ids.has(l.source) && ids.has(l.target));
  const adjacencyMap: Record<string, string[]> = {};
  for (const n of kept) adjacencyMap[n.id] = [];
  for (const l of links) {
    adjacencyMap[l.source].push(l.target);
    adjacencyMap[l.target].push(l.source);
  }
  const clusters = sortedFolders(kept);
  const index = new Map(clusters.map((c, i) => [c, i]));
  const nodes = kept.map((n) => {
    const linkCount = adjacencyMap[n.id].length;
    return { ...n, clusterIndex: index.get(n.folder) ?? 0, linkCount, isOrphan: linkCount === 0 };
  });
  return { nodes, links, adjacencyMap, clusters };
}

export function densityClass(stats: Pick<GraphStats, "nodeCount" | "linkCount">): DensityClass {
  const { nodeCount: n, linkCount: l } = stats;
  if (n >= 1500 || l > 4 * n) return "huge";
  if (n >= 1000 || l > 3 * n) return "large";
  if (n >= 500 || l > 2.2 * n) return "dense";
  return "normal";
}

// Cluster colours.

const PALETTE: readonly [number, number, number][] = [
  [216, 100, 78], [258, 100, 81], [168, 53, 67], [33, 78, 71], [345, 64, 74], [88, 50, 66], [196, 70, 75],
  [286, 62, 78], [14, 78, 70], [144, 48, 65], [232, 76, 76], [52, 76, 69], [316, 58, 73], [178, 54, 66],
  [272, 74, 76], [104, 44, 64], [205, 58, 70], [6, 62, 72], [155, 42, 62], [44, 64, 67], [300, 48, 72],
  [188, 50, 64], [24, 70, 68], [244, 62, 74], [126, 38, 61], [332, 54, 70], [70, 52, 64], [224, 54, 70],
  [162, 62, 72], [358, 58, 69], [38, 58, 63], [265, 54, 72],
];

export function isLightTheme(): boolean {
  return typeof document !== "undefined" && document.documentElement.dataset.theme === "light";
}

/** The palette entry of a cluster index, adjusted for the light theme. */
export function clusterBase(index: number, light = isLightTheme()): [number, number, number] {
  const i = ((Math.trunc(index) % PALETTE.length) + PALETTE.length) % PALETTE.length;
  const [h, s, l] = PALETTE[i];
  if (!light) return [h, s, l];
  return [h, Math.min(82, Math.round(s * 1.04)), Math.max(38, l - 23)];
}

const solidCache = new Map<number, string>();
const areaCache = new Map<number, string>();

export function clusterColor(index: number, alpha?: number, light = isLightTheme()): string {
  const [h, s, l] = clusterBase(index, light);
  if (alpha !== undefined) return `hsla(${h}, ${s}%, ${l}%, ${alpha})`;
  const key = index + (light ? 10000 : 0);
  let c = solidCache.get(key);
  if (c === undefined) solidCache.set(key, (c = `hsl(${h}, ${s}%, ${l}%)`));
  return c;
}

export function clusterAreaColor(index: number, light = isLightTheme()): string {
  const key = index + (light ? 10000 : 0);
  let c = areaCache.get(key);
  if (c === undefined) {
    const [h, s, l] = clusterBase(index, light);
    areaCache.set(key, (c = `hsla(${h}, ${s}%, ${l}%, ${light ? 0.16 : 0.12})`));
  }
  return c;
}

export function clusterLabelColor(index: number, lightness = "71%", light = isLightTheme()): string {
  const [h, s] = clusterBase(index, light);
  return `hsl(${h}, ${s}%, ${lightness})`;
}

/** The last "/"-segment of a path. */
export function lastSegment(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? path : path.slice(i + 1);
}

export function stripMarkdownExt(name: string, withTxt = false): string {
  return name.replace(withTxt ? /\.(md|markdown|txt)$/i : /\.(md|markdown)$/i, "");
}

/** A folder as a cluster or hover label: its last name; the vault root (the index's "Root") in the interface language. */
export function clusterLabel(folder: string): string {
  const seg = folder.slice(folder.lastIndexOf("/") + 1);
  return !seg || folder === "Root" ? t("graph.cluster.root") : seg;
}

// The user's graph settings: defaults, bounds and sections of the settings page, and loading.

export interface GraphViewSettings {
  chargeStrength: number;
  chargeStrengthOrphan: number;
  linkDistanceSameFolder: number;
  linkDistanceCrossFolder: number;
  centerStrength: number;
  clusterStrength: number;
  clusterRadiusFactor: number;
  alphaDecay: number;
  velocityDecay: number;
  warmupTicks: number;
  cooldownTicks: number;
  nodeMinSize: number;
  nodeMaxSize: number;
  nodeSizeScale: number;
  orphanNodeSize: number;
  linkOpacity: number;
  linkWidthScale: number;
  hoverFadeOpacity: number;
  linkCurvature: number;
  arrowLength: number;
  clusterPadding: number;
  showClusters: boolean;
  showBacklinks: boolean;
}

export const GRAPH_SETTINGS_DEFAULTS: Readonly<GraphViewSettings> = Object.freeze({
  chargeStrength: -255,
  chargeStrengthOrphan: -110,
  linkDistanceSameFolder: 38,
  linkDistanceCrossFolder: 320,
  centerStrength: 0.016,
  clusterStrength: 0.5,
  clusterRadiusFactor: 0.68,
  alphaDecay: 0.01,
  velocityDecay: 0.3,
  warmupTicks: 80,
  cooldownTicks: 300,
  nodeMinSize: 3.5,
  nodeMaxSize: 11,
  nodeSizeScale: 0.7,
  orphanNodeSize: 4,
  linkOpacity: 1,
  linkWidthScale: 1,
  hoverFadeOpacity: 0.46,
  linkCurvature: 0.12,
  arrowLength: 3,
  clusterPadding: 38,
  showClusters: true,
  showBacklinks: true,
});

export type SliderKey = { [K in keyof GraphViewSettings]: GraphViewSettings[K] extends number ? K : never }[keyof GraphViewSettings];
export type SwitchKey = "showClusters" | "showBacklinks";

export interface SliderField {
  key: SliderKey;
  label: string;
  min: number;
  max: number;
  step: number;
}

export interface SwitchField {
  key: SwitchKey;
  label: string;
}

const slider = (key: SliderKey, label: string, min: number, max: number, step: number): SliderField => ({
  key,
  label,
  min,
  max,
  step,
});

/** The settings page's sections in order; labels are language-table keys. */
export const GRAPH_SETTINGS_SECTIONS: { title: string; fields: (SliderField | SwitchField)[] }[] = [
  {
    title: "forces",
    fields: [
      slider("chargeStrength", "charge_strength", -500, -10, 10),
      slider("chargeStrengthOrphan", "charge_strength_orphan", -300, -10, 5),
      slider("linkDistanceSameFolder", "link_distance_same_folder", 10, 300, 5),
      slider("linkDistanceCrossFolder", "link_distance_cross_folder", 50, 500, 10),
      slider("centerStrength", "center_strength", 0, 0.5, 0.005),
      slider("clusterStrength", "cluster_strength", 0, 1, 0.05),
      slider("clusterRadiusFactor", "cluster_radius_factor", 0.1, 0.8, 0.05),
    ],
  },
  {
    title: "simulation",
    fields: [
      slider("alphaDecay", "alpha_decay", 0.001, 0.1, 0.001),
      slider("velocityDecay", "velocity_decay", 0.05, 0.8, 0.05),
      slider("warmupTicks", "warmup_ticks", 0, 300, 10),
      slider("cooldownTicks", "cooldown_ticks", 50, 1000, 50),
    ],
  },
  {
    title: "node_sizing",
    fields: [
      slider("nodeMinSize", "node_min_size", 1, 10, 0.5),
      slider("nodeMaxSize", "node_max_size", 5, 30, 0.5),
      slider("nodeSizeScale", "node_size_scale", 0.1, 3, 0.1),
      slider("orphanNodeSize", "orphan_node_size", 1, 10, 0.5),
    ],
  },
  {
    title: "display",
    fields: [
      slider("linkOpacity", "link_opacity", 0.2, 1.8, 0.05),
      slider("linkWidthScale", "link_width_scale", 0.4, 2, 0.05),
      slider("hoverFadeOpacity", "hover_fade_opacity", 0.15, 0.85, 0.05),
    ],
  },
  {
    title: "links",
    fields: [slider("linkCurvature", "link_curvature", 0, 0.5, 0.01), slider("arrowLength", "arrow_length", 0, 10, 0.5)],
  },
  {
    title: "clusters",
    fields: [slider("clusterPadding", "cluster_padding", 10, 150, 5), { key: "showClusters", label: "show_clusters" }],
  },
  { title: "backlinks", fields: [{ key: "showBacklinks", label: "show_backlinks" }] },
];

/** Settings that re-run the 2D layout when they change (the rest only redraw). */
export const LAYOUT_KEYS: readonly (keyof GraphViewSettings)[] = [
  "chargeStrength",
  "chargeStrengthOrphan",
  "linkDistanceSameFolder",
  "linkDistanceCrossFolder",
  "centerStrength",
  "clusterStrength",
  "clusterRadiusFactor",
  "alphaDecay",
  "velocityDecay",
  "warmupTicks",
  "cooldownTicks",
  "nodeMinSize",
  "nodeMaxSize",
  "nodeSizeScale",
  "orphanNodeSize",
];

/** Stored settings to settings: each key keeps its stored value only when its type matches the default's. */
export function normalizeGraphSettings(stored: unknown): GraphViewSettings {
  const out = { ...GRAPH_SETTINGS_DEFAULTS } as GraphViewSettings;
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return out;
  const s = stored as Record<string, unknown>;
  for (const key of Object.keys(GRAPH_SETTINGS_DEFAULTS) as (keyof GraphViewSettings)[]) {
    if (typeof s[key] === typeof GRAPH_SETTINGS_DEFAULTS[key]) (out as unknown as Record<string, unknown>)[key] = s[key];
  }
  return out;
}

/** Decimals a slider value shows: none for steps of 1 or more, else as many as the step needs. */
export function stepDecimals(step: number): number {
  if (step >= 1) return 0;
  return Math.max(0, -Math.floor(Math.log10(step)));
}

export function formatSliderValue(value: number, step: number): string {
  const d = stepDecimals(step);
  return d === 0 ? String(Math.round(value)) : value.toFixed(d);
}

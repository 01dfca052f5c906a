// The graph view mode shared by the tab and the panel, kept in local storage.

import { createSignal } from "solid-js";

export type GraphViewMode = "2d" | "3d";
export const VIEW_MODE_KEY = "tavo.graph_view.mode";

export function readViewMode(storage: Pick<Storage, "getItem"> | undefined): GraphViewMode {
  try {
    return storage?.getItem(VIEW_MODE_KEY) === "3d" ? "3d" : "2d";
  } catch {
    return "2d";
  }
}

const [mode, setMode] = createSignal<GraphViewMode>(readViewMode(typeof localStorage === "undefined" ? undefined : localStorage));

export const graphViewMode = mode;

export function setGraphViewMode(next: GraphViewMode): void {
  setMode(next);
  try {
    localStorage.setItem(VIEW_MODE_KEY, next);
  } catch {
    /* storage unavailable: the choice lasts for this page */
  }
}

/** How many legend entries fit in a row of the given width (all when unmeasured). */
export function legendFit(labels: readonly string[], width: number): number {
  if (width === 0 || labels.length === 0) return labels.length;
  let n = 0;
  for (let r = 0; r < labels.length; r++) {
    const need = 16 + 7 * labels[r].length + (r > 0 ? 12 : 0);
    const reserve = r < labels.length - 1 ? 84 : 0;
    if (n + need + reserve > width) return Math.max(1, r);
    n += need;
  }
  return labels.length;
}

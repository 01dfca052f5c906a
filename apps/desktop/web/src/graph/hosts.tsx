// What the graph tab and panel share: the view-mode switch and the canvas in the chosen mode.

import { Show, Suspense, lazy } from "solid-js";
import { t } from "../i18n";
import type { GraphNodeDto } from "../search/types";
import type { GraphCanvasProps } from "./GraphCanvas2D";
import { graphHost } from "./graph-plugin";
import { lastSegment } from "./model";
import { graphViewMode, setGraphViewMode } from "./view-mode";

const GraphCanvas2D = lazy(() => import("./GraphCanvas2D"));
const GraphCanvas3D = lazy(() => import("./GraphCanvas3D"));

export function openNode(node: GraphNodeDto): void {
  graphHost.open(lastSegment(node.filePath), node.filePath, "editor");
}

export function ViewModeSwitch(props: { small?: boolean }) {
  return (
    <div class="graph-mode-switch" classList={{ small: props.small === true }} role="group" aria-label={t("graph.tab.view_mode")}>
      <button type="button" title={t("graph.tab.view_2d")} aria-pressed={graphViewMode() === "2d"} classList={{ selected: graphViewMode() === "2d" }} onClick={() => setGraphViewMode("2d")}>
        2D
      </button>
      <button type="button" title={t("graph.tab.view_3d")} aria-pressed={graphViewMode() === "3d"} classList={{ selected: graphViewMode() === "3d" }} onClick={() => setGraphViewMode("3d")}>
        3D
      </button>
    </div>
  );
}

/** The canvas of the current mode; the 3D one is loaded on demand with the 2D one standing in. */
export function ModeCanvas(props: { variant: "full" | "compact"; currentFilePath: string | null; follow: boolean }) {
  const base = (): GraphCanvasProps => ({
    variant: props.variant,
    currentFilePath: props.currentFilePath,
    initialFollowMode: props.follow,
  });
  return (
    <Show
      when={graphViewMode() === "3d"}
      fallback={
        <Suspense>
          <GraphCanvas2D {...base()} onNodeClick={openNode} />
        </Suspense>
      }
    >
      <Suspense fallback={<GraphCanvas2D {...base()} />}>
        <GraphCanvas3D {...base()} onNodeClick={openNode} />
      </Suspense>
    </Show>
  );
}

// The graph store: the last graph snapshot of the search index with the index status, refreshed
// on demand, debounced for file changes, polled while the index is indexing.

import { batch, createSignal } from "solid-js";
import { createStore } from "solid-js/store";
import type { GraphLinkDto, GraphNodeDto, SearchService } from "../search/types";
import { sortedFolders } from "./model";

export const REFRESH_DEBOUNCE_MS = 300;
const INDEXING_POLL_MS = 500;

export interface GraphState {
  nodes: GraphNodeDto[];
  links: GraphLinkDto[];
  adjacencyMap: Record<string, string[]>;
  clusters: string[];
  isIndexing: boolean;
  lastIndexedAt: number | null;
  error: string | null;
}

const emptyState = (): GraphState => ({
  nodes: [],
  links: [],
  adjacencyMap: {},
  clusters: [],
  isIndexing: false,
  lastIndexedAt: null,
  error: null,
});

export type GraphService = Pick<SearchService, "getGraphSnapshot" | "getStatus">;

export function createGraphStore(service: GraphService) {
  const [state, setState] = createStore<GraphState>(emptyState());
  let disposed = false;
  let running = false;
  let wanted = false;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const cancelTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };

  function scheduleRebuild(delay = REFRESH_DEBOUNCE_MS): void {
    if (disposed) return;
    cancelTimer();
    timer = setTimeout(() => {
      timer = undefined;
      void buildGraphData();
    }, delay);
  }

  async function buildGraphData(): Promise<void> {
    if (disposed) return;
    if (running) {
      wanted = true;
      return;
    }
    running = true;
    setState("error", null);
    try {
      const [snapshot, status] = await Promise.all([service.getGraphSnapshot(), service.getStatus()]);
      const nodes = snapshot.nodes ?? [];
      batch(() => {
        setState({
          nodes,
          links: snapshot.links ?? [],
          adjacencyMap: snapshot.adjacencyMap ?? {},
          clusters: sortedFolders(nodes),
          isIndexing: status.state === "indexing",
          lastIndexedAt: status.lastIndexedAt ?? null,
          error: status.error ?? null,
        });
      });
      if (status.state === "indexing" && !disposed) scheduleRebuild(Math.max(REFRESH_DEBOUNCE_MS, INDEXING_POLL_MS));
    } catch (err) {
      setState({ isIndexing: false, error: err instanceof Error ? err.message : String(err) });
    } finally {
      running = false;
      if (wanted && !disposed) {
        wanted = false;
        void buildGraphData();
      }
    }
  }

  return {
    state,
    buildGraphData,
    scheduleRebuild,
    clear(): void {
      cancelTimer();
      setState(emptyState());
    },
    dispose(): void {
      disposed = true;
      cancelTimer();
    },
  };
}

export type GraphStore = ReturnType<typeof createGraphStore>;

/** The store of the active graph plug-in, read by the views. */
export const [graphStore, setGraphStore] = createSignal<GraphStore | null>(null);

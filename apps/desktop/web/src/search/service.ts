// The search service over the native search commands, the page-wide status and configuration
// stores, and the status poll that announces finished indexing passes.

import { createSignal } from "solid-js";
import { createStore } from "solid-js/store";
import { invoke as bridgeInvoke } from "../platform/bridge";
import type { IndexerConfig, IndexerStatus, SearchService } from "./types";

type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

const DEFAULT_MAX_RESULTS = 20;

export function createSearchService(invoke: Invoke = bridgeInvoke): SearchService {
  return {
    querySimple: (query, options) =>
      invoke("search_query_simple", { query, maxResults: options?.maxResults ?? DEFAULT_MAX_RESULTS }),
    queryAdvanced: ({ query, caseSensitive, maxResults }) =>
      invoke("search_query_advanced", {
        request: { query, caseSensitive, maxResults: maxResults ?? DEFAULT_MAX_RESULTS },
      }),
    getStatus: () => invoke("search_get_status"),
    requestRebuild: () => invoke("search_request_rebuild"),
    getGraphSnapshot: () => invoke("search_get_graph_snapshot"),
    resolveWikilink: (sourcePath, rawTarget) => invoke("search_resolve_wikilink", { sourcePath, rawTarget }),
    setConfig: (config) => invoke("search_set_config", { config }),
  };
}

/** The current search service; none while the indexer plug-in is inactive. */
export const [searchService, setSearchService] = createSignal<SearchService | null>(null);

export type StatusRecord = Omit<IndexerStatus, "storageProvider">;

export const INITIAL_STATUS: StatusRecord = {
  state: "idle",
  totalDocs: 0,
  indexedDocs: 0,
  lastIndexedAt: null,
  resolvedLinks: 0,
  unresolvedLinks: 0,
  ambiguousLinks: 0,
  error: null,
};

export const DEFAULT_CONFIG: IndexerConfig = {
  storageLocation: "app-global",
  incrementalUpdates: true,
  reindexOnVaultOpen: true,
  resolutionPolicy: "closest-folder",
};

/** Stored settings to a configuration: unknown or ill-typed values give the defaults. */
export function normalizeConfig(stored: unknown): IndexerConfig {
  const config = { ...DEFAULT_CONFIG };
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return config;
  const s = stored as Record<string, unknown>;
  if (s.storageLocation === "app-global" || s.storageLocation === "vault-local") config.storageLocation = s.storageLocation;
  if (typeof s.incrementalUpdates === "boolean") config.incrementalUpdates = s.incrementalUpdates;
  if (typeof s.reindexOnVaultOpen === "boolean") config.reindexOnVaultOpen = s.reindexOnVaultOpen;
  return config;
}

export function createStatusStore() {
  const [status, setStatus] = createStore<StatusRecord>({ ...INITIAL_STATUS });
  return {
    status,
    reset: () => setStatus({ ...INITIAL_STATUS }),
    /**
     * One poll: copies the answer into the store and calls onUpdated when it carries a new,
     * non-null lastIndexedAt. A failed poll changes nothing.
     */
    async poll(service: SearchService, onUpdated: (s: IndexerStatus) => void): Promise<void> {
      let next: IndexerStatus;
      try {
        next = await service.getStatus();
      } catch {
        return;
      }
      const before = status.lastIndexedAt;
      setStatus({
        state: next.state,
        totalDocs: next.totalDocs,
        indexedDocs: next.indexedDocs,
        lastIndexedAt: next.lastIndexedAt ?? null,
        resolvedLinks: next.resolvedLinks,
        unresolvedLinks: next.unresolvedLinks,
        ambiguousLinks: next.ambiguousLinks,
        error: next.error ?? null,
      });
      if (next.lastIndexedAt != null && next.lastIndexedAt !== before) onUpdated(next);
    },
  };
}

export const indexStatus = createStatusStore();

const [config, setConfigStore] = createStore<IndexerConfig>({ ...DEFAULT_CONFIG });
export const indexerConfig = config;
export function replaceIndexerConfig(next: IndexerConfig): void {
  setConfigStore({ ...next });
}

/** Whether a pending rebuild is visibly picked up (or has waited long enough) after a refresh. */
export function rebuildPickedUp(
  status: Pick<StatusRecord, "state" | "lastIndexedAt">,
  baseline: number | null,
  requestedAt: number,
  now: number,
): boolean {
  if (status.state === "indexing" || status.state === "error") return true;
  if (status.lastIndexedAt !== null && status.lastIndexedAt !== baseline) return true;
  return now - requestedAt > 5000;
}

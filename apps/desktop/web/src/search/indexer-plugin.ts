// The built-in plug-in "core-indexer": the search service, the status poll that announces
// finished passes, and the user's index configuration pushed to the native side at start.

import { lazy } from "solid-js";
import { bridgeStatus } from "../platform/bridge";
import { pluginStorage } from "../plugins/storage";
import type { PluginManifest } from "../plugins/types";
import {
  DEFAULT_CONFIG,
  createSearchService,
  indexStatus,
  indexerConfig,
  normalizeConfig,
  replaceIndexerConfig,
  setSearchService,
} from "./service";
import type { IndexerConfig, SearchService } from "./types";

export const INDEXER_PLUGIN_ID = "core-indexer";
const POLL_MS = 5000;

let current: SearchService | null = null;
let announce: (payload: unknown) => void = () => {};

export async function loadIndexerConfig(): Promise<IndexerConfig> {
  try {
    return await pluginStorage.loadSettings({
      pluginId: INDEXER_PLUGIN_ID,
      defaults: { ...DEFAULT_CONFIG } as unknown as Record<string, unknown>,
      normalize: (stored) => normalizeConfig(stored) as unknown as Record<string, unknown>,
    }) as unknown as IndexerConfig;
  } catch {
    return { ...DEFAULT_CONFIG };
  }
}

/** Sets one key, saves the whole configuration and sends it to the native side. */
export async function setIndexerConfigKey<K extends keyof IndexerConfig>(key: K, value: IndexerConfig[K]): Promise<void> {
  const next = { ...indexerConfig, [key]: value, resolutionPolicy: "closest-folder" } as IndexerConfig;
  replaceIndexerConfig(next);
  try {
    await pluginStorage.saveSettings(INDEXER_PLUGIN_ID, { ...next });
  } catch (err) {
    console.error("[core-indexer] Saving settings failed:", err);
  }
  await current?.setConfig(next).catch(() => {});
}

/** One status poll through the active service; announces a finished pass. */
export function pollIndexStatus(): Promise<void> {
  const service = current;
  if (!service) return Promise.resolve();
  return indexStatus.poll(service, (s) => announce(s));
}

export function activeSearchService(): SearchService | null {
  return current;
}

const IndexerSettings = lazy(() => import("./IndexerSettings"));

export const coreIndexerPlugin: PluginManifest = {
  id: INDEXER_PLUGIN_ID,
  name: "Indexer",
  version: "0.1.0",
  description: "Search indexing service and status tracking",
  canDisable: false,
  dependencies: [],
  commands: [
    {
      id: "core-indexer.rebuildIndex",
      label: "Rebuild Search Index",
      category: "Indexer",
      execute: () => {
        void current?.requestRebuild().catch((err) => console.error("[core-indexer] Rebuild failed:", err));
      },
    },
  ],
  views: [
    {
      id: "core-indexer.settings",
      label: "Indexer",
      location: { slot: "settingsSection" },
      order: 30,
      component: IndexerSettings,
    },
  ],
  activate(ctx) {
    const service = createSearchService();
    current = service;
    announce = (payload) => ctx.events.emit("indexer:updated", payload);
    ctx.services.register("search", service);
    setSearchService(service);
    ctx.track(() => {
      if (current === service) current = null;
      setSearchService(null);
      announce = () => {};
    });

    void loadIndexerConfig().then((config) => {
      replaceIndexerConfig(config);
      return service.setConfig(config).catch(() => {});
    });

    void pollIndexStatus();
    // While the server is away (serve mode) the poll waits for it instead of failing every time.
    const timer = setInterval(() => {
      if (bridgeStatus() === "connected") void pollIndexStatus();
    }, POLL_MS);
    ctx.track(() => clearInterval(timer));
    ctx.events.on("vault:closed", () => indexStatus.reset());
  },
  async reset() {
    replaceIndexerConfig({ ...DEFAULT_CONFIG });
    indexStatus.reset();
    await current?.setConfig({ ...DEFAULT_CONFIG }).catch(() => {});
  },
};

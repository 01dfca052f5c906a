// The built-in plug-in "graph-view": the graph store, the user's graph settings, the graph tools,
// the backlinks query and the command that cycles the graph between panel and tab.

import { type Component, createComponent, createSignal, lazy, onCleanup } from "solid-js";
import { shellPart } from "../plugins/shell";
import { pluginStorage } from "../plugins/storage";
import type { PluginManifest } from "../plugins/types";
import type { SearchService } from "../search/types";
import { GRAPH_SETTINGS_DEFAULTS, normalizeGraphSettings, type GraphViewSettings } from "./settings";
import { createGraphStore, graphStore, setGraphStore } from "./store";
import { backlinksOf, createGraphTools, type ProxyToolRecord } from "./tools";
import type { ProxyToolRegistry } from "../plugins/builtin/tool-registry";

export const GRAPH_PLUGIN_ID = "graph-view";
export const GRAPH_PANEL_ID = "graph-view.panel";

const [settingsValue, setSettingsValue] = createSignal<GraphViewSettings>({ ...GRAPH_SETTINGS_DEFAULTS });
export const graphSettings = settingsValue;

async function save(next: GraphViewSettings): Promise<void> {
  try {
    await pluginStorage.saveSettings(GRAPH_PLUGIN_ID, { ...next });
  } catch {
    /* a failed save is ignored */
  }
}

export function setGraphSetting<K extends keyof GraphViewSettings>(key: K, value: GraphViewSettings[K]): void {
  const next = { ...settingsValue(), [key]: value };
  setSettingsValue(next);
  void save(next);
}

export function resetGraphSettings(): void {
  const next = { ...GRAPH_SETTINGS_DEFAULTS };
  setSettingsValue(next);
  void save(next);
}

async function loadSettings(): Promise<GraphViewSettings> {
  try {
    const stored = await pluginStorage.loadSettings({
      pluginId: GRAPH_PLUGIN_ID,
      defaults: { ...GRAPH_SETTINGS_DEFAULTS } as unknown as Record<string, unknown>,
      normalize: (s) => normalizeGraphSettings(s) as unknown as Record<string, unknown>,
    });
    return stored as unknown as GraphViewSettings;
  } catch {
    return { ...GRAPH_SETTINGS_DEFAULTS };
  }
}

/** Backlinks of a note for the strip under the editor; empty while the setting is off. */
export function graphBacklinks(path: string | null | undefined): { path: string; title: string }[] {
  const store = graphStore();
  if (!path || !store || !settingsValue().showBacklinks) return [];
  return backlinksOf(store.state, path);
}

/** The shell's layout and tabs as the command needs them. */
export interface GraphCycleTarget {
  hasGraphTab(): boolean;
  rightPanelShowsGraph(): boolean;
  openGraphTab(): void;
  closeRightPanel(): void;
  openRightPanelOnGraph(): void;
}

/** Right panel, then a centre tab, then stay on the tab. */
export function cycleGraph(target: GraphCycleTarget): void {
  if (target.hasGraphTab()) return target.openGraphTab();
  if (target.rightPanelShowsGraph()) {
    target.openGraphTab();
    target.closeRightPanel();
    return;
  }
  target.openRightPanelOnGraph();
}

let cycleTarget: GraphCycleTarget | null = null;

interface TabLike {
  type?: string;
  filePath?: string | null;
}

/** The active tab and the tab opener of the active plug-in's context. */
export const graphHost = {
  activeTab: (): TabLike | null => null,
  open: (_fileName: string, _filePath: string | null, _type: string): void => {},
};
export function openGraphTabFromPanel(): void {
  cycleTarget?.openGraphTab();
  cycleTarget?.closeRightPanel();
}

const GraphTab = lazy(() => import("./GraphTab"));
const GraphPanel = lazy(() => import("./GraphPanel"));

// How many right-panel graph views are mounted. The wrapper counts synchronously while the
// panel's own module may still be loading, so "the right panel shows the graph" holds from the
// moment the view is selected.
let panelViewsShown = 0;
const GraphPanelView: Component = () => {
  panelViewsShown += 1;
  onCleanup(() => {
    panelViewsShown -= 1;
  });
  return createComponent(GraphPanel, {});
};
const GraphSettingsPage = lazy(() => import("./GraphSettings"));

export const graphViewPlugin: PluginManifest = {
  id: GRAPH_PLUGIN_ID,
  name: "Graph View",
  version: "0.2.0",
  description: "Visualize wikilink connections across the vault",
  canDisable: true,
  dependencies: ["wikilink", "core-indexer", "core-tool-registry"],
  commands: [
    {
      id: "graph.cycle",
      label: "Toggle Graph",
      category: "Graph",
      defaultKeys: ["$mod+KeyG"],
      global: true,
      execute: () => cycleTarget && cycleGraph(cycleTarget),
    },
  ],
  views: [
    { id: "graph-view.tab", label: "Graph", location: { slot: "centerTab" }, tabType: "graph", component: GraphTab },
    { id: GRAPH_PANEL_ID, label: "Graph", icon: "graph", location: { slot: "rightPanel" }, order: 10, component: GraphPanelView },
    { id: "graph-view.settings", label: "Graph View", location: { slot: "settingsSection" }, order: 30, component: GraphSettingsPage },
  ],
  async activate(ctx) {
    setSettingsValue(await loadSettings());

    const search = ctx.services.get<SearchService>("core-indexer.search");
    if (!search) throw new Error("core-indexer.search service not found");

    const store = createGraphStore(search);
    setGraphStore(store);
    ctx.services.register("store", store);
    ctx.track(() => {
      if (graphStore() === store) setGraphStore(null);
      store.dispose();
    });

    const registry = ctx.services.get<ProxyToolRegistry>("core-tool-registry.proxyTools");
    if (registry) for (const tool of createGraphTools(() => store.state, search)) ctx.track(registry.register(tool));

    cycleTarget = {
      hasGraphTab: () => (ctx.tabs.allTabs as { type?: string }[]).some((t) => t.type === "graph"),
      rightPanelShowsGraph: () => ctx.layout.rightPanelOpen && panelViewsShown > 0,
      openGraphTab: () => ctx.tabs.open("Graph", null, "graph"),
      closeRightPanel: () => {
        if (ctx.layout.rightPanelOpen) ctx.layout.toggleRight();
      },
      openRightPanelOnGraph: () => shellPart("layout").showRightView(GRAPH_PANEL_ID),
    };
    graphHost.activeTab = () => (ctx.tabs.activeTab as TabLike | null) ?? null;
    graphHost.open = (fileName, filePath, type) => ctx.tabs.open(fileName, filePath, type);
    ctx.track(() => {
      cycleTarget = null;
      graphHost.activeTab = () => null;
      graphHost.open = () => {};
    });

    if (ctx.vault.rootPath) void store.buildGraphData();
    ctx.events.on("vault:opened", () => void store.buildGraphData());
    ctx.events.on("vault:closed", () => store.clear());
    ctx.events.on("indexer:updated", () => void store.buildGraphData());
    ctx.track(ctx.vault.onFileChanged(() => store.scheduleRebuild()));
  },
  reset() {
    setSettingsValue({ ...GRAPH_SETTINGS_DEFAULTS });
    graphStore()?.clear();
  },
};

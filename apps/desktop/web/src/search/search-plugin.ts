// The built-in plug-in "search": quick search over the window and the advanced-search tab.

import { createSignal, lazy } from "solid-js";
import type { PluginManifest } from "../plugins/types";
import { setSearchService } from "./service";
import type { SearchService } from "./types";

export type SearchMode = "simple" | "regex";

export const [omnibarOpen, setOmnibarOpen] = createSignal(false);
export const [searchMode, setSearchMode] = createSignal<SearchMode>("simple");
export const [caseSensitive, setCaseSensitive] = createSignal(false);
/** Counts openings of the advanced-search tab; the tab's input takes the focus on each. */
export const [advancedOpened, setAdvancedOpened] = createSignal(0);

/** The active plug-in's tab opener, used when a hit is opened. */
export let openTab: ((fileName: string, filePath: string | null, type: string) => void) | null = null;
export let activeTabPath: () => string | null = () => null;
export let editorInstance: () => unknown = () => null;

const QuickSearch = lazy(() => import("./QuickSearch"));
const AdvancedSearch = lazy(() => import("./AdvancedSearch"));

export const searchPlugin: PluginManifest = {
  id: "search",
  name: "Search",
  version: "0.1.0",
  description: "Quick Search & Advanced Search",
  dependencies: ["core-indexer"],
  commands: [
    {
      id: "search.openOmnibar",
      label: "Quick Search",
      category: "Search",
      defaultKeys: ["$mod+KeyP"],
      global: true,
      execute: () => setOmnibarOpen(true),
    },
    {
      id: "search.openAdvanced",
      label: "Advanced Search",
      category: "Search",
      defaultKeys: ["$mod+KeyU"],
      global: true,
      execute: () => {
        openTab?.("Advanced Search", null, "search");
        setAdvancedOpened((n) => n + 1);
      },
    },
  ],
  views: [
    { id: "search.tab", label: "Advanced Search", location: { slot: "centerTab" }, tabType: "search", component: AdvancedSearch },
    {
      id: "search.omnibar",
      label: "Quick Search",
      location: { slot: "overlay" },
      isActive: omnibarOpen,
      component: QuickSearch,
    },
  ],
  activate(ctx) {
    const service = ctx.services.get<SearchService>("core-indexer.search");
    if (!service) throw new Error("core-indexer.search service not found");
    setSearchService(service);
    // Loaded ahead through the view's own loader, so the tab mounts and focuses its input in the
    // key press that opens it and the keys typed right after reach the input.
    void AdvancedSearch.preload();
    openTab = (fileName, filePath, type) => ctx.tabs.open(fileName, filePath, type);
    activeTabPath = () => {
      const tab = ctx.tabs.activeTab as { filePath?: string | null } | null;
      return tab?.filePath ?? null;
    };
    editorInstance = () => ctx.editor.instance;
    ctx.track(() => {
      setSearchService(null);
      openTab = null;
      activeTabPath = () => null;
      editorInstance = () => null;
      setOmnibarOpen(false);
    });
  },
  reset() {
    setSearchMode("simple");
    setCaseSensitive(false);
    setOmnibarOpen(false);
  },
};

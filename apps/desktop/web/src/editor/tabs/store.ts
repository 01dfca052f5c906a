// The tab list of the centre area: records, order, persistence under "tabs-state", the rules
// for opening, activating and closing, and the per-tab caches that live only in memory.

import { createStore, produce } from "solid-js/store";
import { readJson, writeJson } from "../../platform/local";
import type { SettingsTarget } from "../../shell/settings/navigation";
import type { DocNode } from "../markdown/types";
import { DIFF_PREFIX, isUnder, lastSegment, parentFolder, remapPath, samePath, sourcePath } from "./paths";

export type TabType = "editor" | "diff" | "settings" | "graph" | "search";

export interface TabRecord {
  id: string;
  fileName: string;
  filePath: string | null;
  type: TabType;
  isDirty: boolean;
  state?: Record<string, unknown>;
}

export interface ViewportState {
  scrollTop: number;
  selectionAnchor: number;
  selectionHead: number;
  wasFocused: boolean;
}

export const STORAGE_KEY = "tabs-state";
const EMPTY_VIEWPORT: ViewportState = { scrollTop: 0, selectionAnchor: 0, selectionHead: 0, wasFocused: false };
const TYPES: readonly TabType[] = ["editor", "diff", "settings", "graph", "search"];

interface PersistedTab {
  fileName: string;
  filePath: string;
  type: TabType;
  state?: Record<string, unknown>;
}

export interface TabStoreOptions {
  /** Drops the diff entry of a closed or reset diff tab, and re-keys it on renames. */
  diffEntries?: {
    drop(key: string): void;
    rename(oldKey: string, newKey: string): void;
    clear(): void;
  };
  newId?: () => string;
}

function restore(newId: () => string): { tabs: TabRecord[]; activeTabId: string | null } {
  const saved = readJson(STORAGE_KEY) as { tabs?: unknown; activeFilePath?: unknown } | undefined;
  if (!saved || typeof saved !== "object" || !Array.isArray(saved.tabs)) return { tabs: [], activeTabId: null };
  const tabs: TabRecord[] = [];
  for (const raw of saved.tabs as Partial<PersistedTab>[]) {
    if (!raw || typeof raw !== "object") continue;
    const type: TabType = TYPES.includes(raw.type as TabType) ? (raw.type as TabType) : "editor";
    if (type === "diff") continue;
    const tab: TabRecord = {
      id: newId(),
      fileName: typeof raw.fileName === "string" ? raw.fileName : "",
      filePath: typeof raw.filePath === "string" && raw.filePath ? raw.filePath : null,
      type,
      isDirty: false,
    };
    if (raw.state && typeof raw.state === "object") tab.state = { ...raw.state };
    tabs.push(tab);
  }
  const active = typeof saved.activeFilePath === "string" ? saved.activeFilePath : null;
  const match = active === null ? undefined : tabs.find((t) => t.filePath === active);
  return { tabs, activeTabId: (match ?? tabs[0])?.id ?? null };
}

export function createTabStore(options: TabStoreOptions = {}) {
  const newId = options.newId ?? (() => crypto.randomUUID());
  const [state, setState] = createStore(restore(newId));
  const cachedContent = new Map<string, DocNode>();
  const cachedChecksums = new Map<string, string>();
  const viewportState = new Map<string, ViewportState>();
  let focusMark: string | null = null;

  function persist() {
    const active = state.tabs.find((t) => t.id === state.activeTabId);
    writeJson(STORAGE_KEY, {
      tabs: state.tabs
        .filter((t) => t.type !== "diff")
        .map((t) => ({ fileName: t.fileName, filePath: t.filePath ?? "", type: t.type, state: t.state })),
      activeFilePath: active && active.type !== "diff" ? active.filePath : null,
    });
  }

  function dropCaches(tab: TabRecord) {
    cachedContent.delete(tab.id);
    cachedChecksums.delete(tab.id);
    viewportState.delete(tab.id);
    if (tab.type === "diff" && tab.filePath) options.diffEntries?.drop(tab.filePath);
  }

  /** Removes the tabs matching `doomed`; an active one hands over to the first survivor on its right, else on its left. */
  function closeWhere(doomed: (t: TabRecord) => boolean) {
    const tabs = state.tabs;
    const removed = tabs.filter(doomed);
    if (!removed.length) return;
    const activeIndex = tabs.findIndex((t) => t.id === state.activeTabId);
    let next = state.activeTabId;
    if (activeIndex >= 0 && doomed(tabs[activeIndex])) {
      const right = tabs.slice(activeIndex + 1).find((t) => !doomed(t));
      const left = [...tabs.slice(0, activeIndex)].reverse().find((t) => !doomed(t));
      next = (right ?? left)?.id ?? null;
    }
    removed.forEach(dropCaches);
    setState({ tabs: tabs.filter((t) => !doomed(t)), activeTabId: next });
    persist();
  }

  const isDocument = (t: TabRecord) => t.type === "editor" || t.type === "diff";

  const api = {
    state,
    get tabs(): readonly TabRecord[] {
      return state.tabs;
    },
    get activeTabId(): string | null {
      return state.activeTabId;
    },
    get activeTab(): TabRecord | undefined {
      return state.tabs.find((t) => t.id === state.activeTabId);
    },
    tab(id: string): TabRecord | undefined {
      return state.tabs.find((t) => t.id === id);
    },

    open(fileName: string, filePath: string | null, type: TabType = "editor"): string {
      let existing = filePath
        ? state.tabs.find((t) => t.type === type && t.filePath !== null && samePath(t.filePath, filePath))
        : undefined;
      // Graph, search and settings tabs are single-instance.
      if (!existing && type !== "editor" && type !== "diff") existing = state.tabs.find((t) => t.type === type);
      if (existing) {
        api.activate(existing.id);
        return existing.id;
      }
      const tab: TabRecord = { id: newId(), fileName, filePath, type, isDirty: false };
      setState({ tabs: [...state.tabs, tab], activeTabId: tab.id });
      persist();
      return tab.id;
    },

    openSettings(target?: SettingsTarget): string {
      let tab = state.tabs.find((t) => t.type === "settings");
      if (!tab) {
        tab = { id: newId(), fileName: "Settings", filePath: null, type: "settings", isDirty: false };
        setState("tabs", (tabs) => [...tabs, tab!]);
      }
      const id = tab.id;
      setState("activeTabId", id);
      if (target) api.setSettingsTarget(target);
      else persist();
      return id;
    },

    setSettingsTarget(target?: SettingsTarget) {
      const index = state.tabs.findIndex((t) => t.type === "settings");
      if (index < 0) return;
      setState(
        "tabs",
        index,
        produce((tab) => {
          const next = { ...(tab.state ?? {}) };
          if (target) next.settingsTarget = { ...target };
          else delete next.settingsTarget;
          tab.state = Object.keys(next).length ? next : undefined;
        }),
      );
      persist();
    },

    close(id: string) {
      closeWhere((t) => t.id === id);
    },

    move(from: number, to: number) {
      const n = state.tabs.length;
      if (from < 0 || from >= n) return;
      const target = Math.min(Math.max(to, 0), n - 1);
      if (from === target) return;
      const tabs = [...state.tabs];
      const [tab] = tabs.splice(from, 1);
      tabs.splice(target, 0, tab);
      setState("tabs", tabs);
      persist();
    },

    closeAllDocuments() {
      const doomed = state.tabs.filter(isDocument);
      if (!doomed.length) return;
      doomed.forEach(dropCaches);
      const tabs = state.tabs.filter((t) => !isDocument(t));
      const survives = tabs.some((t) => t.id === state.activeTabId);
      setState({ tabs, activeTabId: survives ? state.activeTabId : (tabs[0]?.id ?? null) });
      persist();
    },

    reset(preserveSettingsTab: boolean, settingsTarget?: SettingsTarget) {
      cachedContent.clear();
      cachedChecksums.clear();
      viewportState.clear();
      options.diffEntries?.clear();
      if (preserveSettingsTab) {
        const tab: TabRecord = { id: newId(), fileName: "Settings", filePath: null, type: "settings", isDirty: false };
        if (settingsTarget) tab.state = { settingsTarget: { ...settingsTarget } };
        setState({ tabs: [tab], activeTabId: tab.id });
      } else {
        setState({ tabs: [], activeTabId: null });
      }
      persist();
    },

    renamePaths(oldPath: string, newPath: string, isDirectory: boolean) {
      let changed = false;
      const tabs = state.tabs.map((t) => {
        const source = sourcePath(t);
        if (source === null) return t;
        const mapped = remapPath(source, oldPath, newPath, isDirectory);
        if (mapped === null) return t;
        changed = true;
        if (t.type === "editor") return { ...t, filePath: mapped, fileName: lastSegment(mapped) };
        const key = DIFF_PREFIX + mapped;
        options.diffEntries?.rename(t.filePath!, key);
        return { ...t, filePath: key, fileName: `Diff: ${lastSegment(mapped)}` };
      });
      if (!changed) return;
      setState("tabs", tabs);
      persist();
    },

    closeForDeletedPath(path: string, isDirectory: boolean) {
      closeWhere((t) => {
        const source = sourcePath(t);
        return source !== null && (samePath(source, path) || (isDirectory && isUnder(source, path)));
      });
    },

    /** Closes the editor and diff tabs whose file is not among the tree's paths. */
    reconcileWithTree(fileTree: readonly TreeEntry[]) {
      const present = new Set<string>();
      const walk = (entries: readonly TreeEntry[]) => {
        for (const e of entries) {
          present.add(e.path.toLowerCase());
          if (e.children) walk(e.children);
        }
      };
      walk(fileTree);
      closeWhere((t) => {
        const source = sourcePath(t);
        return source !== null && !present.has(source.toLowerCase());
      });
    },

    activate(id: string) {
      if (!state.tabs.some((t) => t.id === id)) return;
      setState("activeTabId", id);
      persist();
    },

    next() {
      cycle(1);
    },
    previous() {
      cycle(-1);
    },

    setDirty(id: string, flag: boolean) {
      const index = state.tabs.findIndex((t) => t.id === id);
      if (index >= 0 && state.tabs[index].isDirty !== flag) setState("tabs", index, "isDirty", flag);
    },

    getCachedContent: (id: string) => cachedContent.get(id),
    setCachedContent: (id: string, doc: DocNode) => void cachedContent.set(id, doc),
    getCachedChecksum: (id: string) => cachedChecksums.get(id),
    setCachedChecksum: (id: string, checksum: string) => void cachedChecksums.set(id, checksum),
    getViewportState: (id: string): ViewportState => viewportState.get(id) ?? EMPTY_VIEWPORT,
    setViewportState: (id: string, v: ViewportState) => void viewportState.set(id, { ...v }),
    dropCaches(id: string) {
      const tab = state.tabs.find((t) => t.id === id);
      if (tab) dropCaches(tab);
      else {
        cachedContent.delete(id);
        cachedChecksums.delete(id);
        viewportState.delete(id);
      }
    },

    /** The folder of the active document's file; "" for the root or when there is none. */
    activeFolder(): string {
      const tab = api.activeTab;
      const source = tab ? sourcePath(tab) : null;
      return source ? parentFolder(source) : "";
    },

    markForFocus(tabId: string) {
      focusMark = tabId;
    },
    /** Takes the focus mark when it names this tab. */
    consumeFocus(tabId: string): boolean {
      if (focusMark !== tabId) return false;
      focusMark = null;
      return true;
    },
  };

  function cycle(step: number) {
    const n = state.tabs.length;
    const i = state.tabs.findIndex((t) => t.id === state.activeTabId);
    if (i < 0 || n < 2) return;
    api.activate(state.tabs[(i + step + n) % n].id);
  }

  return api;
}

export interface TreeEntry {
  path: string;
  children?: readonly TreeEntry[];
}

export type TabStore = ReturnType<typeof createTabStore>;

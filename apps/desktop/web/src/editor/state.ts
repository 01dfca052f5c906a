// The editor's process-wide state: the tab store, the open diffs, the pending navigation
// target, and the rule that reloads the active document when its file changes on disk.

import { createSignal } from "solid-js";
import { createDiffStore } from "./diff/store";
import { activeDocument } from "./document/handle";
import { createTabStore } from "./tabs/store";
import type { FileTreeEntry } from "./wikilink/notes";

export const diffStore = createDiffStore();
export const tabStore = createTabStore({ diffEntries: diffStore });

export interface NavigationTarget {
  filePath: string;
  sectionPath: string[];
  sectionOrdinal: number;
}

let navigationTarget: NavigationTarget | null = null;

/** Left by search before it opens a file; the pane of that file consumes it after loading. */
export function setNavigationTarget(target: NavigationTarget | null): void {
  navigationTarget = target;
}

export function takeNavigationTarget(filePath: string): NavigationTarget | null {
  if (!navigationTarget || navigationTarget.filePath.toLowerCase() !== filePath.toLowerCase()) return null;
  const t = navigationTarget;
  navigationTarget = null;
  return t;
}

export interface FileChangeEvent {
  kind: "create" | "modify" | "delete" | "rename";
  path: string;
  is_dir: boolean;
  old_path?: string;
}

/**
 * Watcher rule, called for every "vault:file-changed" event: a clean active editor tab whose
 * registered handle matches the event's path reloads from disk. Dirty tabs keep their edits.
 */
export function onVaultFileChanged(event: FileChangeEvent, tabs = tabStore): void {
  if (event.is_dir || !["create", "modify", "rename"].includes(event.kind)) return;
  const tab = tabs.activeTab;
  if (!tab || tab.type !== "editor" || !tab.filePath || tab.isDirty) return;
  const handle = activeDocument(event.path);
  if (!handle || handle.tabId !== tab.id) return;
  void handle.reloadFromDisk();
}


const [fileTree, setFileTreeSignal] = createSignal<readonly FileTreeEntry[]>([]);

/** The explorer's sorted tree, handed over after every refresh (also reconciles the tabs). */
export function setFileTree(tree: readonly FileTreeEntry[]): void {
  setFileTreeSignal(tree);
  tabStore.reconcileWithTree(tree);
}

export const currentFileTree = fileTree;

/** Whether a path is a file of the current tree (case-insensitive). */
export function treeHasPath(path: string): boolean {
  const want = path.toLowerCase();
  const walk = (entries: readonly FileTreeEntry[]): boolean =>
    entries.some((e) => e.path.toLowerCase() === want || (e.children ? walk(e.children) : false));
  return walk(fileTree());
}

// The window's stores that plug-ins reach through their context (vault, editor, tabs, layout),
// bound here by the code that owns them. Using one before it is bound throws.

import { type Component, createSignal } from "solid-js";

export interface VaultAccess {
  rootPath(): string | null;
  readFile(path: string): Promise<string>;
  writeFile(path: string, content: string): Promise<void>;
  readFileWithChecksum(path: string): Promise<unknown>;
  writeFileWithChecksum(path: string, content: string, checksum: string | null): Promise<unknown>;
  listFiles(path: string): Promise<unknown>;
  exists(path: string): Promise<boolean>;
  /** The open operation of the vault store: opens, records, loads the tree, emits "vault:opened". */
  open(path: string): Promise<void>;
  close(): Promise<void>;
  /** The configured-vault status: none for no path, cleared for a path. */
  setConfigured(path: string | null): void;
  /** Creates a new untitled note where the settings say and opens it. */
  createUntitledNote(): Promise<void>;
}

export interface EditorAccess {
  instance(): unknown;
  activeFilePath(): string | null;
  hasSelection(): boolean;
  getTextContent(): string;
  getSelectedText(): string | null;
}

export interface TabRef {
  id: string;
}

export interface TabsAccess {
  activeTab(): TabRef | null;
  allTabs(): readonly TabRef[];
  open(fileName: string, filePath: string | null, type: string): void;
  close(tabId: string): void;
  activate(tabId: string): void;
  /** Activates the settings tab, opening it when absent. */
  openSettings(): void;
}

export interface LayoutAccess {
  leftPanelOpen(): boolean;
  rightPanelOpen(): boolean;
  bottomPanelOpen(): boolean;
  toggleLeft(): void;
  toggleRight(): void;
  toggleBottom(): void;
  /** Makes `id` the active right-panel view and opens the right panel. */
  showRightView(id: string): void;
  registerWindowListeners(): Promise<void>;
  removeWindowListeners(): void;
}

/** The views the window shell draws inside the application root. */
export interface ShellViews {
  /** Panels, centre and tab strip below the title bar. */
  Body: Component;
  UpdateIndicator: Component;
}

export interface UpdaterAccess {
  /** The update indicator's check at start; it shows its own failures. */
  check(): Promise<void>;
}

export interface ShellBindings {
  vault: VaultAccess;
  editor: EditorAccess;
  tabs: TabsAccess;
  layout: LayoutAccess;
  updater: UpdaterAccess;
  views: Partial<ShellViews>;
}

const bound: Partial<ShellBindings> = {};
const [views, setViews] = createSignal<Partial<ShellViews>>({});

const [version, setVersion] = createSignal(0);

/** Decides a tab's close (writes its edits or asks); `close` removes the tab. */
export type TabCloseGuard = (tabId: string, close: (tabId: string) => void) => void;
let closeGuard: TabCloseGuard | null = null;
let rawTabs: TabsAccess | null = null;

/** Every close of a tab through the shell (the close-tab command, plug-ins) passes `guard`. */
export function guardTabClose(guard: TabCloseGuard): void {
  closeGuard = guard;
  if (rawTabs) bound.tabs = guardedTabs(rawTabs);
}

function guardedTabs(tabs: TabsAccess): TabsAccess {
  const guard = closeGuard;
  if (!guard) return tabs;
  return { ...tabs, close: (id) => guard(id, (tabId) => tabs.close(tabId)) };
}

export function bindShell(parts: Partial<ShellBindings>): void {
  if (parts.tabs) {
    rawTabs = parts.tabs;
    parts = { ...parts, tabs: guardedTabs(parts.tabs) };
  }
  Object.assign(bound, parts);
  if (parts.views) setViews((v) => ({ ...v, ...parts.views }));
  setVersion((n) => n + 1);
}

/** The shell's views bound so far (reactive). */
export const shellViews = views;

export function shellPart<K extends keyof ShellBindings>(name: K): ShellBindings[K] {
  const part = bound[name];
  if (!part) throw new Error(`The ${name} store is not available`);
  return part;
}

/** The part when bound, else undefined (reactive to later bindings). */
export function maybeShellPart<K extends keyof ShellBindings>(name: K): ShellBindings[K] | undefined {
  version();
  return bound[name];
}

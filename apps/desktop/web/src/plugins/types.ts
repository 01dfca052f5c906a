// Records a built-in plug-in declares and the context it receives at activation.

import type { Component } from "solid-js";
import type { CommandContribution } from "../commands/registry";
import type { FontPack, ThemePack } from "../theme/registry";
import type { SlotName } from "./slots";

export type Disposer = () => void;

export interface ViewContribution {
  id: string;
  label: string;
  icon?: string;
  location: { slot: SlotName };
  order?: number;
  isActive?: () => boolean;
  tabType?: string;
  component: Component<any>;
}

export interface StatusItem {
  id: string;
  component: Component<any>;
  order?: number;
  isActive?: () => boolean;
  align?: "left" | "right";
}

export interface NodeViewSpec {
  component: Component<any>;
  as?: string;
  contentAs?: string;
  stopEvent?: (event: Event) => boolean;
  ignoreMutation?: (mutation: unknown) => boolean;
}

export interface EditorContribution {
  /** Builds the plug-in's editor extension. */
  extension?: () => unknown;
  nodeViews?: Record<string, NodeViewSpec>;
  /** The plug-in's Markdown handlers, combined into the Markdown bridge after start-up. */
  markdown?: unknown;
}

export interface SettingsDescriptorInfo {
  version?: number;
  defaults?: Record<string, unknown>;
  schema?: unknown;
  meta?: unknown;
}

export interface PluginManifest {
  id: string;
  name: string;
  version: string;
  description?: string;
  author?: string;
  canDisable?: boolean;
  dependencies?: string[];
  commands?: CommandContribution[];
  views?: ViewContribution[];
  statusBar?: StatusItem[];
  themes?: ThemePack[];
  fonts?: FontPack;
  editor?: EditorContribution;
  settings?: SettingsDescriptorInfo;
  activate?: (ctx: PluginContext) => void | Disposer | Promise<void | Disposer>;
  reset?: () => void | Promise<void>;
}

export interface PluginInfo {
  id: string;
  name: string;
  version: string;
  description?: string;
  author?: string;
  canDisable: boolean;
  hasViews: boolean;
  hasEditor: boolean;
  hasCommands: boolean;
  hasSettings: boolean;
  hasThemes: boolean;
}

export interface PluginFs {
  readFile(path: string): Promise<string>;
  writeFile(path: string, content: string): Promise<void>;
  readBinary(path: string): Promise<number[]>;
  writeBinary(path: string, bytes: Uint8Array | number[]): Promise<void>;
  exists(path: string): Promise<boolean>;
  mkdir(path: string): Promise<void>;
  readDir(path: string): Promise<string[]>;
  remove(path: string): Promise<void>;
}

export interface PluginContext {
  readonly pluginId: string;
  /** Calls a native command as this plug-in. */
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  readonly paths: { appRoot: string; pluginData: string; pluginSettings: string };
  readonly fs: PluginFs;
  readonly vault: {
    readonly rootPath: string | null;
    readFile(path: string): Promise<string>;
    writeFile(path: string, content: string): Promise<void>;
    readFileWithChecksum(path: string): Promise<unknown>;
    writeFileWithChecksum(path: string, content: string, checksum: string | null): Promise<unknown>;
    listFiles(path?: string): Promise<unknown>;
    exists(path: string): Promise<boolean>;
    onFileChanged(handler: (payload: unknown) => void): Disposer;
  };
  readonly editor: {
    readonly instance: unknown;
    readonly activeFilePath: string | null;
    use(extension: unknown): Disposer;
    readonly hasSelection: boolean;
    getTextContent(): string;
    getSelectedText(): string | null;
  };
  readonly tabs: {
    readonly activeTab: unknown;
    readonly allTabs: readonly unknown[];
    open(fileName: string, filePath?: string | null, type?: string): void;
    close(tabId: string): void;
  };
  readonly layout: {
    readonly leftPanelOpen: boolean;
    readonly rightPanelOpen: boolean;
    readonly bottomPanelOpen: boolean;
    toggleLeft(): void;
    toggleRight(): void;
    toggleBottom(): void;
  };
  readonly commands: {
    register(command: CommandContribution): Disposer;
    execute(id: string): boolean;
  };
  readonly events: {
    emit(name: string, payload?: unknown): void;
    on(name: string, handler: (payload: unknown) => void): Disposer;
  };
  readonly services: {
    register(name: string, service: unknown): Disposer;
    get<T = unknown>(key: string): T | undefined;
  };
  readonly context: {
    set(key: string, value: unknown): void;
    get<T = unknown>(key: string): T | undefined;
  };
  track(disposer: Disposer): void;
}

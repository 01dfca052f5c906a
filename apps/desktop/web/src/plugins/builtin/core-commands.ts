// The application commands: panels, tabs, theme, settings and editor zoom.

import type { CommandContribution } from "../../commands/registry";
import { settings } from "../../settings/store";
import { systemDark, toggledTheme } from "../../theme/theme";
import { EDITOR_TEXT_FOCUS, contextKeys } from "../context-keys";
import { shellPart } from "../shell";
import type { PluginContext, PluginManifest } from "../types";
import type { ProxyToolRecord, ProxyToolRegistry } from "./tool-registry";

const FONT_MIN = 12;
const FONT_MAX = 32;
const FONT_DEFAULT = 16;

const layout = () => shellPart("layout");
const tabs = () => shellPart("tabs");
const moreThanOneTab = () => tabs().allTabs().length > 1;

function step(offset: 1 | -1) {
  const all = tabs().allTabs();
  const at = all.findIndex((t) => t.id === tabs().activeTab()?.id);
  const next = all[(at + offset + all.length) % all.length];
  if (next) tabs().activate(next.id);
}

function zoom(size: number) {
  void settings.setEditor("fontSize", Math.min(FONT_MAX, Math.max(FONT_MIN, size)));
}

export const appCommands: CommandContribution[] = [
  {
    id: "panel.toggleLeft",
    label: "Toggle Left Panel",
    category: "Panel",
    defaultKeys: ["$mod+KeyB"],
    global: true,
    when: () => contextKeys.get(EDITOR_TEXT_FOCUS) !== true,
    execute: () => layout().toggleLeft(),
  },
  {
    id: "panel.toggleRight",
    label: "Toggle Right Panel",
    category: "Panel",
    defaultKeys: ["$mod+Shift+KeyB"],
    global: true,
    execute: () => layout().toggleRight(),
  },
  {
    id: "panel.toggleBottom",
    label: "Toggle Bottom Panel",
    category: "Panel",
    defaultKeys: ["$mod+KeyJ"],
    global: true,
    execute: () => layout().toggleBottom(),
  },
  {
    id: "tab.new",
    label: "New Tab",
    category: "Tab",
    defaultKeys: ["$mod+KeyN"],
    global: true,
    execute: () =>
      void shellPart("vault")
        .createUntitledNote()
        .catch((err) => console.error("[VaultBrowser]", err)),
  },
  {
    id: "tab.close",
    label: "Close Tab",
    category: "Tab",
    defaultKeys: ["$mod+KeyW"],
    global: true,
    execute: () => {
      const active = tabs().activeTab();
      if (active) tabs().close(active.id);
    },
  },
  {
    id: "tab.next",
    label: "Next Tab",
    category: "Tab",
    defaultKeys: ["Control+Tab"],
    global: true,
    when: moreThanOneTab,
    execute: () => step(1),
  },
  {
    id: "tab.prev",
    label: "Previous Tab",
    category: "Tab",
    defaultKeys: ["Control+Shift+Tab"],
    global: true,
    when: moreThanOneTab,
    execute: () => step(-1),
  },
  {
    id: "app.toggleTheme",
    label: "Toggle Theme",
    category: "App",
    defaultKeys: ["$mod+Shift+KeyT"],
    global: true,
    execute: () => void settings.setAppearance("theme", toggledTheme(settings.state.appearance.theme, systemDark())),
  },
  {
    id: "app.openSettings",
    label: "Open Settings",
    category: "App",
    defaultKeys: ["$mod+Comma"],
    global: true,
    execute: () => tabs().openSettings(),
  },
  {
    id: "editor.zoomIn",
    label: "Zoom In",
    category: "Editor",
    defaultKeys: ["$mod+Equal"],
    global: true,
    execute: () => zoom(settings.state.editor.fontSize + 1),
  },
  {
    id: "editor.zoomOut",
    label: "Zoom Out",
    category: "Editor",
    defaultKeys: ["$mod+Minus"],
    global: true,
    execute: () => zoom(settings.state.editor.fontSize - 1),
  },
  {
    id: "editor.zoomReset",
    label: "Reset Zoom",
    category: "Editor",
    defaultKeys: ["$mod+Digit0"],
    global: true,
    execute: () => zoom(FONT_DEFAULT),
  },
];

export const coreCommands: PluginManifest = {
  id: "core-commands",
  name: "Commands",
  version: "0.1.0",
  description: "Built-in app commands: panels, tabs, theme, search, settings",
  canDisable: false,
  dependencies: ["core-tool-registry"],
  commands: appCommands,
  activate(ctx) {
    const registry = ctx.services.get<ProxyToolRegistry>("core-tool-registry.proxyTools");
    if (registry) ctx.track(registry.register(openFileTool(ctx)));
  },
};

/** The vault-relative path the assistant named, or "" when it named none. */
export function normalizeToolPath(raw: unknown): string {
  const text = typeof raw === "string" ? raw.trim() : "";
  if (text === "." || text === "./") return "";
  return text.replace(/^\.\//, "").replace(/^\/+/, "").replace(/\/+$/, "");
}

export function openFileTool(ctx: Pick<PluginContext, "vault" | "tabs">): ProxyToolRecord {
  return {
    name: "open_file",
    toolId: "core-commands.open_file",
    description: "Open a vault file in an editor tab. This is a navigation action, not a mutation.",
    parameters: {
      type: "object",
      properties: { path: { type: "string", description: "Vault-relative file path to open" } },
      required: ["path"],
    },
    category: "navigation",
    async handler(args) {
      const path = normalizeToolPath(args.path);
      if (!path) throw new Error("path is required");
      if (!(await ctx.vault.exists(path))) throw new Error(`File does not exist: ${path}`);
      ctx.tabs.open(path.split("/").pop() ?? path, path, "editor");
      return JSON.stringify({ ok: true, path }, null, 2);
    },
  };
}

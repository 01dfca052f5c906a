// The application's plug-in host, wired to the application's registries.

import { createSignal } from "solid-js";
import { commandRegistry } from "../commands";
import { fontRegistry, themeRegistry } from "../theme/registry";
import { editorHost } from "./editor-host";
import { createPluginRegistry } from "./registry";
import { viewSlots } from "./slots";

export const pluginRegistry = createPluginRegistry({
  commands: commandRegistry,
  slots: viewSlots,
  themes: themeRegistry,
  fonts: fontRegistry,
  editor: editorHost,
  buildContext: async (pluginId, track) => (await import("./context")).createPluginContext(pluginId, track),
});

/** False until the start-up loop has finished activating plug-ins. */
export const [pluginsReady, setPluginsReady] = createSignal(false);

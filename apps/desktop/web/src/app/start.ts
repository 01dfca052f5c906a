// The start of the page after the root has mounted: settings, plug-ins, then the window
// listeners, the last vault and the update check, side by side.

import { pluginStorage } from "../plugins/storage";
import { builtinPlugins } from "../plugins/builtin";
import { editorHost } from "../plugins/editor-host";
import { pluginRegistry, setPluginsReady } from "../plugins/host";
import { startPlugins } from "../plugins/registry";
import { shellPart } from "../plugins/shell";
import { settings } from "../settings/store";

async function reopenLastVault(): Promise<void> {
  const path = settings.state.lastOpenedVault;
  const vault = shellPart("vault");
  vault.setConfigured(path);
  if (!path) return;
  try {
    await vault.open(path);
  } catch {
    // The vault store has already shown the failure in the left panel.
  }
}

export async function start(): Promise<void> {
  try {
    await settings.initialize();
  } catch (err) {
    console.error("[Settings] Failed to initialize settings", err);
  }
  try {
    await startPlugins(pluginRegistry, {
      manifests: builtinPlugins,
      disabledPlugins: settings.state.disabledPlugins,
      initAppPaths: () => pluginStorage.initAppPaths(),
      buildMarkdownBridge: () => editorHost.buildMarkdownBridge(),
    });
  } catch (err) {
    console.error("[Bootstrap] Failed to start plugins", err);
    return;
  }
  setPluginsReady(true);

  const task = (tag: string, run: () => Promise<void>) =>
    void Promise.resolve()
      .then(run)
      .catch((err) => console.error(tag, err));
  task("[Window] Failed to register window listeners", () => shellPart("layout").registerWindowListeners());
  task("[VaultBrowser] Failed to reopen the last vault", reopenLastVault);
  task("[Bootstrap] Failed to check for updates", () => shellPart("updater").check());
}

/** Undoes what the start installed on the window when the root goes away. */
export function stop(unbindKeys: () => void): void {
  unbindKeys();
  for (const [tag, run] of [
    ["[VaultBrowser] Failed to close the vault", () => shellPart("vault").close()],
    ["[Window] Failed to remove window listeners", () => shellPart("layout").removeWindowListeners()],
  ] as const) {
    void Promise.resolve()
      .then(run)
      .catch((err) => console.error(tag, err));
  }
}

// The start of the page after the root has mounted: settings, plug-ins, then the window
// listeners, the last vault and the update check, side by side.

import { invoke } from "../platform/bridge";
import { pluginStorage } from "../plugins/storage";
import { builtinPlugins } from "../plugins/builtin";
import { editorHost } from "../plugins/editor-host";
import { pluginRegistry, setPluginsReady } from "../plugins/host";
import { startPlugins } from "../plugins/registry";
import { maybeShellPart, shellPart } from "../plugins/shell";
import { settings } from "../settings/store";

/** The vault the native side already has open (given on its command line), or none. */
async function nativeVault(): Promise<string | null> {
  try {
    const current = await invoke<string | null>("vault_get_current");
    return typeof current === "string" && current ? current : null;
  } catch {
    return null;
  }
}

/** Shows the vault the native side has open, else reopens the last one from the settings. */
async function reopenLastVault(): Promise<void> {
  const path = (await nativeVault()) ?? settings.state.lastOpenedVault;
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
  // No update check while no updater is part of this build.
  const updater = maybeShellPart("updater");
  if (updater) task("[Bootstrap] Failed to check for updates", () => updater.check());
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

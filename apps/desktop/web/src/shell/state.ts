// The shell's process-wide stores, wired to the native side, the tab store and the settings.

import { t } from "../i18n";
import { listen } from "../platform/bridge";
import { revealItemInDir } from "../platform/window";
import { eventBus } from "../plugins/events";
import { settings } from "../settings/store";
import { activeDocument } from "../editor/document/handle";
import { onVaultFileChanged, setFileTree, tabStore } from "../editor/state";
import { createLayoutStore } from "./layout/store";
import { createVaultClient } from "./vault/client";
import { createVaultStore } from "./vault/store";

export const layoutStore = createLayoutStore();
export const vaultClient = createVaultClient();

const dirtyDocuments = () => tabStore.tabs.filter((t) => t.isDirty && t.type === "editor");

/**
 * Before edits could be lost (closing or switching the vault, quitting): writes the mounted
 * document when it has edits, then asks about any edits still unwritten. False keeps them.
 */
export async function flushEdits(ask: (message: string) => boolean = (m) => window.confirm(m)): Promise<boolean> {
  const handle = activeDocument();
  if (handle && dirtyDocuments().some((t) => t.id === handle.tabId)) {
    try {
      await handle.save();
    } catch (err) {
      console.error("[VaultBrowser] Failed to save before closing", err);
    }
  }
  const left = dirtyDocuments();
  if (!left.length) return true;
  return ask(t("vault.unsaved.discard", { names: left.map((tab) => tab.fileName).join(", ") }));
}

/** Closes a tab; unsaved edits are written first when auto-save is off, or the user is asked. */
export async function closeTab(
  id: string,
  ask?: (message: string) => boolean,
  close: (id: string) => void = (tabId) => tabStore.close(tabId),
): Promise<void> {
  const tab = tabStore.tab(id);
  if (!tab) return;
  if (tab.isDirty && !settings.state.general.autoSave) {
    const handle = activeDocument();
    if (handle?.tabId === id) {
      try {
        await handle.save();
      } catch (err) {
        console.error("[VaultBrowser] Failed to save before closing", err);
      }
    }
    if (tabStore.tab(id)?.isDirty) {
      const confirm = ask ?? ((m: string) => window.confirm(m));
      if (!confirm(t("vault.unsaved.close_tab", { name: tab.fileName }))) return;
    }
  }
  close(id);
}

export const vaultStore = createVaultStore({
  client: vaultClient,
  listen: (event, handler) => listen(event, handler),
  tabs: {
    get tabs() {
      return tabStore.tabs;
    },
    open: (name, path, type) => tabStore.open(name, path, type),
    markForFocus: (id) => tabStore.markForFocus(id),
    activeFolder: () => tabStore.activeFolder(),
    closeAllDocuments: () => tabStore.closeAllDocuments(),
    renamePaths: (a, b, d) => tabStore.renamePaths(a, b, d),
    closeForDeletedPath: (p, d) => tabStore.closeForDeletedPath(p, d),
  },
  settings: {
    deletedFiles: () => settings.state.files.deletedFiles,
    newFileLocation: () => settings.state.files.newFileLocation,
    setLastOpenedVault: (p) => settings.setLastOpenedVault(p),
  },
  setTree: (tree) => setFileTree(tree),
  onFileChanged: (event) => onVaultFileChanged(event),
  emit: (name, payload) => eventBus.emit(name, payload),
  reveal: (path) => revealItemInDir(path),
  flushEdits: () => flushEdits(),
});

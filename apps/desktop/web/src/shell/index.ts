// Binds the shell's stores and body into the window and the plug-in contexts.

import "./shell.css";
import { tabStore } from "../editor/state";
import { startDragging, toggleMaximize } from "../platform/window";
import { bindShell, guardTabClose } from "../plugins/shell";
import { Body } from "./Body";
import { installDragRegions } from "./layout/drag-region";
import { watchServer } from "./server-away";
import { activeDocument } from "../editor/document/handle";
import { prepareQuit } from "./quit";
import { closeTab, layoutStore, vaultClient, vaultStore } from "./state";

installDragRegions(document, startDragging, toggleMaximize);
watchServer();

// The close-tab command and plug-ins close tabs through the same guard as the tab's close button.
guardTabClose((id, close) => {
  void closeTab(id, undefined, close).catch((err) => console.error("[VaultBrowser] Failed to close tab", err));
});

bindShell({
  vault: {
    rootPath: () => vaultStore.state.rootPath,
    readFile: (path) => vaultClient.readText(path),
    writeFile: (path, content) => vaultClient.writeText(path, content),
    readFileWithChecksum: (path) => vaultClient.readWithChecksum(path),
    writeFileWithChecksum: (path, content, checksum) => vaultClient.writeWithChecksum(path, content, checksum),
    listFiles: (path) => vaultClient.list(path ?? ""),
    exists: (path) => vaultClient.exists(path),
    open: (path) => vaultStore.open(path),
    close: () => vaultStore.close(),
    setConfigured: (path) => vaultStore.setStatusFromConfigured(path),
    createUntitledNote: () => vaultStore.newNote(),
  },
  layout: {
    leftPanelOpen: () => layoutStore.state.leftPanelOpen,
    rightPanelOpen: () => layoutStore.state.rightPanelOpen,
    bottomPanelOpen: () => layoutStore.state.bottomPanelOpen,
    toggleLeft: () => layoutStore.toggleLeft(),
    toggleRight: () => layoutStore.toggleRight(),
    toggleBottom: () => layoutStore.toggleBottom(),
    showRightView: (id) => layoutStore.showRightView(id),
    registerWindowListeners: () => layoutStore.registerWindowListeners(),
    removeWindowListeners: () => layoutStore.removeWindowListeners(),
  },
  views: { Body },
});

// Closing the window: what was typed is written before the application ends.
window.__TAVO_QUIT__ = () =>
  prepareQuit({
    unsaved: () => tabStore.tabs.filter((t) => t.isDirty && t.type === "editor").map((t) => t.fileName),
    mountedDirty: () => {
      const handle = activeDocument();
      return !!handle && !!tabStore.tab(handle.tabId)?.isDirty;
    },
    saveMounted: () => activeDocument()?.save() ?? Promise.resolve({ status: "skipped" }),
    ask: (message) => window.confirm(message),
  });

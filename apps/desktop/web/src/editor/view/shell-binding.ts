// Binds the editor's tab store and live editor into the shell parts that plug-in contexts use.

import { bindShell } from "../../plugins/shell";
import { tabStore } from "../state";
import type { TabType } from "../tabs/store";
import { currentView } from "./runtime";

export function bindEditorShell(): void {
  bindShell({
    tabs: {
      activeTab: () => tabStore.activeTab ?? null,
      allTabs: () => tabStore.tabs,
      open: (fileName, filePath, type) => void tabStore.open(fileName, filePath, (type || "editor") as TabType),
      close: (id) => tabStore.close(id),
      activate: (id) => tabStore.activate(id),
      openSettings: () => void tabStore.openSettings(),
    },
    editor: {
      instance: () => currentView(),
      activeFilePath: () => {
        const tab = tabStore.activeTab;
        return tab?.type === "editor" ? tab.filePath : null;
      },
      hasSelection: () => !(currentView()?.state.selection.empty ?? true),
      getTextContent: () => {
        const v = currentView();
        return v ? v.state.doc.textBetween(0, v.state.doc.content.size, "\n", "\n") : "";
      },
      getSelectedText: () => {
        const v = currentView();
        if (!v || v.state.selection.empty) return null;
        const { from, to } = v.state.selection;
        return v.state.doc.textBetween(from, to, "\n", "\n");
      },
    },
  });
}

// The vault path of the active editor tab: what decision views, the apply command and the panel follow.

import { tabStore } from "../editor/state";

export function activeDocumentPath(): string | null {
  const tab = tabStore.activeTab;
  return tab?.type === "editor" ? (tab.filePath ?? null) : null;
}

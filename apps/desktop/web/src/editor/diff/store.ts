// Open diffs by tab key ("diff://" + source path), kept in memory for the diff tabs.

import type { MarkdownBridge } from "../markdown/bridge";
import type { DocNode } from "../markdown/types";
import { DIFF_PREFIX, lastSegment } from "../tabs/paths";
import type { TabStore } from "../tabs/store";
import { diffDocuments } from "./diff";

export interface DiffEntry {
  sourceFilePath: string;
  oldMarkdown: string;
  newMarkdown: string;
  diffDoc: DocNode;
}

export function createDiffStore() {
  const entries = new Map<string, DiffEntry>();
  return {
    get: (key: string) => entries.get(key),
    drop: (key: string) => void entries.delete(key),
    rename(oldKey: string, newKey: string) {
      const entry = entries.get(oldKey);
      if (!entry) return;
      entries.delete(oldKey);
      entries.set(newKey, { ...entry, sourceFilePath: newKey.slice(DIFF_PREFIX.length) });
    },
    clear: () => entries.clear(),

    /** Computes the diff of two texts of a file and opens (or activates) its diff tab. */
    openDiff(tabs: TabStore, bridge: MarkdownBridge | null, path: string, oldMarkdown: string, newMarkdown: string) {
      if (!bridge) return null;
      const diffDoc = diffDocuments(bridge.parse(oldMarkdown), bridge.parse(newMarkdown));
      const key = DIFF_PREFIX + path;
      const existing = tabs.tabs.find((t) => t.type === "diff" && t.filePath === key);
      // A new diff replaces what a reopened tab had cached (dropping the caches drops the entry too).
      if (existing) tabs.dropCaches(existing.id);
      entries.set(key, { sourceFilePath: path, oldMarkdown, newMarkdown, diffDoc });
      return tabs.open(`Diff: ${lastSegment(path)}`, key, "diff");
    },
  };
}

export type DiffStore = ReturnType<typeof createDiffStore>;

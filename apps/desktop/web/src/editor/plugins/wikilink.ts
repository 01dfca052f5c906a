// The built-in plug-in "wikilink": the node's Markdown syntax, the typed shortcut and click
// navigation through the search index's wikilink resolution.

import { InputRule, inputRules } from "prosemirror-inputrules";
import type { PluginContext, PluginManifest } from "../../plugins/types";
import { registerLinkClickHandler } from "../core/links";
import { editorSchema } from "../model/schema";
import { lastSegment } from "../tabs/paths";
import { currentFileTree, tabStore, treeHasPath } from "../state";
import { registerPopoverProvider } from "../core/popovers";
import { noteList } from "../wikilink/notes";
import { wikilinkPopoverProvider } from "../wikilink/popover";
import { wikilinkMarkdown } from "../wikilink/markdown";

export interface WikilinkResolver {
  resolveWikilink(sourcePath: string, rawTarget: string): Promise<{ resolvedPath: string | null; resolutionKind: string }>;
}

/** Typing the closing "]]" of "[[target]]" or "[[target|alias]]" makes a wikilink node. */
export const wikilinkInputRule = new InputRule(/\[\[([^\]|]+)(?:\|([^\]]+))?\]\]$/, (state, match, start, end) => {
  const node = editorSchema.nodes.wikilink.create({ target: match[1], alias: match[2] ?? null });
  return state.tr.replaceWith(start, end, node);
});

/** Opens the note a wikilink resolves to when it is in the tree; otherwise does nothing. */
export async function followWikilink(search: WikilinkResolver, target: string): Promise<void> {
  const active = tabStore.activeTab;
  const sourcePath = active?.type === "editor" && active.filePath ? active.filePath : "";
  let answer;
  try {
    answer = await search.resolveWikilink(sourcePath, target);
  } catch (err) {
    console.error("Failed to resolve wikilink:", err);
    return;
  }
  const path = answer?.resolvedPath;
  if (!path || !treeHasPath(path)) return;
  tabStore.open(lastSegment(target).replace(/\.md$/, ""), path, "editor");
}

export const wikilinkPlugin: PluginManifest = {
  id: "wikilink",
  name: "Wikilink",
  version: "0.1.0",
  description: "[[wikilink]] syntax: inline node, input rule, click-to-navigate, markdown round-trip",
  canDisable: false,
  dependencies: ["core-editor", "core-indexer"],
  editor: {
    extension: () => inputRules({ rules: [wikilinkInputRule] }),
    markdown: wikilinkMarkdown,
  },
  activate(ctx: PluginContext) {
    const search = ctx.services.get<WikilinkResolver>("core-indexer.search");
    if (!search) throw new Error("core-indexer.search service not found");
    const activePath = () => {
      const tab = tabStore.activeTab;
      return tab?.type === "editor" ? tab.filePath : null;
    };
    ctx.track(registerPopoverProvider(wikilinkPopoverProvider(() => noteList(currentFileTree()), activePath)));
    ctx.track(
      registerLinkClickHandler({
        selector: "a[data-wikilink]",
        handler: (anchor) => {
          const target = anchor.getAttribute("data-target") ?? "";
          if (!target) return false;
          void followWikilink(search, target);
          return true;
        },
      }),
    );
  },
};

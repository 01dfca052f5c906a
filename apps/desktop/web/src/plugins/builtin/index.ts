// The built-in plug-ins in their fixed registration order: core-tool-registry, core-auth,
// core-sync, core-commands, core-indexer, ai-chat, core-editor, wikilink, knowledge, graph-view,
// search, theme-default, typography. Each manifest joins this list in its place as it is written.

import type { PluginManifest } from "../types";
import { coreAuthPlugin } from "../../auth/plugin";
import { aiChatPlugin } from "../../ai/plugin";
import { coreEditorPlugin } from "../../editor/plugins/core-editor";
import { typographyPlugin } from "../../editor/plugins/typography";
import { wikilinkPlugin } from "../../editor/plugins/wikilink";
import { graphViewPlugin } from "../../graph/graph-plugin";
import { knowledgePlugin } from "../../knowledge/plugin";
import { coreIndexerPlugin } from "../../search/indexer-plugin";
import { searchPlugin } from "../../search/search-plugin";
import { coreSyncPlugin } from "../../sync/plugin";
import { coreCommands } from "./core-commands";
import { themeDefault } from "./theme-default";
import { coreToolRegistry } from "./tool-registry";

export const builtinPlugins: PluginManifest[] = [
  coreToolRegistry,
  coreAuthPlugin,
  coreSyncPlugin,
  coreCommands,
  coreIndexerPlugin,
  aiChatPlugin,
  coreEditorPlugin,
  wikilinkPlugin,
  knowledgePlugin,
  graphViewPlugin,
  searchPlugin,
  themeDefault,
  typographyPlugin,
];

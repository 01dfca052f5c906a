// The built-in plug-in "knowledge": the knowledge command client as a service, decision blocks
// answered in the editor, the apply command, the assistant's knowledge tools and the panel.

import { lazy } from "solid-js";
import { Plugin } from "prosemirror-state";
import { knowledgeMarkdown } from "../editor/markdown/knowledge";
import { componentNodeView, currentView } from "../editor/view/runtime";
import { shellPart } from "../plugins/shell";
import type { Disposer, PluginContext, PluginManifest } from "../plugins/types";
import { activeDocumentPath } from "./active";
import { applyActiveDecisionDocument, isDecisionDocumentPath } from "./apply";
import { applyStore } from "./apply-state";
import { createKnowledgeClient, type KnowledgeClient } from "./client";
import { decisionStopEvent } from "./decision-view";
import { APPLY_COMMAND, DecisionView } from "./DecisionView";
import { knowledgeToolRecords, type ProxyToolRecord } from "./tools";
import { INIT_COMMAND_LABEL } from "./labels";
import type { ProxyToolRegistry } from "../plugins/builtin/tool-registry";

export const PANEL_VIEW = "knowledge.panel";

let client: KnowledgeClient | null = null;

// The decision view travels as a ProseMirror plug-in prop, so every editor has it from its
// construction on (the host's node views reach an open editor only when they change). One
// instance: an unchanged node view keeps the editor from redrawing its decision blocks.
const decisionNodeViews = new Plugin({
  props: { nodeViews: { tavoDecision: componentNodeView({ component: DecisionView, stopEvent: decisionStopEvent }) } },
});

function showPanel() {
  shellPart("layout").showRightView(PANEL_VIEW);
}

export const knowledgePlugin: PluginManifest = {
  id: "knowledge",
  name: "Rozeza Riziz",
  version: "0.1.0",
  description: "Knowledge memory proposal, review, apply, and search",
  canDisable: false,
  dependencies: ["core-tool-registry", "core-editor", "core-indexer"],
  commands: [
    { id: "knowledge.openPanel", label: "Open Rozeza Riziz", category: "Rozeza Riziz", execute: showPanel },
    {
      id: "knowledge.init",
      label: INIT_COMMAND_LABEL,
      category: "Rozeza Riziz",
      execute: () => void client?.init(),
    },
  ],
  views: [
    {
      id: PANEL_VIEW,
      label: "Rozeza Riziz",
      icon: "knowledge",
      location: { slot: "rightPanel" },
      order: 30,
      component: lazy(() => import("./panel/KnowledgePanel")),
    },
  ],
  editor: {
    extension: () => decisionNodeViews,
    markdown: knowledgeMarkdown,
  },
  settings: {
    version: 1,
    defaults: { panelEnabled: true },
    schema: {
      type: "object",
      properties: { panelEnabled: { type: "boolean", default: true } },
      additionalProperties: false,
    },
    meta: { panelEnabled: { label: "Show panel", control: "toggle", order: 10 } },
  },
  activate(ctx: PluginContext) {
    const c = createKnowledgeClient();
    client = c;
    ctx.track(() => {
      if (client === c) client = null;
    });
    ctx.services.register("knowledge", c);
    ctx.commands.register({
      id: APPLY_COMMAND,
      label: "Apply Decision Document",
      category: "Rozeza Riziz",
      when: () => isDecisionDocumentPath(activeDocumentPath()),
      execute: () =>
        void applyActiveDecisionDocument({
          client: c,
          store: applyStore,
          activePath: activeDocumentPath,
          hasEditor: () => currentView() !== null,
        }),
    });
    const tools = ctx.services.get<ProxyToolRegistry>("core-tool-registry.proxyTools");
    if (tools) for (const record of knowledgeToolRecords(c)) ctx.track(tools.register(record));
  },
  reset() {
    applyStore.clear();
  },
};

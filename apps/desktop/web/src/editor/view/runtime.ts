// The one live editor: its view, the Markdown bridge built after start-up, and the plug-in
// extensions (ProseMirror plug-ins and node views) added to it and to every later editor.

import { createComponent, createSignal } from "solid-js";
import { render } from "solid-js/web";
import type { Node as PMNode } from "prosemirror-model";
import type { Plugin } from "prosemirror-state";
import type { EditorView, NodeViewConstructor } from "prosemirror-view";
import { commandRegistry } from "../../commands";
import { editorHost } from "../../plugins/editor-host";
import type { NodeViewSpec } from "../../plugins/types";
import { createBridge, type MarkdownBridge } from "../markdown/bridge";
import { normaliseBlock } from "../model/normalise";
import { coreMarkdown } from "../markdown/core";
import { knowledgeMarkdown } from "../markdown/knowledge";
import type { MarkdownContribution } from "../markdown/types";
import { wikilinkMarkdown } from "../wikilink/markdown";

/** What a plug-in's `editor.extension` builds: ProseMirror plug-ins. */
export type EditorExtension = Plugin | Plugin[] | (() => Plugin | Plugin[]);

interface NodeViewExtension {
  nodeViews: Record<string, NodeViewConstructor>;
}

const [view, setView] = createSignal<EditorView | null>(null);
const [bridge, setBridge] = createSignal<MarkdownBridge | null>(null);

export const currentView = view;
export const markdownBridge = bridge;
export const setCurrentView = setView;

function isNodeViewExtension(x: unknown): x is NodeViewExtension {
  return !!x && typeof x === "object" && "nodeViews" in x;
}

/** The plug-ins and node views of every registered extension (reactive). */
export function extensionParts(): { plugins: Plugin[]; nodeViews: Record<string, NodeViewConstructor> } {
  const plugins: Plugin[] = [];
  const nodeViews: Record<string, NodeViewConstructor> = {};
  for (const { id, extension } of editorHost.extensions()) {
    if (isNodeViewExtension(extension)) {
      Object.assign(nodeViews, extension.nodeViews);
      continue;
    }
    try {
      const built = typeof extension === "function" ? (extension as () => Plugin | Plugin[])() : extension;
      plugins.push(...(Array.isArray(built) ? built : [built as Plugin]));
    } catch (err) {
      console.error(`[Editor] Extension "${id}" failed to build:`, err);
    }
  }
  return { plugins, nodeViews };
}

/** A node view that renders a plug-in's component; the component gets the node and a way to change its attributes. */
export function componentNodeView(spec: NodeViewSpec): NodeViewConstructor {
  return (node, pmView, getPos) => {
    const dom = document.createElement(spec.as ?? "div");
    const contentDOM = spec.contentAs ? document.createElement(spec.contentAs) : undefined;
    const [current, setCurrent] = createSignal<PMNode>(node);
    const updateAttrs = (attrs: Record<string, unknown>) => {
      const pos = getPos();
      if (pos === undefined) return;
      pmView.dispatch(pmView.state.tr.setNodeMarkup(pos, undefined, { ...current().attrs, ...attrs }));
    };
    const dispose = render(
      () => createComponent(spec.component, { get node() { return current(); }, view: pmView, getPos, updateAttrs, contentDOM }),
      dom,
    );
    if (contentDOM) dom.appendChild(contentDOM);
    return {
      dom,
      contentDOM,
      update(next) {
        if (next.type !== node.type) return false;
        setCurrent(next);
        return true;
      },
      destroy: dispose,
      stopEvent: spec.stopEvent ? (e) => spec.stopEvent!(e) : undefined,
      ignoreMutation: spec.ignoreMutation ? (m) => spec.ignoreMutation!(m) : () => !contentDOM,
    };
  };
}

const BUILT_IN: [string, MarkdownContribution][] = [
  ["core-editor", coreMarkdown],
  ["wikilink", wikilinkMarkdown],
  ["knowledge", knowledgeMarkdown],
];

/**
 * The registered contributions, with the built-in ones added in their place when their
 * plug-in did not register them (it failed to activate): a note saved without the wikilink
 * or front matter syntax would have them escaped.
 */
export function bridgeContributions(handlers: { pluginId: string; handlers: unknown }[]): MarkdownContribution[] {
  const registered = new Map(handlers.map((h) => [h.pluginId, h.handlers as MarkdownContribution]));
  const out: MarkdownContribution[] = BUILT_IN.map(([id, c]) => registered.get(id) ?? c);
  for (const [id, c] of registered) if (!BUILT_IN.some(([b]) => b === id)) out.push(c);
  return out;
}

let installed = false;

/** Connects the editor to the plug-in host and the command registry (once). */
export function installEditorRuntime(): void {
  if (installed) return;
  installed = true;
  editorHost.setMarkdownBridgeBuilder((handlers) => setBridge(createBridge(bridgeContributions(handlers), { normalise: normaliseBlock })));
  editorHost.setNodeViewBuilder((_pluginId, specs) => {
    const nodeViews: Record<string, NodeViewConstructor> = {};
    for (const [name, spec] of Object.entries(specs)) nodeViews[name] = componentNodeView(spec);
    return { nodeViews } satisfies NodeViewExtension;
  });
  commandRegistry.setEditorProvider(() => view());
}

export function resetBridgeForTests(b: MarkdownBridge | null): void {
  setBridge(b);
}

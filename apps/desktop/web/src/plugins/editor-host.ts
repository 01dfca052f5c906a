// Editor contributions of plug-ins: extensions by id, node views built by the editor once their
// modules have loaded, and the Markdown handlers the editor combines into its Markdown bridge.

import { createSignal } from "solid-js";
import type { NodeViewSpec } from "./types";

export type NodeViewBuilder = (pluginId: string, specs: Record<string, NodeViewSpec>) => unknown | Promise<unknown>;
export type MarkdownBridgeBuilder = (handlers: { pluginId: string; handlers: unknown }[]) => void;

export function createEditorHost() {
  const extensions = new Map<string, unknown>();
  const markdown = new Map<string, unknown>();
  const waiting = new Map<string, Record<string, NodeViewSpec>>();
  const [version, setVersion] = createSignal(0);
  let nodeViewBuilder: NodeViewBuilder | null = null;
  let bridgeBuilder: MarkdownBridgeBuilder | null = null;

  const bump = () => setVersion((v) => v + 1);

  function buildNodeViews(pluginId: string, specs: Record<string, NodeViewSpec>) {
    const builder = nodeViewBuilder!;
    Promise.resolve()
      .then(() => builder(pluginId, specs))
      .then(
        (ext) => {
          if (waiting.get(pluginId) !== specs) return; // removed meanwhile
          waiting.delete(pluginId);
          extensions.set(`${pluginId}:nodeViews`, ext);
          bump();
        },
        (err) => console.error(`[PluginRegistry] Plugin "${pluginId}" node view extension build failed:`, err),
      );
  }

  const api = {
    /** Adds or replaces the extension under an id; the remover deletes it while it is still that one. */
    use(id: string, extension: unknown): () => void {
      extensions.set(id, extension);
      bump();
      return () => {
        if (extensions.get(id) !== extension) return;
        extensions.delete(id);
        bump();
      };
    },
    registerNodeViews(pluginId: string, specs: Record<string, NodeViewSpec>): () => void {
      waiting.set(pluginId, specs);
      if (nodeViewBuilder) buildNodeViews(pluginId, specs);
      return () => {
        if (waiting.get(pluginId) === specs) waiting.delete(pluginId);
        if (extensions.delete(`${pluginId}:nodeViews`)) bump();
      };
    },
    registerMarkdown(pluginId: string, handlers: unknown): () => void {
      markdown.set(pluginId, handlers);
      return () => {
        if (markdown.get(pluginId) === handlers) markdown.delete(pluginId);
      };
    },
    /** Every extension in registration order (reactive). */
    extensions(): { id: string; extension: unknown }[] {
      version();
      return [...extensions].map(([id, extension]) => ({ id, extension }));
    },
    markdownHandlers: () => [...markdown].map(([pluginId, handlers]) => ({ pluginId, handlers })),
    /** Set by the editor: builds node views registered before and after. */
    setNodeViewBuilder(builder: NodeViewBuilder): void {
      nodeViewBuilder = builder;
      for (const [pluginId, specs] of waiting) buildNodeViews(pluginId, specs);
    },
    setMarkdownBridgeBuilder(builder: MarkdownBridgeBuilder): void {
      bridgeBuilder = builder;
    },
    /** Combines every registered Markdown handler; a no-op until the editor provides the builder. */
    buildMarkdownBridge(): void {
      bridgeBuilder?.(api.markdownHandlers());
    },
  };
  return api;
}

export const editorHost = createEditorHost();

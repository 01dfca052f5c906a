// The registry of tools the page offers to the assistant. Contributing plug-ins register their
// tools here; the chat plug-in mirrors the registry to the native side.

import type { PluginManifest } from "../types";

export interface ProxyToolRecord {
  /** Unique key here and in the native registry; the name the model calls. */
  name: string;
  /** The owning plug-in's id, ".", and the name. */
  toolId: string;
  description: string;
  parameters: unknown;
  category: string;
  /** false keeps the tool away from the assistant; absent counts as true. */
  aiEnabled?: boolean;
  handler: (args: Record<string, unknown>) => Promise<string>;
}

export interface ProxyToolListing {
  name: string;
  toolId: string;
  description: string;
  parameters: unknown;
  category: string;
  aiEnabled: boolean | undefined;
}

export type ProxyToolHandler = ProxyToolRecord["handler"];

export interface ProxyToolRegistry {
  register(record: ProxyToolRecord): () => void;
  list(): ProxyToolListing[];
  getHandler(name: string): ProxyToolHandler | undefined;
  subscribe(listener: () => void): () => void;
}

export function createProxyToolRegistry(): ProxyToolRegistry {
  // A Map keeps first-registration order; replacing a value keeps its place.
  const records = new Map<string, ProxyToolRecord>();
  const listeners = new Set<() => void>();
  const notify = () => {
    for (const listener of [...listeners]) listener();
  };
  return {
    register(record) {
      if (records.has(record.name)) {
        console.warn(`[core-tool-registry] overwriting existing tool "${record.name}"`);
      }
      records.set(record.name, record);
      notify();
      return () => {
        if (records.get(record.name) !== record) return;
        records.delete(record.name);
        notify();
      };
    },
    list() {
      return [...records.values()].map((r) => ({
        name: r.name,
        toolId: r.toolId,
        description: r.description,
        parameters: r.parameters,
        category: r.category,
        aiEnabled: r.aiEnabled,
      }));
    },
    getHandler(name) {
      return records.get(name)?.handler;
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

export const coreToolRegistry: PluginManifest = {
  id: "core-tool-registry",
  name: "Tool Registry",
  version: "0.1.0",
  description: "Shared registry for AI-exposed proxy tools owned by other plugins",
  canDisable: false,
  dependencies: [],
  activate(ctx) {
    ctx.services.register("proxyTools", createProxyToolRegistry());
  },
};

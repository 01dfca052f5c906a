// The graph tools lent to the AI assistant; each reads the store at the moment of the call.

import type { GraphLinkDto, GraphNodeDto, SearchService } from "../search/types";
import { lastSegment, stripMarkdownExt } from "./model";
import type { ProxyToolRecord } from "../plugins/builtin/tool-registry";

export interface ToolGraph {
  nodes: readonly GraphNodeDto[];
  links: readonly GraphLinkDto[];
  adjacencyMap: Record<string, string[]>;
}

export type { ProxyToolRecord };

/** The integer part of a finite count of at least 0, else the default. */
export function countArg(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? Math.trunc(value) : fallback;
}

const json = (v: unknown) => JSON.stringify(v, null, 2);
const compare = (a: string, b: string) => a.localeCompare(b);

function requirePath(args: Record<string, unknown>): string {
  const path = args.path;
  if (typeof path !== "string" || path === "") throw new Error("path is required");
  return path;
}

export function createGraphTools(graph: () => ToolGraph, search: Pick<SearchService, "getStatus" | "querySimple">): ProxyToolRecord[] {
  const tool = (name: string, description: string, parameters: Record<string, unknown>, handler: ProxyToolRecord["handler"]) => ({
    name,
    toolId: `graph-view.${name}`,
    description,
    parameters,
    category: "graph",
    handler,
  });
  return [
    tool(
      "find_related_notes",
      "Find notes directly linked to a given note path using the graph index",
      { type: "object", properties: { path: { type: "string", description: "Vault-relative note path" } }, required: ["path"] },
      async (args) => {
        const path = requirePath(args);
        const g = graph();
        const names = new Map(g.nodes.map((n) => [n.id, n.name]));
        const related = (g.adjacencyMap[path] ?? []).map((p) => ({ path: p, name: names.get(p) ?? p }));
        return json({ path, related });
      },
    ),
    tool(
      "find_orphan_notes",
      "Find notes with no or very few connections. Useful for graph cleanup.",
      {
        type: "object",
        properties: { limit: { type: "number", description: "Maximum number of unlinked notes to return. Default: 20." } },
      },
      async (args) => {
        const g = graph();
        const notes = g.nodes
          .map((n) => ({ path: n.id, name: n.name, degree: g.adjacencyMap[n.id]?.length ?? 0 }))
          .filter((n) => n.degree === 0)
          .sort((a, b) => compare(a.path, b.path))
          .slice(0, countArg(args.limit, 20));
        return json({ notes });
      },
    ),
    tool(
      "get_vault_stats",
      "Get vault health statistics: note count, link count, unlinked note count.",
      { type: "object", properties: {} },
      async () => {
        const g = graph();
        const indexerStatus = await search.getStatus();
        return json({
          totalNotes: g.nodes.length,
          totalLinks: g.links.length,
          orphanNotes: g.nodes.filter((n) => (g.adjacencyMap[n.id]?.length ?? 0) === 0).length,
          indexerStatus,
        });
      },
    ),
    tool(
      "suggest_links",
      "Suggest wiki-link targets for a document based on content similarity and graph proximity.",
      {
        type: "object",
        properties: {
          path: { type: "string", description: "Vault-relative file path to analyze for link suggestions." },
          max_results: { type: "number", description: "Maximum suggestions to return. Default: 10." },
        },
        required: ["path"],
      },
      async (args) => {
        const path = requirePath(args);
        const g = graph();
        const self = g.nodes.find((n) => n.filePath === path || n.id === path);
        const text = self?.name ?? stripMarkdownExt(lastSegment(path));
        const result = await search.querySimple(text, { maxResults: 20 });
        const linked = new Set(g.adjacencyMap[path] ?? []);
        const taken = new Set<string>();
        const candidates: { path: string; title: string; score: number; reason: string }[] = [];
        for (const hit of result.items ?? []) {
          const id = hit.docId;
          if (!id || id === path || linked.has(id) || taken.has(id)) continue;
          taken.add(id);
          candidates.push({ path: id, title: hit.title || stripMarkdownExt(lastSegment(id)), score: hit.score, reason: "content similarity" });
        }
        candidates.sort((a, b) => b.score - a.score || compare(a.path, b.path));
        return json({ path, candidates: candidates.slice(0, countArg(args.max_results, 10)) });
      },
    ),
  ];
}

/** Sources of the links into a note, in link order, with their display titles. */
export function backlinksOf(graph: Pick<ToolGraph, "nodes" | "links">, path: string): { path: string; title: string }[] {
  const names = new Map(graph.nodes.map((n) => [n.id, n.name]));
  return graph.links
    .filter((l) => l.target === path)
    .map((l) => ({ path: l.source, title: names.get(l.source) ?? stripMarkdownExt(lastSegment(l.source), true) }));
}

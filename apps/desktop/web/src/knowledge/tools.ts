// The eight tools the assistant can call: their schemas, the argument normalisation that builds
// each request (only the keys the command takes; the native side validates the values), and the
// handlers that answer the value as indented JSON or fail with the error as compact JSON.

import type { ProxyToolRecord } from "../plugins/builtin/tool-registry";
import type { KnowledgeClient, Request } from "./client";
import type { KnowledgeResult } from "./types";

type Args = Record<string, unknown>;

const PAGE_TYPES = ["source", "concept", "entity", "synthesis"] as const;
const INCLUDE = ["memory", "wiki"] as const;

function requiredText(args: Args, key: string): string {
  const v = args[key];
  if (typeof v !== "string") throw new Error(`${key} is required`);
  return v;
}

function setLimit(out: Request, args: Args): void {
  const v = args.limit;
  if (v === undefined || v === null) return;
  if (typeof v !== "number" || !Number.isInteger(v)) throw new Error("limit must be an integer");
  out.limit = v;
}

function setNonBlank(out: Request, args: Args, key: string): void {
  const v = args[key];
  if (typeof v === "string" && v.trim() !== "") out[key] = v;
}

function setStrings(out: Request, args: Args, key: string, allowed?: readonly string[]): void {
  const v = args[key];
  if (!Array.isArray(v)) return;
  out[key] = v.filter((x): x is string => typeof x === "string" && (!allowed || allowed.includes(x)));
}

function proposal(args: Args, listKey: string): Request {
  const out: Request = {};
  setNonBlank(out, args, "title");
  setNonBlank(out, args, "context");
  if (Array.isArray(args.source_refs)) out.source_refs = args.source_refs;
  const list = args[listKey];
  if (!Array.isArray(list)) throw new Error(`${listKey} is required`);
  out[listKey] = list;
  if (args.default_selection === "yes" || args.default_selection === "none") out.default_selection = args.default_selection;
  return out;
}

/** Request builders by tool name; each throws the tool's argument message. */
export const toolRequests = {
  memory_search(args: Args): Request {
    const out: Request = { query: requiredText(args, "query") };
    setLimit(out, args);
    setStrings(out, args, "tags");
    setStrings(out, args, "kinds");
    return out;
  },
  memory_context(args: Args): Request {
    const out: Request = { query: requiredText(args, "query") };
    setNonBlank(out, args, "active_path");
    setLimit(out, args);
    return out;
  },
  wiki_search(args: Args): Request {
    const out: Request = { query: requiredText(args, "query") };
    setLimit(out, args);
    setStrings(out, args, "tags");
    setStrings(out, args, "page_types", PAGE_TYPES);
    return out;
  },
  wiki_read: (args: Args): Request => ({ path: requiredText(args, "path") }),
  knowledge_context(args: Args): Request {
    const out: Request = { query: requiredText(args, "query") };
    setNonBlank(out, args, "active_path");
    setLimit(out, args);
    setStrings(out, args, "include", INCLUDE);
    return out;
  },
  memory_propose: (args: Args) => proposal(args, "proposed_memories"),
  wiki_propose_page: (args: Args) => proposal(args, "proposed_pages"),
  wiki_propose_update: (args: Args) => proposal(args, "proposed_updates"),
};

export type ToolName = keyof typeof toolRequests;

/** The answer text of a tool: the value as JSON indented by two spaces, else a thrown error. */
export function toolAnswer(result: KnowledgeResult<unknown>): string {
  if (result.ok) return JSON.stringify(result.value, null, 2);
  const { code, message, details } = result.error;
  throw new Error(JSON.stringify({ code, message, details }));
}

// Parameter schemas shown to the model.
const str = (description?: string) => (description ? { type: "string", description } : { type: "string" });
const strList = (description?: string) => ({ type: "array", items: { type: "string" }, ...(description ? { description } : {}) });
const enumList = (values: readonly string[], description?: string) => ({
  type: "array",
  items: { type: "string", enum: [...values] },
  ...(description ? { description } : {}),
});
const limit = { type: "integer", description: "Defaults to 10 and is capped at 50." };
const activePath = str("Optional vault-relative active document path hint.");
const decision = {
  type: "object",
  properties: {
    question: str(),
    selected_option_id: { type: "string", enum: ["yes", "no", "other"] },
    other_text: str(),
  },
};
const sourceRef = {
  type: "object",
  properties: {
    path: str("Vault-relative source document path."),
    title: str(),
    section_path: strList("Optional source heading path."),
    range: {
      type: "object",
      properties: { start_line: { type: "integer" }, end_line: { type: "integer" } },
      required: ["start_line", "end_line"],
    },
    checksum: str(),
    captured_at: str("Optional ISO-8601 capture timestamp."),
  },
  required: ["path"],
};
const sourceRefs = { type: "array", items: sourceRef };
const memoryItem = {
  type: "object",
  properties: {
    suggested_id: str("Optional stable memory id suggestion."),
    kind: str("Memory kind, for example decision, preference, or fact."),
    title: str(),
    body: str(),
    tags: strList(),
    source_refs: sourceRefs,
    decision,
  },
  required: ["title", "body"],
};
function wikiPage(updates: boolean) {
  return {
    type: "object",
    properties: {
      path: str(
        "Vault-relative committed wiki page path under Knowledge/wiki ending in .md. Use Knowledge/wiki/sources for source pages, Knowledge/wiki/concepts for concept pages, Knowledge/wiki/entities for entity pages, and Knowledge/wiki/synthesis for synthesis pages.",
      ),
      expected_checksum: str("Required only for wiki_propose_update."),
      page_type: { type: "string", enum: [...PAGE_TYPES] },
      title: str(),
      body: str(),
      tags: strList(),
      source_refs: sourceRefs,
      decision,
    },
    required: updates ? ["path", "expected_checksum", "page_type", "title", "body"] : ["path", "page_type", "title", "body"],
  };
}
const defaultSelection = {
  type: "string",
  enum: ["yes", "none"],
  description: "Defaults to yes. Use none when the user should make every selection.",
};
const object = (properties: Record<string, unknown>, required: string[]) => ({ type: "object", properties, required });
const proposalSchema = (key: string, items: unknown, description: string) =>
  object(
    { title: str(), context: str(), source_refs: sourceRefs, [key]: { type: "array", items, description }, default_selection: defaultSelection },
    [key],
  );

interface ToolSpec {
  name: ToolName;
  description: string;
  parameters: unknown;
  call: (client: KnowledgeClient, request: Request) => Promise<KnowledgeResult<unknown>>;
}

export const KNOWLEDGE_TOOLS: ToolSpec[] = [
  {
    name: "memory_search",
    description: "Search committed Knowledge MemoryItems. This is read-only.",
    parameters: object({ query: str(), limit, tags: strList(), kinds: strList() }, ["query"]),
    call: (c, r) => c.searchMemory(r),
  },
  {
    name: "memory_context",
    description: "Return committed Knowledge memory context for a query. This is read-only.",
    parameters: object({ query: str(), active_path: activePath, limit }, ["query"]),
    call: (c, r) => c.memoryContext(r),
  },
  {
    name: "wiki_search",
    description: "Search committed Knowledge wiki pages. This is read-only and only returns Knowledge/wiki pages.",
    parameters: object(
      {
        query: str(),
        limit,
        tags: strList(),
        page_types: enumList(PAGE_TYPES, "Optional filter for source, concept, entity, or synthesis pages."),
      },
      ["query"],
    ),
    call: (c, r) => c.searchWiki(r),
  },
  {
    name: "wiki_read",
    description: "Read and parse a committed Knowledge wiki page by path. This is read-only.",
    parameters: object({ path: str("Vault-relative path under Knowledge/wiki ending in .md.") }, ["path"]),
    call: (c, r) => c.readWikiPage(r),
  },
  {
    name: "knowledge_context",
    description: "Return read-only Knowledge context by combining committed memory and wiki search hits.",
    parameters: object(
      { query: str(), active_path: activePath, limit, include: enumList(INCLUDE, "Defaults to both memory and wiki.") },
      ["query"],
    ),
    call: (c, r) => c.knowledgeContext(r),
  },
  {
    name: "memory_propose",
    description:
      "Create a Knowledge decision document that proposes memories for explicit user review. This never commits memory.",
    parameters: proposalSchema("proposed_memories", memoryItem, "Memory proposals to place in a user-reviewed decision document."),
    call: (c, r) => c.proposeMemory(r),
  },
  {
    name: "wiki_propose_page",
    description:
      "Create a Knowledge decision document that proposes committed wiki pages for explicit user review. This never writes Knowledge/wiki pages.",
    parameters: proposalSchema("proposed_pages", wikiPage(false), "Wiki pages to place in a user-reviewed decision document."),
    call: (c, r) => c.proposeWikiPage(r),
  },
  {
    name: "wiki_propose_update",
    description:
      "Create a Knowledge decision document that proposes updates to existing committed wiki pages. This never applies the update.",
    parameters: proposalSchema("proposed_updates", wikiPage(true), "Wiki page updates to place in a user-reviewed decision document."),
    call: (c, r) => c.proposeWikiUpdate(r),
  },
];

export type { ProxyToolRecord };

export function knowledgeToolRecords(client: KnowledgeClient): ProxyToolRecord[] {
  return KNOWLEDGE_TOOLS.map((t) => ({
    name: t.name,
    toolId: `knowledge.${t.name}`,
    description: t.description,
    parameters: t.parameters,
    category: "knowledge",
    handler: async (args) => toolAnswer(await t.call(client, toolRequests[t.name](args ?? {}))),
  }));
}

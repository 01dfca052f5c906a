import { describe, expect, test, vi } from "vitest";
import { createKnowledgeClient } from "./client";
import { knowledgeToolRecords, toolRequests } from "./tools";

function recording(answer: (name: string) => unknown = () => ({ ok: true, value: { n: 1 } })) {
  const calls: [string, unknown][] = [];
  const invoke = vi.fn(async (name: string, args: Record<string, unknown>) => {
    calls.push([name, args]);
    const a = answer(name);
    if (a instanceof Error || typeof a === "string") throw a;
    return a;
  });
  return { client: createKnowledgeClient(invoke), calls, invoke };
}

describe("knowledge client", () => {
  test("status and init send no request; every other call sends only {request}", async () => {
    const { client, calls } = recording();
    const req = { query: "q" };
    await client.status();
    await client.init();
    await client.searchMemory(req);
    await client.knowledgeContext(req);
    await client.applyDecisionDocument({ path: "Knowledge/decisions/a.md", expected_checksum: "sha256:x", source: "editor_document_apply" });
    expect(calls).toEqual([
      ["knowledge_status", {}],
      ["knowledge_init", {}],
      ["knowledge_search_memory", { request: req }],
      ["knowledge_context", { request: req }],
      [
        "knowledge_apply_decision_document",
        { request: { path: "Knowledge/decisions/a.md", expected_checksum: "sha256:x", source: "editor_document_apply" } },
      ],
    ]);
  });

  test.each([
    ["a rejected string (bridge argument error)", "invalid args `request` for command `x`: missing field `query`", "invalid args `request` for command `x`: missing field `query`"],
    ["a thrown Error", new Error("no native bridge"), "no native bridge"],
  ])("%s becomes the IO_ERROR envelope", async (_label, thrown, message) => {
    const { client } = recording(() => thrown);
    await expect(client.searchWiki({ query: "q" })).resolves.toEqual({ ok: false, error: { code: "IO_ERROR", message } });
  });

  test("native envelopes pass through, a malformed answer is an IO_ERROR", async () => {
    const refusal = { ok: false, error: { code: "NOT_PENDING", message: "Decision document is not pending" } };
    const { client } = recording((n) => (n === "knowledge_status" ? refusal : null));
    expect(await client.status()).toEqual(refusal);
    expect((await client.init()).ok).toBe(false);
  });
});

describe("tool requests", () => {
  test.each<[keyof typeof toolRequests, Record<string, unknown>, Record<string, unknown>]>([
    ["memory_search", { query: "x", limit: 3, tags: ["a", 1, "b"], kinds: "fact", extra: true }, { query: "x", limit: 3, tags: ["a", "b"] }],
    ["memory_search", { query: "x", limit: null }, { query: "x" }],
    ["memory_context", { query: "x", active_path: "  ", limit: 2 }, { query: "x", limit: 2 }],
    ["memory_context", { query: "x", active_path: "Notes/a.md" }, { query: "x", active_path: "Notes/a.md" }],
    ["wiki_search", { query: "x", page_types: ["concept", "blog", 3] }, { query: "x", page_types: ["concept"] }],
    ["wiki_read", { path: "Knowledge/wiki/a.md", limit: 9 }, { path: "Knowledge/wiki/a.md" }],
    ["knowledge_context", { query: "x", include: ["wiki", "web"] }, { query: "x", include: ["wiki"] }],
    [
      "memory_propose",
      { title: " ", context: "c", source_refs: {}, proposed_memories: [{ title: "t", body: "b", junk: 1 }], default_selection: "all" },
      { context: "c", proposed_memories: [{ title: "t", body: "b", junk: 1 }] },
    ],
    [
      "wiki_propose_update",
      { title: "T", source_refs: [{ path: "a.md" }], proposed_updates: [], default_selection: "none", request_source: "ai_tool" },
      { title: "T", source_refs: [{ path: "a.md" }], proposed_updates: [], default_selection: "none" },
    ],
  ])("%s %j", (tool, args, request) => {
    expect(toolRequests[tool](args)).toEqual(request);
  });

  test.each<[keyof typeof toolRequests, Record<string, unknown>, string]>([
    ["memory_search", { limit: 1 }, "query is required"],
    ["memory_search", { query: "x", limit: 2.5 }, "limit must be an integer"],
    ["knowledge_context", { query: "x", limit: "5" }, "limit must be an integer"],
    ["wiki_read", {}, "path is required"],
    ["memory_propose", { proposed_memories: {} }, "proposed_memories is required"],
    ["wiki_propose_page", {}, "proposed_pages is required"],
    ["wiki_propose_update", {}, "proposed_updates is required"],
  ])("%s %j fails with %s", (tool, args, message) => {
    expect(() => toolRequests[tool](args)).toThrow(message);
  });

  test("handlers answer indented JSON, fail with the compact error, and call nothing on bad arguments", async () => {
    const { client, invoke } = recording((n) =>
      n === "knowledge_read_wiki_page"
        ? { ok: false, error: { code: "VALIDATION_FAILED", message: "bad", details: { at: 1 } } }
        : { ok: true, value: { hits: [] } },
    );
    const tools = Object.fromEntries(knowledgeToolRecords(client).map((t) => [t.name, t]));
    expect(Object.keys(tools)).toHaveLength(8);
    expect(tools.memory_search.toolId).toBe("knowledge.memory_search");
    expect(await tools.memory_search.handler({ query: "x" })).toBe('{\n  "hits": []\n}');
    await expect(tools.wiki_read.handler({ path: "p" })).rejects.toThrow('{"code":"VALIDATION_FAILED","message":"bad","details":{"at":1}}');
    invoke.mockClear();
    await expect(tools.memory_search.handler({ query: "x", limit: 2.5 })).rejects.toThrow("limit must be an integer");
    expect(invoke).not.toHaveBeenCalled();
  });
});

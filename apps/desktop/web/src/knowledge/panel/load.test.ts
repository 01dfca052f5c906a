import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { loadPanel, searchContext, type FileEntry, type PanelVault } from "./load";

// The vault commands over a real directory: Markdown-only recursive listing, strict UTF-8 reads.
function dirVault(root: string): PanelVault {
  const list = (rel: string): FileEntry[] => {
    const abs = path.join(root, rel);
    return fs
      .readdirSync(abs, { withFileTypes: true })
      .filter((d) => d.isDirectory() || d.name.toLowerCase().endsWith(".md"))
      .map((d) => {
        const p = rel ? `${rel}/${d.name}` : d.name;
        return d.isDirectory() ? { name: d.name, path: p, is_directory: true, children: list(p) } : { name: d.name, path: p, is_directory: false };
      });
  };
  return {
    listDir: async (rel) => list(rel),
    readText: async (rel) => new TextDecoder("utf-8", { fatal: true }).decode(fs.readFileSync(path.join(root, rel))),
    exists: async (rel) => fs.existsSync(path.join(root, rel)),
  };
}

let root: string;
const put = (rel: string, content: string | Buffer) => {
  fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
  fs.writeFileSync(path.join(root, rel), content);
};

beforeEach(() => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), "knowledge-panel-"));
});
afterEach(() => fs.rmSync(root, { recursive: true, force: true }));

const status = { ok: true as const, value: { initialized: true, root_exists: true, memory_dir_exists: true, proposals_dir_exists: true, decisions_dir_exists: true, wiki_dir_exists: true, cache_dir_exists: true } };

describe("panel load", () => {
  test("a vault without a Knowledge folder gives empty lists and no warnings", async () => {
    const data = await loadPanel(dirVault(root), { status: async () => status });
    expect(data).toMatchObject({ inbox: [], memory: [], wiki: [], journals: [], warnings: [] });
  });

  test("reads, filters, sorts and caps the lists; finds journals by document id; warns on failed reads", async () => {
    put("Knowledge/decisions/one.md", "---\nid: doc_1\ntitle: One\nstatus: pending\nupdated_at: 2026-01-02\n---\n");
    put("Knowledge/decisions/two.md", "---\nid: doc_2\nstatus: applied\n---\n");
    put("Knowledge/decisions/plain.md", "# no front matter\n");
    put("Knowledge/decisions/sub/deep.md", "---\nstatus: pending\n---\n");
    put(".tavo/knowledge/apply-journal/doc_1.json", '{"doc_id":"doc_1","state":"staged"}');
    for (let i = 0; i < 10; i++) put(`Knowledge/memory/mem_${i}.md`, `---\nid: mem_${i}\ntitle: M${i}\nupdated_at: 2026-01-${10 + i}\n---\n`);
    put("Knowledge/memory/untitled.md", "---\nid: mem_x\n---\n");
    put("Knowledge/memory/latin.md", Buffer.from([0x2d, 0x2d, 0x2d, 0x0a, 0xe9, 0x0a]));
    put("Knowledge/wiki/concepts/tea.md", "---\nid: wiki_tea\ntitle: Tea\npage_type: concept\n---\n");
    const data = await loadPanel(dirVault(root), { status: async () => ({ ok: false, error: { code: "IO_ERROR", message: "No vault is currently open" } }) });
    expect(data.inbox.map((d) => d.title)).toEqual(["One"]);
    expect(data.memory.map((m) => m.id)).toEqual(["mem_9", "mem_8", "mem_7", "mem_6", "mem_5", "mem_4", "mem_3", "mem_2"]);
    expect(data.wiki.map((w) => [w.path, w.pageType])).toEqual([["Knowledge/wiki/concepts/tea.md", "concept"]]);
    expect(data.journals).toMatchObject([{ docId: "doc_1", state: "staged", path: ".tavo/knowledge/apply-journal/doc_1.json" }]);
    expect(data.status).toBeNull();
    expect(data.warnings).toHaveLength(2);
    expect(data.warnings).toContain("IO_ERROR: No vault is currently open");
    expect(data.warnings.find((w) => w.startsWith("Read failed for Knowledge/memory/latin.md: "))).toBeDefined();
  });

  test("a document id that is not a plain name is never turned into a journal path", async () => {
    put("Knowledge/decisions/evil.md", "---\nid: ../../secret\nstatus: pending\n---\n");
    const vault = dirVault(root);
    const exists = vi.spyOn(vault, "exists");
    await loadPanel(vault, undefined);
    expect(exists).not.toHaveBeenCalled();
  });
});

describe("context search", () => {
  test.each([
    ["  tea ", "Notes/a.md", { query: "tea", active_path: "Notes/a.md", limit: 5, include: ["memory", "wiki"] }],
    ["", "Notes/green_tea-notes.md", { query: "green tea notes", active_path: "Notes/green_tea-notes.md", limit: 5, include: ["memory", "wiki"] }],
    ["tea", null, { query: "tea", limit: 5, include: ["memory", "wiki"] }],
  ])("field %j with active %s", async (field, active, request) => {
    const knowledgeContext = vi.fn(async () => ({ ok: false as const, error: { code: "VALIDATION_FAILED", message: "bad" } }));
    expect(await searchContext({ knowledgeContext }, field, active)).toEqual({ kind: "error", message: "VALIDATION_FAILED: bad" });
    expect(knowledgeContext).toHaveBeenCalledWith(request);
  });

  test("no query and no active document makes no call", async () => {
    const knowledgeContext = vi.fn();
    expect(await searchContext({ knowledgeContext }, "  ", null)).toEqual({ kind: "none" });
    expect(knowledgeContext).not.toHaveBeenCalled();
  });
});

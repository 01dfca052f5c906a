import { createHash } from "node:crypto";
import { beforeEach, describe, expect, test, vi } from "vitest";
import type { ActiveDocumentHandle } from "../editor/document/handle";
import type { SaveResult } from "../editor/document/session";
import { appliedSummary, applyActiveDecisionDocument, applyErrorText, isDecisionDocumentPath } from "./apply";
import { createApplyStore } from "./apply-state";
import { knowledgeChecksum } from "./sha256";
import type { ApplyDecisionDocumentResult, KnowledgeResult } from "./types";

const DOC = "Knowledge/decisions/2026-a.md";

const result = (over: Partial<ApplyDecisionDocumentResult> = {}): ApplyDecisionDocumentResult => ({
  doc_id: "doc_1",
  path: DOC,
  status: "applied",
  committed_memory_paths: [],
  committed_wiki_paths: [],
  rejected_decision_ids: [],
  needs_revision_decision_ids: [],
  recovered_from_journal: false,
  warnings: [],
  ...over,
});

test("checksum is sha256 of the UTF-8 bytes", () => {
  for (const s of ["", "abc", "é ü 漢字 🙂\n", "x".repeat(1000)]) {
    expect(knowledgeChecksum(s)).toBe(`sha256:${createHash("sha256").update(s, "utf8").digest("hex")}`);
  }
});

test.each([
  ["Knowledge/decisions/a.md", true],
  ["knowledge\\Decisions\\A.MD", true],
  ["Knowledge/decisions/sub/a.md", true],
  ["Knowledge/decisionsx/a.md", false],
  ["Knowledge/memory/a.md", false],
  ["Knowledge/decisions/a.txt", false],
  ["", false],
])("decision document path %s → %s", (path, yes) => {
  expect(isDecisionDocumentPath(path)).toBe(yes);
});

describe("apply store", () => {
  test("record, clear and read by path and globally", () => {
    const s = createApplyStore();
    s.record({ status: "applying", path: "Knowledge\\Decisions\\A.md" });
    expect(s.get("knowledge/decisions/a.md").status).toBe("applying");
    expect(s.get().status).toBe("applying");
    s.record({ status: "error", path: null, error: { code: "INVALID_ARGUMENT", message: "No decision document" } });
    expect(s.get().status).toBe("error");
    expect(s.get("knowledge/decisions/a.md").status).toBe("applying");
    s.clear("knowledge/decisions/a.md"); // the global state belongs to no path: it stays
    expect(s.get("knowledge/decisions/a.md").status).toBe("idle");
    expect(s.get().status).toBe("error");
    s.record({ status: "applying", path: "x.md" });
    s.clear("X.md");
    expect(s.get().status).toBe("idle");
    s.record({ status: "applying", path: "y.md" });
    s.clear();
    expect([s.get("y.md").status, s.get().status]).toEqual(["idle", "idle"]);
  });
});

describe("apply flow", () => {
  let store: ReturnType<typeof createApplyStore>;
  beforeEach(() => {
    store = createApplyStore();
  });

  function env(o: { path?: string | null; save?: SaveResult; answer?: KnowledgeResult<ApplyDecisionDocumentResult> | Error; editor?: boolean; handlePath?: string }) {
    const text = "---\nid: doc_1\n---\n";
    const handle: ActiveDocumentHandle = {
      tabId: "t",
      filePath: o.handlePath ?? DOC,
      save: vi.fn(async (): Promise<SaveResult> => o.save ?? { status: "saved", checksum: "blake", content: text }),
      reloadFromDisk: vi.fn(async (): Promise<SaveResult> => ({ status: "saved", checksum: "c", content: "" })),
      getChecksum: () => null,
    };
    const applyDecisionDocument = vi.fn(async () => {
      if (o.answer instanceof Error) throw o.answer;
      return o.answer ?? { ok: true as const, value: result() };
    });
    return {
      handle,
      applyDecisionDocument,
      text,
      run: () =>
        applyActiveDecisionDocument({
          client: { applyDecisionDocument },
          store,
          activePath: () => (o.path === undefined ? DOC : o.path),
          hasEditor: () => o.editor ?? true,
          handle: (p) => (p.toLowerCase() === handle.filePath.toLowerCase() ? handle : null),
        }),
    };
  }

  test("saves, applies the saved bytes by checksum, reloads and records applied", async () => {
    const e = env({});
    await e.run();
    expect(e.applyDecisionDocument).toHaveBeenCalledWith({
      path: DOC,
      expected_checksum: knowledgeChecksum(e.text),
      source: "editor_document_apply",
    });
    expect(e.handle.reloadFromDisk).toHaveBeenCalled();
    expect(store.get(DOC)).toEqual({ status: "applied", path: DOC, result: result() });
  });

  test.each<[string, Parameters<typeof env>[0], string | null, { code: string; message: string; details?: unknown }]>([
    ["no active document", { path: null }, null, { code: "INVALID_ARGUMENT", message: "No decision document" }],
    ["an ordinary note", { path: "Notes/a.md" }, "Notes/a.md", { code: "INVALID_ARGUMENT", message: "No decision document" }],
    ["no editor", { editor: false }, DOC, { code: "INVALID_ARGUMENT", message: "Editor is not ready" }],
    ["a handle of another file", { handlePath: "Knowledge/decisions/b.md" }, DOC, { code: "INVALID_ARGUMENT", message: "Editor is not ready" }],
    [
      "a save conflict",
      { save: { status: "conflict", expected: "e", actual: "a" } },
      DOC,
      { code: "DOCUMENT_CHANGED", message: "Document changed before apply", details: { expected_checksum: "e", actual_checksum: "a" } },
    ],
    ["a save error", { save: { status: "error", message: "disk full" } }, DOC, { code: "IO_ERROR", message: "disk full" }],
    ["a skipped save", { save: { status: "skipped", reason: "not-ready" } }, DOC, { code: "DOCUMENT_CHANGED", message: "Document could not be saved: not-ready" }],
    ["a native refusal", { answer: { ok: false, error: { code: "NOT_PENDING", message: "Decision document is not pending" } } }, DOC, { code: "NOT_PENDING", message: "Decision document is not pending" }],
    ["a thrown failure", { answer: new Error("boom") }, DOC, { code: "IO_ERROR", message: "boom" }],
  ])("%s records the error", async (_label, o, path, error) => {
    const e = env(o);
    await expect(e.run()).resolves.toBeUndefined();
    expect(store.get()).toEqual({ status: "error", path, error });
    if (path) expect(store.get(path)).toEqual({ status: "error", path, error });
    expect(e.handle.reloadFromDisk).not.toHaveBeenCalled();
  });

  test("the state is applying while the save runs", async () => {
    let release!: (r: SaveResult) => void;
    const e = env({});
    e.handle.save = () => new Promise((r) => (release = r));
    const done = e.run();
    expect(store.get(DOC).status).toBe("applying");
    release({ status: "saved", checksum: "c", content: "x" });
    await done;
    expect(store.get(DOC).status).toBe("applied");
  });
});

test.each<[Partial<ApplyDecisionDocumentResult>, string]>([
  [{}, "applied · committed 0 · rejected 0 · revision 0"],
  [
    {
      status: "partially_applied",
      committed_memory_paths: ["a", "b"],
      committed_wiki_paths: ["c"],
      rejected_decision_ids: ["d"],
      needs_revision_decision_ids: ["e", "f"],
      journal_cleanup_required: true,
    },
    "partially_applied · committed 3 · rejected 1 · revision 2 · cleanup required",
  ],
  [{ journal_cleanup_required: false }, "applied · committed 0 · rejected 0 · revision 0"],
])("applied summary %j", (over, line) => {
  expect(appliedSummary(result(over))).toBe(line);
});

test.each([
  ["DOCUMENT_CHANGED", "Wiki page changed before apply: Knowledge/wiki/a.md", "Target wiki page changed"],
  ["DOCUMENT_CHANGED", "Decision document changed before apply", "Decision document changed"],
  ["NOT_PENDING", "Decision document is not pending", "Apply failed"],
])("error %s %s is titled %s", (code, message, title) => {
  const t = applyErrorText({ code, message });
  expect(t.title).toBe(title);
  if (title === "Apply failed") expect(t.message).toBe(message);
});

import { describe, expect, test } from "vitest";
import type { NoteItem } from "../editor/wikilink/notes";
import { approvalSummary, cutSummary, detectMention, groupEntries, keepGroups, mentionSuggestions, placePromptBox, removeMention, toolHint } from "./panel-model";
import { fullToolId, shortToolName, technicalToolId, toolLabels } from "./tools";
import type { ApprovalEntry, ChatEntry } from "./types";

describe("mentions", () => {
  test.each([
    ["see @pro", 8, { from: 4, to: 8, query: "pro" }],
    ["@", 1, { from: 0, to: 1, query: "" }],
    ["a@b", 3, null],
    ["see @pro later", 14, null],
    ["line\n@x", 7, { from: 5, to: 7, query: "x" }],
    ["@abc", 2, { from: 0, to: 2, query: "a" }],
    ["@abc", 9, null],
    ["@abc", -1, null],
  ])("%j at %d", (text, caret, expected) => expect(detectMention(text, caret)).toEqual(expected));

  const note = (path: string): NoteItem => {
    const name = path.split("/").pop()!.replace(/\.md$/, "");
    return { name, path, folder: path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "" };
  };
  const notes = ["z/project-plan.md", "pro.md", "a/improve.md", "prose.md", "proj/x.md", "other.md"].map(note);

  test("names starting with the query come first, shorter first; then containing; then paths", () => {
    expect(mentionSuggestions(notes, "PRO", []).map((n) => n.path)).toEqual([
      "pro.md",
      "prose.md",
      "z/project-plan.md",
      "a/improve.md",
      "proj/x.md",
    ]);
  });

  test("an empty query keeps tree order; attached files drop out after the first 20", () => {
    const many = Array.from({ length: 25 }, (_, i) => note(`n${String(i).padStart(2, "0")}.md`));
    const out = mentionSuggestions(many, "", [{ path: "n00.md", name: "n00", folder: "" }]);
    expect(out.map((n) => n.path)).toEqual(many.slice(1, 20).map((n) => n.path));
  });

  test("picking removes the token and leaves the caret where it began", () => {
    expect(removeMention("see @pro", { from: 4, to: 8, query: "pro" })).toEqual({ text: "see ", caret: 4 });
  });
});

describe("cards and tool lines", () => {
  test.each([
    ["  a \n\n b  ", "a b"],
    ["x".repeat(120), "x".repeat(120)],
    ["x".repeat(121), `${"x".repeat(119)}…`],
    [`${"y".repeat(118)}  zz`, `${"y".repeat(118)}…`],
  ])("summary cut of %j", (text, out) => expect(cutSummary(text)).toBe(out));

  test("the summary prefers error, preview, plan summary, then the plan's JSON", () => {
    const base: ApprovalEntry = { kind: "approval", id: "1", callId: "c", toolName: "edit_file", mutation: { operations: [] }, expanded: true, status: "pending" };
    expect(approvalSummary({ ...base, error: "Conflict: x", previewText: "p", mutation: { summary: "s" } })).toBe("Conflict: x");
    expect(approvalSummary({ ...base, previewText: "p", mutation: { summary: "s" } })).toBe("p");
    expect(approvalSummary({ ...base, mutation: { summary: "s" } })).toBe("s");
    expect(approvalSummary(base)).toBe('{"operations":[]}');
  });

  test.each([
    ["search_vault", undefined, { query: "cats" }, '"cats"'],
    ["read_file", "builtin.read_file", { path: "a/b/c.md" }, "c.md"],
    ["open_file", "core-commands.open_file", { path: "x.md" }, "x.md"],
    ["edit_file", undefined, { path: 3 }, null],
    ["list_files", undefined, { path: "a" }, null],
  ])("hint of %s", (toolName, toolId, args, hint) => expect(toolHint({ toolName, toolId, arguments: args })).toBe(hint));

  test.each([
    // name, toolId, full id, short, technical, label, active
    ["read_file", undefined, "builtin.read_file", "read_file", "builtin.read_file", "Read File", "Reading"],
    ["search_vault", undefined, "builtin.search_vault", "search_vault", "builtin.search_vault", "Search Notes", "Searching"],
    ["open_file", "core-commands.open_file", "open_file", "open_file", "core-commands.open_file", "Open File", "Opening"],
    ["memory_search", "knowledge.memory_search", "memory_search", "memory_search", "knowledge.memory_search", "memory_search", "Running"],
    ["a.b.c", undefined, "a.b.c", "c", "a.b.c", "c", "Running"],
  ])("labels of %s", (name, toolId, full, short, technical, label, active) => {
    expect([fullToolId(name), shortToolName(name), technicalToolId(name, toolId)]).toEqual([full, short, technical]);
    const l = toolLabels(name, toolId);
    expect([l.label, l.active]).toEqual([label, active]);
  });

  test("a run takes the approval of its first tool call; others stay standalone cards", () => {
    const tool = (callId: string): ChatEntry => ({ kind: "tool", id: `t${callId}`, callId, toolName: "edit_file", arguments: {}, expanded: false });
    const card = (callId: string): ChatEntry => ({ kind: "approval", id: `a${callId}`, callId, toolName: "edit_file", mutation: {}, expanded: true, status: "pending" });
    const user: ChatEntry = { kind: "text", id: "u", role: "user", content: "hi" };
    const groups = groupEntries([user, tool("1"), card("1"), tool("2"), card("2"), card("9")]);
    expect(groups.map((g) => (g.kind === "run" ? `run:${g.tools.map((t) => t.callId)}:${g.approval?.callId}` : g.kind === "approval" ? `card:${g.entry.callId}` : "text"))).toEqual([
      "text",
      "run:1,2:1",
      "card:2",
      "card:9",
    ]);
  });

  test("groups showing the same entries stay the same objects; a run that gained a tool does not", () => {
    const tool = (callId: string): ChatEntry => ({ kind: "tool", id: `t${callId}`, callId, toolName: "read_file", arguments: {}, expanded: false });
    const user: ChatEntry = { kind: "text", id: "u", role: "user", content: "hi" };
    const answer: ChatEntry = { kind: "text", id: "a", role: "assistant", content: "part", streaming: true };
    const [t1, t2] = [tool("1"), tool("2")];
    const first = keepGroups([], groupEntries([user, answer, t1]));
    // The answer's stream ends and the list is written anew with the same entries.
    answer.streaming = false;
    const ended = keepGroups(first, groupEntries([user, answer, t1]));
    expect(ended.every((g, i) => g === first[i])).toBe(true);
    const grown = keepGroups(ended, groupEntries([user, answer, t1, t2]));
    expect([grown[0] === ended[0], grown[1] === ended[1], grown[2] === ended[2]]).toEqual([true, true, false]);
    expect(grown[2].kind === "run" && grown[2].tools.length).toBe(2);
  });
});

describe("prompt box placement", () => {
  const viewport = { top: 100, bottom: 700, left: 0, right: 800 };
  test.each([
    ["below the caret line", { top: 200, bottom: 220, left: 50 }, viewport, { top: 228, left: 50, width: 320, flip: false }],
    ["flipped above near the bottom", { top: 660, bottom: 680, left: 50 }, viewport, { top: 608, left: 50, width: 320, flip: true }],
    ["clamped to the right edge", { top: 200, bottom: 220, left: 700 }, viewport, { top: 228, left: 472, width: 320, flip: false }],
    ["clamped to the left margin", { top: 200, bottom: 220, left: -30 }, viewport, { top: 228, left: 8, width: 320, flip: false }],
    ["narrow viewport", { top: 200, bottom: 220, left: 0 }, { top: 100, bottom: 700, left: 0, right: 200 }, { top: 228, left: 8, width: 184, flip: false }],
    ["no room either way stays below, clamped", { top: 105, bottom: 125, left: 0 }, { top: 100, bottom: 150, left: 0, right: 800 }, { top: 108, left: 8, width: 320, flip: false }],
  ])("%s", (_n, caret, vp, out) => expect(placePromptBox(caret, vp)).toEqual(out));
});

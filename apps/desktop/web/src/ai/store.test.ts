import { describe, expect, test } from "vitest";
import { createAiChat, formatSize, type ChatDeps } from "./store";
import type { ApprovalEntry, TextEntry, ToolEntry } from "./types";

interface Setup {
  files?: Record<string, string>;
  selection?: string | null;
  fail?: Record<string, string>;
}

function setup(opts: Setup = {}) {
  const calls: [string, any][] = [];
  const keys: boolean[] = [];
  let n = 0;
  const deps: ChatDeps = {
    invoke: (async (name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      if (opts.fail?.[name]) throw opts.fail[name];
      if (name === "plugin:tavo-ai|ai_new_session") return { sessionId: `s${++n}` };
      return null;
    }) as ChatDeps["invoke"],
    readFile: async (path) => {
      const content = opts.files?.[path];
      if (content === undefined) throw "No such file";
      return { content, checksum: `sum-${path}` };
    },
    editorContext: () => ({ activeFile: "notes/a.md", openTabs: ["notes/a.md"], selectedText: opts.selection ?? null }),
    setContextKey: (_k, v) => keys.push(v),
  };
  const chat = createAiChat(deps);
  const sent = () => calls.filter(([c]) => c === "plugin:tavo-ai|ai_send_message").map(([, a]) => a);
  return { chat, calls, keys, sent };
}

const session = (chat: ReturnType<typeof createAiChat>) => chat.activeSession()!;
const texts = (chat: ReturnType<typeof createAiChat>) =>
  session(chat).messages.map((m) => (m.kind === "text" ? `${m.role}:${m.content}` : `${m.kind}:${m.callId}`));

describe("sizes and limits", () => {
  test.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [51200, "50 KB"],
    [51201, "51 KB"],
    [153600, "150 KB"],
  ])("%d bytes read %s", (bytes, text) => expect(formatSize(bytes)).toBe(text));

  test("a file over 50 KB fails the send, keeps the attachment and the draft", async () => {
    const { chat, sent } = setup({ files: { "big.md": "x".repeat(51201) } });
    await chat.newChatSession();
    await chat.attachFile({ path: "big.md", name: "big.md", folder: "" });
    chat.setDraft("please");
    expect(await chat.sendChatMessage("please")).toBe(false);
    const s = session(chat);
    expect(s.error).toBe("big.md is too large to attach (51 KB). Limit: 50 KB.");
    expect(texts(chat)).toEqual(["system:big.md is too large to attach (51 KB). Limit: 50 KB."]);
    expect([s.draft, s.fileAttachments.length, s.status, sent().length]).toEqual(["please", 1, "idle", 0]);
  });

  test("the running total over 150 KB, a failed read and an oversized selection give their messages", async () => {
    const four = Object.fromEntries(["a", "b", "c", "d"].map((k) => [`${k}.md`, "é".repeat(20000)]));
    const cases: [Setup, string[], string][] = [
      [{ files: four }, ["a.md", "b.md", "c.md", "d.md"], "Attached files are too large (157 KB). Limit: 150 KB."],
      [{ files: {} }, ["gone.md"], "Failed to attach gone.md: No such file"],
      [{ selection: "y".repeat(20481) }, [], "Selected text is too large to include (21 KB). Limit: 20 KB."],
    ];
    for (const [opts, paths, message] of cases) {
      const { chat, sent } = setup(opts);
      await chat.newChatSession();
      for (const p of paths) await chat.attachFile({ path: p, name: p, folder: "" });
      expect(await chat.sendChatMessage("go")).toBe(false);
      expect(session(chat).error).toBe(message);
      expect(sent()).toEqual([]);
    }
  });

  test("a sixth file is refused; the same file twice is kept once", async () => {
    const { chat } = setup();
    for (const p of ["1", "2", "3", "4", "5", "5"]) expect(await chat.attachFile({ path: p, name: p, folder: "" })).toBe(true);
    expect(await chat.attachFile({ path: "6", name: "6", folder: "" })).toBe(false);
    expect(session(chat).fileAttachments.map((a) => a.path)).toEqual(["1", "2", "3", "4", "5"]);
    expect(texts(chat)).toEqual(["system:You can attach up to 5 files."]);
  });
});

describe("mode", () => {
  test("a switch made for a skill is announced with the mode it left; the user's own choice clears it", async () => {
    const { chat } = setup();
    await chat.newChatSession();
    chat.setChatMode("inline", { announce: true });
    expect([chat.state.selectedMode, chat.state.modeSwitchedFrom, session(chat).mode]).toEqual(["inline", "ask", "inline"]);
    chat.setChatMode("inline", { announce: true });
    expect(chat.state.modeSwitchedFrom).toBe("ask");
    chat.setChatMode("agent");
    expect([chat.state.selectedMode, chat.state.modeSwitchedFrom]).toEqual(["agent", null]);
  });
});

describe("sending", () => {
  test("a message goes with the editor context; the selection chip comes before the files", async () => {
    const { chat, sent } = setup({ files: { "b.md": "hello" }, selection: "pick" });
    await chat.attachFile({ path: "b.md", name: "b", folder: "" });
    expect(await chat.sendChatMessage("  explain  ")).toBe(true);
    const [args] = sent();
    expect(args).toMatchObject({ mode: "ask", content: "explain" });
    expect(args.editorContext).toEqual({
      activeFile: "notes/a.md",
      selectedText: "pick",
      openTabs: ["notes/a.md"],
      cursorLine: null,
      embeddedFiles: [{ path: "b.md", content: "hello", checksum: "sum-b.md", sizeBytes: 5 }],
    });
    const user = session(chat).messages[0] as TextEntry;
    expect(user.attachments).toEqual([
      { kind: "selection", activeFile: "notes/a.md", sizeBytes: 4 },
      { kind: "file", path: "b.md", name: "b", sizeBytes: 5 },
    ]);
    expect([session(chat).status, session(chat).fileAttachments.length]).toEqual(["streaming", 0]);
  });

  test("blanks, a white-space selection and a busy session", async () => {
    const { chat, sent } = setup({ selection: "  \n " });
    expect(await chat.sendChatMessage("   ")).toBe(false);
    expect(sent()).toEqual([]);
    await chat.sendChatMessage("hi");
    expect(sent()[0].editorContext.selectedText).toBeNull();
    expect((session(chat).messages[0] as TextEntry).attachments).toBeUndefined();
    chat.handleEvent("ai:pending-approval", { sessionId: session(chat).id, callId: "c", toolName: "edit_file", mutation: {} });
    expect(session(chat).status).toBe("awaiting-approval");
    expect(await chat.sendChatMessage("again")).toBe(false);
    expect(sent().length).toBe(1);
  });

  test("a failed send command puts the session in error and lets the composer clear", async () => {
    const { chat } = setup({ fail: { "plugin:tavo-ai|ai_send_message": "AI session not found." } });
    expect(await chat.sendChatMessage("hi")).toBe(true);
    expect([session(chat).status, session(chat).error]).toEqual(["error", "AI session not found."]);
    expect(texts(chat)).toEqual(["user:hi", "system:AI session not found."]);
  });

  test("a failed session creation shows on the previous session", async () => {
    const fail: Record<string, string> = {};
    const { chat } = setup({ fail });
    await chat.newChatSession();
    fail["plugin:tavo-ai|ai_new_session"] = "no backend";
    expect(await chat.newChatSession("agent")).toBeNull();
    expect([chat.state.activeSessionId, session(chat).status, session(chat).error]).toEqual(["s1", "error", "no backend"]);
    expect(texts(chat)).toEqual(["system:no backend"]);
    expect(chat.state.isCreatingSession).toBe(false);
  });
});

describe("event reduction", () => {
  async function streaming() {
    const t = setup();
    await t.chat.sendChatMessage("hi");
    const id = session(t.chat).id;
    const ev = (name: string, p: Record<string, unknown>) => t.chat.handleEvent(`ai:${name}`, { sessionId: id, ...p });
    return { ...t, id, ev };
  }

  test("an answer split by a proxy tool call: text, one tool line, new text", async () => {
    const { chat, ev } = await streaming();
    ev("stream-chunk", { delta: "Let me " });
    ev("stream-chunk", { delta: "look." });
    const call = { callId: "c1", toolId: "core-commands.open_file", toolName: "open_file", arguments: { path: "a.md" } };
    ev("tool-call-start", call);
    ev("proxy-tool-call", call);
    ev("tool-call-end", { callId: "c1", output: '{"ok":true}', isError: false });
    ev("stream-chunk", { delta: "Done." });
    ev("done", { finishReason: "stop" });
    expect(texts(chat)).toEqual(["user:hi", "assistant:Let me look.", "tool:c1", "assistant:Done."]);
    const [, first, tool, last] = session(chat).messages as [TextEntry, TextEntry, ToolEntry, TextEntry];
    expect([first.streaming, last.streaming]).toEqual([false, false]);
    expect(tool).toMatchObject({ success: true, output: '{"ok":true}', toolId: "core-commands.open_file" });
    expect([session(chat).status, session(chat).finishReason]).toEqual(["idle", "stop"]);
  });

  test("approval outcomes from the tool's end", async () => {
    const cases: [boolean, string, string, string | undefined][] = [
      [false, "Applied: notes/a.md", "applied", undefined],
      [true, "Rejected by user", "rejected", undefined],
      [true, "Conflict: checksum changed", "conflict", "Conflict: checksum changed"],
      [true, "disk full", "error", "disk full"],
    ];
    for (const [isError, output, status, error] of cases) {
      const { chat, ev } = await streaming();
      ev("tool-call-start", { callId: "c", toolName: "edit_file", arguments: {} });
      ev("pending-approval", { callId: "c", toolName: "edit_file", mutation: { summary: "s", operations: [] } });
      const card = () => session(chat).messages.find((m) => m.kind === "approval") as ApprovalEntry;
      expect([card().status, card().expanded, session(chat).status]).toEqual(["pending", true, "awaiting-approval"]);
      ev("tool-call-end", { callId: "c", output, isError });
      expect([card().status, card().error, card().expanded]).toEqual([status, error, false]);
    }
  });

  test("approve and reject set the session and call the native side; a failure marks the card", async () => {
    const { chat, ev, calls, id } = await streaming();
    ev("pending-approval", { callId: "c", toolName: "edit_file", mutation: {} });
    await chat.resolveApproval(id, "c", "Reject");
    expect(session(chat).status).toBe("streaming");
    expect(calls.at(-1)).toEqual(["plugin:tavo-ai|ai_resolve_approval", { sessionId: id, callId: "c", approved: false }]);

    const f = setup({ fail: { "plugin:tavo-ai|ai_resolve_approval": "Approval request not found." } });
    await f.chat.sendChatMessage("x");
    const fid = session(f.chat).id;
    f.chat.handleEvent("ai:pending-approval", { sessionId: fid, callId: "c", toolName: "edit_file", mutation: {} });
    await f.chat.resolveApproval(fid, "c", "Approve");
    const card = session(f.chat).messages.at(-1) as ApprovalEntry;
    expect([card.status, card.error, session(f.chat).status]).toEqual(["error", "Approval request not found.", "error"]);
  });

  test("auto-approve never waits for the user, and switching it on approves what is pending", async () => {
    const { chat, ev, calls, id } = await streaming();
    ev("pending-approval", { callId: "p", toolName: "edit_file", mutation: {} });
    chat.setAutoApprove(id, true);
    await Promise.resolve();
    expect((session(chat).messages.at(-1) as ApprovalEntry).status).toBe("approved");
    ev("pending-approval", { callId: "q", toolName: "create_file", mutation: {} });
    const card = session(chat).messages.at(-1) as ApprovalEntry;
    expect([card.status, card.expanded, session(chat).status]).toEqual(["approved", false, "applying"]);
    const approvals = calls.filter(([c]) => c === "plugin:tavo-ai|ai_resolve_approval").map(([, a]) => a.callId);
    expect(approvals).toEqual(["p", "q"]);
  });

  test("done, error and the responding key", async () => {
    const { chat, ev, keys } = await streaming();
    expect(keys).toEqual([true]);
    ev("done", { finishReason: "toolRoundLimit" });
    expect(session(chat).status).toBe("idle");
    expect(keys).toEqual([true, false]);
    ev("error", { message: "AI request was cancelled." });
    ev("done", { finishReason: "error" });
    expect([session(chat).status, session(chat).error]).toEqual(["error", "AI request was cancelled."]);
    chat.resetChatState();
    expect([chat.state.activeSessionId, keys.at(-1)]).toEqual([null, false]);
  });

  test("a failed turn says why once, keeps the composer open, and Retry sends the same message", async () => {
    const { chat, ev, sent } = await streaming();
    ev("error", { message: "Provider request failed: HTTP 429: Resource has been exhausted" });
    ev("done", { finishReason: "error" });
    const failed = session(chat).messages.filter((m) => m.kind === "text" && m.failed);
    expect(failed.map((m) => (m as TextEntry).content)).toEqual(["Provider request failed: HTTP 429: Resource has been exhausted"]);
    expect(await chat.retryTurn(session(chat).id)).toBe(true);
    expect(sent().length).toBe(2);
    expect(sent()[1]).toEqual(sent()[0]);
    expect([session(chat).status, session(chat).messages.some((m) => m.kind === "text" && m.failed)]).toEqual(["streaming", false]);
    ev("error", { message: "API key not valid." });
    ev("done", { finishReason: "error" });
    // A new message goes out from the failed session as well.
    expect(await chat.sendChatMessage("another")).toBe(true);
    expect(sent().length).toBe(3);
    // A stopped turn is no failure.
    ev("error", { message: "AI request was cancelled." });
    ev("done", { finishReason: "cancelled" });
    expect(session(chat).status).toBe("idle");
    expect(texts(chat).at(-1)).toBe("user:another");
  });

  test("unknown sessions, missing ids and missing fields change nothing", async () => {
    const { chat, ev, id } = await streaming();
    const before = JSON.stringify(chat.state);
    for (const [name, payload] of [
      ["ai:stream-chunk", { sessionId: "other", delta: "x" }],
      ["ai:stream-chunk", { delta: "x" }],
      ["ai:stream-chunk", { sessionId: id }],
      ["ai:tool-call-start", { sessionId: id, toolName: "read_file" }],
      ["ai:tool-call-end", { sessionId: id, callId: "c" }],
      ["ai:pending-approval", { sessionId: id, callId: "c", toolName: "edit_file" }],
      ["ai:error", { sessionId: id }],
      ["ai:done", null],
      ["ai:done", "text"],
    ] as [string, unknown][]) {
      expect(() => chat.handleEvent(name, payload)).not.toThrow();
    }
    expect(JSON.stringify(chat.state)).toBe(before);
    void ev;
  });
});

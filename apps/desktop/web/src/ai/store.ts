// The chat state of the whole page: sessions and their entries, the operations the panel, the
// inline editing and the explorer call, and the reduction of the native "ai:" events.

import { batch } from "solid-js";
import { createStore, produce } from "solid-js/store";
import { createConfigOps, defaultConfigView } from "./config";
import { shortToolName } from "./tools";
import type {
  AiChatState,
  ApprovalEntry,
  ChatEntry,
  ChatMode,
  ChatSessionState,
  ChatStatus,
  EmbeddedFile,
  FileAttachment,
  Invoke,
  MessageAttachment,
  MutationPlan,
  TextEntry,
  ToolEntry,
} from "./types";
import { errorText } from "./types";

export const MAX_FILES = 5;
export const MAX_FILE_BYTES = 51200;
export const MAX_TOTAL_BYTES = 153600;
export const MAX_SELECTION_BYTES = 20480;

export const AI_EVENTS = [
  "ai:stream-chunk",
  "ai:tool-call-start",
  "ai:tool-call-end",
  "ai:pending-approval",
  "ai:proxy-tool-call",
  "ai:done",
  "ai:error",
] as const;

export const AI_RESPONDING = "aiResponding";

const encoder = new TextEncoder();
export const byteSize = (text: string) => encoder.encode(text).length;

/** "{n} B" below 1,024 bytes, else the KiB count rounded up and " KB". */
export function formatSize(bytes: number): string {
  return bytes < 1024 ? `${bytes} B` : `${Math.ceil(bytes / 1024)} KB`;
}

export const tooManyFiles = () => `You can attach up to ${MAX_FILES} files.`;
export const fileTooLarge = (path: string, size: number) =>
  `${path} is too large to attach (${formatSize(size)}). Limit: ${formatSize(MAX_FILE_BYTES)}.`;
export const filesTooLarge = (size: number) =>
  `Attached files are too large (${formatSize(size)}). Limit: ${formatSize(MAX_TOTAL_BYTES)}.`;
export const selectionTooLarge = (size: number) =>
  `Selected text is too large to include (${formatSize(size)}). Limit: ${formatSize(MAX_SELECTION_BYTES)}.`;

const EXCERPT_CHARS = 280;

/** The selection as a bubble shows it: white space collapsed, cut at a character count. */
export function excerptOf(text: string): string {
  const flat = text.replace(/\s+/g, " ").trim();
  return flat.length <= EXCERPT_CHARS ? flat : `${flat.slice(0, EXCERPT_CHARS - 1).trimEnd()}…`;
}

export interface EditorSnapshot {
  activeFile: string | null;
  openTabs: string[];
  selectedText: string | null;
}

export interface ChatDeps {
  invoke: Invoke;
  readFile(path: string): Promise<{ content: string; checksum: string }>;
  editorContext(): EditorSnapshot;
  setContextKey(key: string, value: boolean): void;
  /** Opens the diff tab of a proposed single edit. */
  openDiff?(path: string, current: string, proposed: string): void;
  newId?: () => string;
}

export function initialChatState(): AiChatState {
  return {
    selectedMode: "ask",
    activeSessionId: null,
    sessions: {},
    isCreatingSession: false,
    isSendingMessage: false,
    config: defaultConfigView(),
  };
}

const BUSY: readonly ChatStatus[] = ["streaming", "awaiting-approval", "applying"];
export const isSessionBusy = (s: ChatSessionState | null | undefined) => !!s && BUSY.includes(s.status);

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);

/** The path and proposed content when the plan is one "replaceFile" of edit_file. */
export function singleEdit(toolName: string, toolId: string | undefined, plan: unknown): { path: string; content: string } | null {
  if (shortToolName(toolId || toolName) !== "edit_file" || !isObj(plan)) return null;
  const ops = plan.operations;
  if (!Array.isArray(ops) || ops.length !== 1 || !isObj(ops[0])) return null;
  const op = ops[0];
  if (op.kind !== "replaceFile" || typeof op.path !== "string" || typeof op.content !== "string") return null;
  return { path: op.path, content: op.content };
}

export function createAiChat(deps: ChatDeps) {
  const newId = deps.newId ?? (() => crypto.randomUUID());
  const [state, setState] = createStore<AiChatState>(initialChatState());
  let responding = false;
  // The last message sent per session, as sent: Retry sends it again.
  const lastSent = new Map<string, { entry: TextEntry; args: Record<string, unknown> }>();

  function syncResponding() {
    const now = Object.values(state.sessions).some((s) => s.status === "streaming" || s.status === "applying");
    if (now !== responding) {
      responding = now;
      deps.setContextKey(AI_RESPONDING, now);
    }
  }

  /** Changes one session in place, then refreshes "aiResponding". */
  function edit(id: string, fn: (s: ChatSessionState) => void) {
    if (!state.sessions[id]) return;
    setState("sessions", id, produce(fn));
    syncResponding();
  }

  const activeSession = (): ChatSessionState | null =>
    state.activeSessionId ? state.sessions[state.activeSessionId] ?? null : null;

  const systemEntry = (content: string): TextEntry => ({ kind: "text", id: newId(), role: "system", content });

  /** Says why the turn failed, once per turn (a failed send, "ai:error", then "ai:done"). */
  function noteFailure(s: ChatSessionState, message: string) {
    const lastUser = s.messages.map((m) => m.kind === "text" && m.role === "user").lastIndexOf(true);
    if (s.messages.slice(lastUser + 1).some((m) => m.kind === "text" && m.failed)) return;
    s.messages.push({ ...systemEntry(message), failed: true });
  }

  function endInflight(s: ChatSessionState) {
    if (!s.inflightAssistantId) return;
    const entry = s.messages.find((m) => m.id === s.inflightAssistantId);
    if (entry && entry.kind === "text") entry.streaming = false;
    s.inflightAssistantId = null;
  }

  function takeError(s: ChatSessionState, message: string) {
    endInflight(s);
    s.status = "error";
    s.error = message;
  }

  function newSessionState(id: string, mode: ChatMode): ChatSessionState {
    return {
      id,
      mode,
      draft: "",
      fileAttachments: [],
      messages: [],
      inflightAssistantId: null,
      autoApprove: false,
      status: "idle",
      error: null,
      finishReason: null,
    };
  }

  async function newChatSession(mode: ChatMode = state.selectedMode): Promise<string | null> {
    const active = activeSession();
    if (active && isSessionBusy(active)) return active.id;
    setState("isCreatingSession", true);
    try {
      const res = await deps.invoke<{ sessionId?: unknown }>("plugin:tavo-ai|ai_new_session", { mode });
      const id = str(res?.sessionId);
      if (!id) throw new Error("AI session could not be created.");
      batch(() => {
        if (state.sessions[id]) setState("sessions", id, "mode", mode);
        else setState("sessions", id, newSessionState(id, mode));
        setState({ activeSessionId: id, selectedMode: mode });
      });
      return id;
    } catch (err) {
      const cur = activeSession();
      if (cur) {
        const message = errorText(err);
        edit(cur.id, (s) => {
          takeError(s, message);
          s.messages.push(systemEntry(message));
        });
      }
      return null;
    } finally {
      setState("isCreatingSession", false);
    }
  }

  async function ensureChatSession(): Promise<string | null> {
    const active = activeSession();
    if (active) {
      if (active.mode !== state.selectedMode) setState("sessions", active.id, "mode", state.selectedMode);
      return active.id;
    }
    return newChatSession(state.selectedMode);
  }

  /** `announce`: the change is not the user's own choice in the menu, so the panel says so. */
  function setChatMode(mode: ChatMode, options: { announce?: boolean } = {}) {
    const active = activeSession();
    const from = state.selectedMode;
    if (!options.announce) setState("modeSwitchedFrom", null);
    if (from === mode && (!active || active.mode === mode)) return;
    batch(() => {
      setState("selectedMode", mode);
      if (active) setState("sessions", active.id, "mode", mode);
      if (options.announce && from !== mode) setState("modeSwitchedFrom", from);
    });
  }

  function setDraft(text: string) {
    const active = activeSession();
    if (active) setState("sessions", active.id, "draft", text);
  }

  async function attachFile(file: FileAttachment): Promise<boolean> {
    const id = await ensureChatSession();
    if (!id) return false;
    const s = state.sessions[id];
    if (s.fileAttachments.some((a) => a.path === file.path)) return true;
    if (s.fileAttachments.length >= MAX_FILES) {
      const message = tooManyFiles();
      edit(id, (x) => {
        x.error = message;
        x.messages.push(systemEntry(message));
      });
      return false;
    }
    edit(id, (x) => {
      x.fileAttachments.push({ path: file.path, name: file.name, folder: file.folder });
      x.error = null;
    });
    return true;
  }

  function removeAttachment(path: string) {
    const active = activeSession();
    if (active) edit(active.id, (s) => void (s.fileAttachments = s.fileAttachments.filter((a) => a.path !== path)));
  }

  async function loadAttachments(files: FileAttachment[]) {
    if (files.length > MAX_FILES) throw new Error(tooManyFiles());
    const embedded: EmbeddedFile[] = [];
    const attachments: MessageAttachment[] = [];
    let total = 0;
    for (const f of files) {
      let read: { content: string; checksum: string };
      try {
        read = await deps.readFile(f.path);
      } catch (err) {
        throw new Error(`Failed to attach ${f.path}: ${errorText(err)}`);
      }
      const size = byteSize(read.content);
      if (size > MAX_FILE_BYTES) throw new Error(fileTooLarge(f.path, size));
      total += size;
      if (total > MAX_TOTAL_BYTES) throw new Error(filesTooLarge(total));
      embedded.push({ path: f.path, content: read.content, checksum: read.checksum, sizeBytes: size });
      attachments.push({ kind: "file", path: f.path, name: f.name, sizeBytes: size });
    }
    return { embedded, attachments };
  }

  /** `shownAs`: the title the message's bubble shows in place of its text (an inline skill's name). */
  async function sendChatMessage(
    text: string,
    options: { includeSelectedText?: boolean; shownAs?: string } = {},
  ): Promise<boolean> {
    const includeSelectedText = options.includeSelectedText ?? true;
    const content = text.trim();
    if (!content || state.isCreatingSession || state.isSendingMessage) return false;
    const active = activeSession();
    // A failed turn leaves the session open for the next message.
    if (active && active.status !== "idle" && active.status !== "error") return false;
    const id = await ensureChatSession();
    if (!id) return false;
    const files = [...state.sessions[id].fileAttachments];
    setState("isSendingMessage", true);
    try {
      const { embedded, attachments } = await loadAttachments(files);
      const ctx = deps.editorContext();
      let selectedText: string | null = null;
      if (includeSelectedText && ctx.selectedText && ctx.selectedText.trim()) {
        const size = byteSize(ctx.selectedText);
        if (size > MAX_SELECTION_BYTES) throw new Error(selectionTooLarge(size));
        selectedText = ctx.selectedText;
        attachments.unshift({ kind: "selection", activeFile: ctx.activeFile, sizeBytes: size });
      }
      const mode = state.selectedMode;
      const entry: TextEntry = { kind: "text", id: newId(), role: "user", content };
      if (attachments.length) entry.attachments = attachments;
      if (options.shownAs) entry.shown = { title: options.shownAs, excerpt: selectedText ? excerptOf(selectedText) : null };
      const args = {
        sessionId: id,
        mode,
        content,
        editorContext: { activeFile: ctx.activeFile, selectedText, openTabs: ctx.openTabs, cursorLine: null, embeddedFiles: embedded },
      };
      lastSent.set(id, { entry, args });
      edit(id, (s) => {
        s.draft = "";
        s.fileAttachments = [];
        s.messages.push(entry);
        s.status = "streaming";
        s.error = null;
        s.finishReason = null;
      });
      await deps.invoke("plugin:tavo-ai|ai_send_message", args);
      return true;
    } catch (err) {
      const message = errorText(err);
      edit(id, (s) => {
        if (s.status === "streaming") {
          takeError(s, message);
          noteFailure(s, message);
        } else {
          s.error = message;
          s.messages.push(systemEntry(message));
        }
      });
      return state.sessions[id]?.status === "error";
    } finally {
      setState("isSendingMessage", false);
    }
  }

  /** Sends the failed turn's message again, as it was sent. */
  async function retryTurn(sessionId: string): Promise<boolean> {
    const s = state.sessions[sessionId];
    const last = lastSent.get(sessionId);
    if (!s || s.status !== "error" || !last || state.isSendingMessage) return false;
    setState("isSendingMessage", true);
    edit(sessionId, (x) => {
      x.messages = x.messages.filter((m) => !(m.kind === "text" && m.failed));
      x.status = "streaming";
      x.error = null;
      x.finishReason = null;
    });
    try {
      await deps.invoke("plugin:tavo-ai|ai_send_message", last.args);
      return true;
    } catch (err) {
      const message = errorText(err);
      edit(sessionId, (x) => {
        takeError(x, message);
        noteFailure(x, message);
      });
      return false;
    } finally {
      setState("isSendingMessage", false);
    }
  }

  async function cancelTurn() {
    const active = activeSession();
    if (!active) return;
    try {
      await deps.invoke("plugin:tavo-ai|ai_cancel", { sessionId: active.id });
    } catch (err) {
      const message = errorText(err);
      edit(active.id, (s) => takeError(s, message));
    }
  }

  async function resolveApproval(sessionId: string, callId: string, decision: "Approve" | "Reject") {
    const approved = decision === "Approve";
    const find = (s: ChatSessionState) =>
      s.messages.find((m): m is ApprovalEntry => m.kind === "approval" && m.callId === callId);
    edit(sessionId, (s) => {
      const entry = find(s);
      if (entry) {
        entry.status = approved ? "approved" : "rejected";
        entry.expanded = false;
      }
      s.status = approved ? "applying" : "streaming";
    });
    try {
      await deps.invoke("plugin:tavo-ai|ai_resolve_approval", { sessionId, callId, approved });
    } catch (err) {
      const message = errorText(err);
      edit(sessionId, (s) => {
        const entry = find(s);
        if (entry) {
          entry.status = "error";
          entry.error = message;
        }
        s.status = "error";
        s.error = message;
      });
    }
  }

  function setAutoApprove(sessionId: string, on: boolean) {
    if (sessionId !== state.activeSessionId || !state.sessions[sessionId]) return;
    setState("sessions", sessionId, "autoApprove", on);
    if (!on) return;
    const pending = state.sessions[sessionId].messages.filter(
      (m): m is ApprovalEntry => m.kind === "approval" && m.status === "pending",
    );
    for (const p of pending) void resolveApproval(sessionId, p.callId, "Approve");
  }

  async function showApprovalDiff(entry: { toolName: string; toolId?: string; mutation: unknown }) {
    const edit1 = singleEdit(entry.toolName, entry.toolId, entry.mutation);
    if (!edit1 || !deps.openDiff) return;
    try {
      const current = await deps.readFile(edit1.path);
      deps.openDiff(edit1.path, current.content, edit1.content);
    } catch (err) {
      console.error("[ai-chat] failed to open approval diff", err);
    }
  }

  // ---- events ----

  function upsertTool(s: ChatSessionState, p: Record<string, unknown>, callId: string, toolName: string) {
    endInflight(s);
    const args = isObj(p.arguments) ? (p.arguments as Record<string, unknown>) : {};
    const toolId = str(p.toolId);
    const existing = s.messages.find((m): m is ToolEntry => m.kind === "tool" && m.callId === callId);
    if (existing) {
      existing.toolName = toolName;
      existing.arguments = args;
      if (toolId) existing.toolId = toolId;
    } else {
      const entry: ToolEntry = { kind: "tool", id: newId(), callId, toolName, arguments: args, expanded: false };
      if (toolId) entry.toolId = toolId;
      s.messages.push(entry);
    }
    s.status = "streaming";
  }

  function handleEvent(name: string, payload: unknown) {
    if (!isObj(payload)) return;
    const sessionId = str(payload.sessionId);
    if (!sessionId || !state.sessions[sessionId]) return;
    const p = payload;
    switch (name) {
      case "ai:stream-chunk": {
        const delta = str(p.delta);
        if (delta === undefined) return;
        edit(sessionId, (s) => {
          let entry = s.inflightAssistantId ? s.messages.find((m) => m.id === s.inflightAssistantId) : undefined;
          if (!entry || entry.kind !== "text") {
            const fresh: TextEntry = { kind: "text", id: newId(), role: "assistant", content: "", streaming: true };
            s.messages.push(fresh);
            s.inflightAssistantId = fresh.id;
            entry = s.messages[s.messages.length - 1];
          }
          (entry as TextEntry).content += delta;
          s.status = "streaming";
        });
        return;
      }
      case "ai:tool-call-start":
      case "ai:proxy-tool-call": {
        const callId = str(p.callId);
        const toolName = str(p.toolName);
        if (!callId || toolName === undefined) return;
        edit(sessionId, (s) => upsertTool(s, p, callId, toolName));
        return;
      }
      case "ai:tool-call-end": {
        const callId = str(p.callId);
        if (!callId || typeof p.isError !== "boolean") return;
        const output = str(p.output) ?? "";
        const isError = p.isError;
        edit(sessionId, (s) => {
          const tool = s.messages.find((m): m is ToolEntry => m.kind === "tool" && m.callId === callId);
          if (tool) {
            tool.success = !isError;
            if (isError) {
              tool.error = output;
              delete tool.output;
            } else {
              tool.output = output;
              delete tool.error;
            }
            const toolId = str(p.toolId);
            if (toolId) tool.toolId = toolId;
            const approval = s.messages.find((m): m is ApprovalEntry => m.kind === "approval" && m.callId === callId);
            if (approval) {
              approval.expanded = false;
              if (!isError) {
                approval.status = "applied";
              } else if (output === "Rejected by user") {
                approval.status = "rejected";
              } else {
                approval.status = output.startsWith("Conflict:") ? "conflict" : "error";
                approval.error = output;
              }
            }
          }
          s.status = "streaming";
        });
        return;
      }
      case "ai:pending-approval": {
        const callId = str(p.callId);
        if (!callId || !isObj(p.mutation)) return;
        const toolName = str(p.toolName) ?? "";
        const toolId = str(p.toolId);
        const previewText = str(p.previewText);
        const auto = state.sessions[sessionId].autoApprove;
        edit(sessionId, (s) => {
          endInflight(s);
          let entry = s.messages.find((m): m is ApprovalEntry => m.kind === "approval" && m.callId === callId);
          if (!entry) {
            const fresh: ApprovalEntry = {
              kind: "approval",
              id: newId(),
              callId,
              toolName,
              mutation: p.mutation as MutationPlan,
              expanded: !auto,
              status: auto ? "approved" : "pending",
            };
            s.messages.push(fresh);
            entry = s.messages[s.messages.length - 1] as ApprovalEntry;
          }
          entry.toolName = toolName;
          entry.mutation = p.mutation as MutationPlan;
          if (toolId) entry.toolId = toolId;
          if (previewText !== undefined) entry.previewText = previewText;
          else delete entry.previewText;
          delete entry.error;
          entry.expanded = !auto;
          entry.status = auto ? "approved" : "pending";
          s.status = auto ? "applying" : "awaiting-approval";
        });
        if (auto) {
          void resolveApproval(sessionId, callId, "Approve");
        } else {
          void showApprovalDiff({ toolName, toolId, mutation: p.mutation });
        }
        return;
      }
      case "ai:done": {
        const finishReason = str(p.finishReason) ?? null;
        edit(sessionId, (s) => {
          endInflight(s);
          s.finishReason = finishReason;
          if (finishReason === "error") {
            s.status = "error";
            noteFailure(s, s.error ?? "The answer could not be completed.");
          } else {
            // A stopped turn is not a failure: its "ai:error" says no more than that.
            const lastUser = s.messages.map((m) => m.kind === "text" && m.role === "user").lastIndexOf(true);
            s.messages = s.messages.filter((m, i) => i <= lastUser || !(m.kind === "text" && m.failed));
            s.status = "idle";
            s.error = null;
          }
        });
        return;
      }
      case "ai:error": {
        const message = str(p.message);
        if (message === undefined) return;
        edit(sessionId, (s) => {
          takeError(s, message);
          noteFailure(s, message);
        });
        return;
      }
    }
  }

  function resetChatState() {
    setState(initialChatState());
    lastSent.clear();
    responding = false;
    deps.setContextKey(AI_RESPONDING, false);
  }

  const config = createConfigOps({
    invoke: deps.invoke,
    view: () => state.config,
    update: (patch) => setState("config", (c) => ({ ...c, ...patch })),
  });

  return {
    state,
    ...config,
    newChatSession,
    ensureChatSession,
    setChatMode,
    setDraft,
    attachFile,
    removeAttachment,
    sendChatMessage,
    retryTurn,
    cancelTurn,
    resolveApproval,
    setAutoApprove,
    showApprovalDiff,
    activeSession,
    isSessionBusy,
    handleEvent,
    resetChatState,
    /** Toggles an entry's expanded flag. */
    toggleExpanded(sessionId: string, entryId: string) {
      edit(sessionId, (s) => {
        const e = s.messages.find((m) => m.id === entryId) as ChatEntry | undefined;
        if (e && e.kind !== "text") e.expanded = !e.expanded;
      });
    },
  };
}

export type AiChat = ReturnType<typeof createAiChat>;

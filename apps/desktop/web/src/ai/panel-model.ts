// Pure rules of the chat panel: mentions, suggestions, grouping into turns, card summaries,
// tool hints, and the placement of the inline prompt box.

import { rankNotes, type NoteItem } from "../editor/wikilink/notes";
import { shortToolName } from "./tools";
import type { ApprovalEntry, ChatEntry, ChatStatus, ApprovalStatus, FileAttachment, ToolEntry } from "./types";

export interface Mention {
  from: number;
  to: number;
  query: string;
}

/** The "@" token that ends at the caret, or null. */
export function detectMention(text: string, caret: number): Mention | null {
  if (caret < 0 || caret > text.length) return null;
  const before = text.slice(0, caret);
  let from = before.length;
  while (from > 0 && !/\s/.test(before[from - 1])) from--;
  const token = before.slice(from);
  if (!token.startsWith("@")) return null;
  return { from, to: caret, query: token.slice(1) };
}

/** Up to 20 ranked vault notes for the query, without the ones already attached. */
export function mentionSuggestions(notes: readonly NoteItem[], query: string, attached: readonly FileAttachment[]): NoteItem[] {
  const taken = new Set(attached.map((a) => a.path));
  return rankNotes(notes, query, null)
    .slice(0, 20)
    .filter((n) => !taken.has(n.path));
}

/** The text with the mention removed and where the caret goes. */
export function removeMention(text: string, m: Mention): { text: string; caret: number } {
  return { text: text.slice(0, m.from) + text.slice(m.to), caret: m.from };
}

/** One line of at most 120 characters: white space collapsed, cut with "…". */
export function cutSummary(text: string, max = 120): string {
  const flat = text.replace(/\s+/g, " ").trim();
  if (flat.length <= max) return flat;
  return `${flat.slice(0, max - 1).trimEnd()}…`;
}

/** The approval card's summary: error, preview, plan summary, else the plan's JSON. */
export function approvalSummary(entry: ApprovalEntry): string {
  if (entry.error) return cutSummary(entry.error);
  if (entry.previewText) return cutSummary(entry.previewText);
  const summary = entry.mutation?.summary;
  if (typeof summary === "string") return cutSummary(summary);
  return cutSummary(JSON.stringify(entry.mutation ?? null) ?? "");
}

const lastSegment = (p: string) => p.split("/").filter(Boolean).pop() ?? "";

/** The muted hint after a tool's label. */
export function toolHint(entry: Pick<ToolEntry, "toolName" | "toolId" | "arguments">): string | null {
  const short = shortToolName(entry.toolId || entry.toolName);
  const args = entry.arguments ?? {};
  if (short === "search_vault" || short === "search_notes") {
    return typeof args.query === "string" && args.query ? `"${args.query}"` : null;
  }
  if (["read_file", "open_file", "delete_file", "create_file", "edit_file"].includes(short)) {
    return typeof args.path === "string" && args.path ? lastSegment(args.path) || null : null;
  }
  return null;
}

export type Group =
  | { kind: "text"; entry: ChatEntry & { kind: "text" } }
  | { kind: "run"; tools: ToolEntry[]; approval: ApprovalEntry | null }
  | { kind: "approval"; entry: ApprovalEntry };

/**
 * Consecutive tool entries form a run; the approval of the run's first tool call that has one
 * is linked to the run and not shown on its own. Other approvals are standalone cards.
 */
export function groupEntries(entries: readonly ChatEntry[]): Group[] {
  const approvals = new Map<string, ApprovalEntry>();
  for (const e of entries) if (e.kind === "approval" && !approvals.has(e.callId)) approvals.set(e.callId, e);
  const toolCalls = new Set(entries.filter((e) => e.kind === "tool").map((e) => (e as ToolEntry).callId));
  const out: Group[] = [];
  for (const e of entries) {
    if (e.kind === "tool") {
      const last = out[out.length - 1];
      if (last && last.kind === "run") last.tools.push(e);
      else out.push({ kind: "run", tools: [e], approval: null });
    } else if (e.kind === "text") {
      out.push({ kind: "text", entry: e });
    } else if (!toolCalls.has(e.callId)) {
      out.push({ kind: "approval", entry: e });
    }
  }
  const result: Group[] = [];
  for (const g of out) {
    result.push(g);
    if (g.kind !== "run") continue;
    const own = g.tools.map((t) => approvals.get(t.callId)).filter((a): a is ApprovalEntry => !!a);
    g.approval = own[0] ?? null;
    for (const extra of own.slice(1)) result.push({ kind: "approval", entry: extra });
  }
  return result;
}

/**
 * `next` with each group that shows the same entries as one of `prev` replaced by that earlier
 * object. The list is keyed by object, so a kept group keeps its view: an answer whose stream
 * ends, or that a later entry follows, is not built again.
 */
export function keepGroups(prev: readonly Group[], next: Group[]): Group[] {
  const key = (g: Group) => (g.kind === "run" ? g.tools[0] : g.entry);
  const byKey = new Map<unknown, Group>();
  for (const g of prev) byKey.set(key(g), g);
  return next.map((g) => {
    const old = byKey.get(key(g));
    if (!old || old.kind !== g.kind) return g;
    if (g.kind !== "run") return old;
    const run = old as Extract<Group, { kind: "run" }>;
    const same = run.approval === g.approval && run.tools.length === g.tools.length && run.tools.every((t, i) => t === g.tools[i]);
    return same ? old : g;
  });
}

/** Whether the thinking indicator is due for a session. */
export function thinkingDue(status: ChatStatus | undefined, entries: readonly ChatEntry[]): boolean {
  if (status !== "streaming" && status !== "applying") return false;
  const last = entries[entries.length - 1];
  if (!last) return false;
  return !(last.kind === "text" && last.streaming);
}

type Tone = "neutral" | "accent" | "warning" | "danger" | "success";

export const STATUS_LABELS: Record<ChatStatus, { en: string; ko: string; tone: Tone }> = {
  idle: { en: "Idle", ko: "대기 중", tone: "neutral" },
  streaming: { en: "Thinking", ko: "생각 중", tone: "accent" },
  "awaiting-approval": { en: "Waiting for approval", ko: "승인 대기", tone: "warning" },
  applying: { en: "Applying", ko: "적용 중", tone: "warning" },
  error: { en: "Error", ko: "오류", tone: "danger" },
};

export const APPROVAL_BADGES: Record<ApprovalStatus, { en: string; ko: string; tone: Tone }> = {
  pending: { en: "Awaiting approval", ko: "승인 대기", tone: "warning" },
  approved: { en: "Approved", ko: "승인됨", tone: "accent" },
  rejected: { en: "Rejected", ko: "반려됨", tone: "neutral" },
  applied: { en: "Applied", ko: "적용 완료", tone: "success" },
  conflict: { en: "Conflict", ko: "충돌", tone: "danger" },
  error: { en: "Error", ko: "오류", tone: "danger" },
};

export interface Rect {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

const BOX_W = 320;
const BOX_H = 44;
const MARGIN = 8;
const OFFSET = 8;

/** Where the inline prompt box goes, relative to its container (the viewport rectangle). */
export function placePromptBox(caret: { top: number; bottom: number; left: number }, viewport: Rect) {
  const vw = viewport.right - viewport.left;
  const width = vw - 2 * MARGIN > 0 ? Math.min(BOX_W, vw - 2 * MARGIN) : BOX_W;
  const below = viewport.bottom - caret.bottom;
  const above = caret.top - viewport.top;
  const flip = below < BOX_H + OFFSET && above > below;
  const rawTop = flip ? caret.top - BOX_H - OFFSET : caret.bottom + OFFSET;
  const minTop = viewport.top + MARGIN;
  const top = Math.min(Math.max(rawTop, minTop), Math.max(minTop, viewport.bottom - BOX_H - MARGIN));
  const minLeft = viewport.left + MARGIN;
  const left = Math.min(Math.max(caret.left, minLeft), Math.max(minLeft, viewport.right - width - MARGIN));
  return { top, left, width, flip };
}

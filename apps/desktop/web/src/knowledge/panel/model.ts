// What the knowledge panel reads from the vault's files: a small front matter reader, the entries
// it lists, their order, display names and badge tones.

import { lastSegment } from "../../editor/tabs/paths";

export type FrontmatterValue = string | string[];
export type Frontmatter = Record<string, FrontmatterValue>;

const KEY_LINE = /^([A-Za-z0-9_]+):(.*)$/;
const ITEM_LINE = /^-\s+(.*)$/;

function scalar(raw: string): string {
  const v = raw.trim();
  if (v.length >= 2 && ((v.startsWith('"') && v.endsWith('"')) || (v.startsWith("'") && v.endsWith("'")))) return v.slice(1, -1);
  return v;
}

/** The front matter of a text, or null when it has none. */
export function readFrontmatter(text: string): Frontmatter | null {
  const src = text.replace(/\r\n?/g, "\n");
  if (!src.startsWith("---\n")) return null;
  const end = src.indexOf("\n---\n", 3);
  if (end < 0) return null;
  const lines = src.slice(4, end + 1).split("\n");
  const out: Frontmatter = {};
  for (let i = 0; i < lines.length; i++) {
    const m = KEY_LINE.exec(lines[i]);
    if (!m) continue;
    const value = m[2].trim();
    if (value === "[]") out[m[1]] = [];
    else if (value !== "") out[m[1]] = scalar(value);
    else {
      const items: string[] = [];
      while (i + 1 < lines.length) {
        const item = ITEM_LINE.exec(lines[i + 1].trimStart());
        if (!item) break;
        items.push(scalar(item[1]));
        i++;
      }
      if (items.length) out[m[1]] = items;
    }
  }
  return out;
}

const text = (fm: Frontmatter, key: string): string | undefined => {
  const v = fm[key];
  return typeof v === "string" && v !== "" ? v : undefined;
};
const list = (fm: Frontmatter, key: string): string[] => {
  const v = fm[key];
  return Array.isArray(v) ? v : typeof v === "string" ? [v] : [];
};

/** Counts the "tavo-decision" blocks and those lacking a required answer. */
export function countDecisions(markdown: string): { decisionCount: number; missingRequiredCount: number } {
  const lines = markdown.replace(/\r\n?/g, "\n").split("\n");
  let decisionCount = 0;
  let missingRequiredCount = 0;
  for (let i = 0; i < lines.length; i++) {
    if (!/^```tavo-decision\s*$/.test(lines[i])) continue;
    let required = true;
    let selected = false;
    let j = i + 1;
    for (; j < lines.length && !/^```\s*$/.test(lines[j]); j++) {
      const m = /^(required|selected_option_id):(.*)$/.exec(lines[j]);
      if (m?.[1] === "required" && m[2].trim() === "false") required = false;
      if (m?.[1] === "selected_option_id") selected = true;
    }
    if (j >= lines.length) break;
    decisionCount++;
    if (required && !selected) missingRequiredCount++;
    i = j;
  }
  return { decisionCount, missingRequiredCount };
}

export interface DecisionEntry {
  path: string;
  title: string;
  targetKind: "memory" | "wiki" | "unknown";
  status: string;
  updatedAt?: string;
  decisionCount: number;
  missingRequiredCount: number;
}

export interface MemoryEntry {
  path: string;
  id: string;
  title: string;
  status: string;
  updatedAt?: string;
  kind?: string;
  tags: string[];
}

export interface WikiEntry {
  path: string;
  id: string;
  title: string;
  pageType: string;
  status: string;
  updatedAt?: string;
  tags: string[];
}

export interface JournalEntry {
  path: string;
  docId?: string;
  decisionDocumentPath?: string;
  state?: string;
  updatedAt?: string;
  error?: string;
  createdPaths: string[];
}

const fileName = (path: string) => lastSegment(path);

/**
 * A decision document's title when its front matter has none: the proposal title its file name
 * was made from (the name after the creation time, its dashes as spaces, the first letter upper-case).
 */
export function proposalTitle(path: string): string {
  const stem = fileName(path).replace(/\.md$/i, "");
  const slug = stem.replace(/^\d{4}-?\d{2}-?\d{2}T?\d{2}[-:]?\d{2}[-:]?\d{2}(?:[.,]\d+)?Z?[-_]/, "");
  const words = slug.replace(/[-_]+/g, " ").trim();
  return words ? words[0].toUpperCase() + words.slice(1) : fileName(path);
}

export function decisionEntry(path: string, markdown: string): DecisionEntry | null {
  const fm = readFrontmatter(markdown);
  if (!fm) return null;
  const kind = text(fm, "target_kind");
  return {
    path,
    title: text(fm, "title") ?? proposalTitle(path),
    targetKind: kind === "memory" || kind === "wiki" ? kind : "unknown",
    status: text(fm, "status") ?? "unknown",
    updatedAt: text(fm, "updated_at"),
    ...countDecisions(markdown),
  };
}

export function memoryEntry(path: string, markdown: string): MemoryEntry | null {
  const fm = readFrontmatter(markdown);
  const id = fm && text(fm, "id");
  const title = fm && text(fm, "title");
  if (!fm || !id || !title) return null;
  return { path, id, title, status: text(fm, "status") ?? "unknown", updatedAt: text(fm, "updated_at"), kind: text(fm, "kind"), tags: list(fm, "tags") };
}

export function wikiEntry(path: string, markdown: string): WikiEntry | null {
  const fm = readFrontmatter(markdown);
  const id = fm && text(fm, "id");
  const title = fm && text(fm, "title");
  if (!fm || !id || !title) return null;
  return {
    path,
    id,
    title,
    pageType: text(fm, "page_type") ?? "unknown",
    status: text(fm, "status") ?? "unknown",
    updatedAt: text(fm, "updated_at"),
    tags: list(fm, "tags"),
  };
}

export function journalEntry(path: string, json: string): JournalEntry | null {
  let v: unknown;
  try {
    v = JSON.parse(json);
  } catch {
    return null;
  }
  const o = (v && typeof v === "object" && !Array.isArray(v) ? v : {}) as Record<string, unknown>;
  const s = (k: string) => (typeof o[k] === "string" ? (o[k] as string) : undefined);
  return {
    path,
    docId: s("doc_id"),
    decisionDocumentPath: s("decision_document_path"),
    state: s("state"),
    updatedAt: s("updated_at"),
    error: s("error"),
    createdPaths: Array.isArray(o.created_paths) ? o.created_paths.filter((p): p is string => typeof p === "string") : [],
  };
}

const cmp = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/** `updatedAt` descending (entries without it last), then `path` ascending. */
export function sortEntries<T extends { path: string; updatedAt?: string }>(entries: readonly T[]): T[] {
  return [...entries].sort((a, b) => {
    if (a.updatedAt !== b.updatedAt) {
      if (a.updatedAt === undefined) return 1;
      if (b.updatedAt === undefined) return -1;
      return cmp(b.updatedAt, a.updatedAt);
    }
    return cmp(a.path, b.path);
  });
}

export const INBOX_STATUSES = ["pending", "partially_applied", "needs_revision", "apply_failed"];

/** The last segment without its extension, runs of "-" and "_" as one space. */
export function displayName(path: string | null | undefined): string {
  if (!path) return "";
  const last = lastSegment(path.replace(/\\/g, "/"));
  const dot = last.lastIndexOf(".");
  const stem = dot < 0 ? last : last.slice(0, dot);
  return stem.replace(/[-_]+/g, " ").trim();
}

export type Tone = "success" | "warning" | "error" | "muted";

const TONES: Record<string, Tone> = {
  yes: "success",
  active: "success",
  applied: "success",
  committed: "success",
  initialized: "success",
  pending: "warning",
  partially_applied: "warning",
  needs_revision: "warning",
  cleanup_required: "warning",
  staged: "warning",
  no: "error",
  apply_failed: "error",
  failed: "error",
  error: "error",
};

export function badge(value: string | null | undefined): { text: string; tone: Tone } {
  if (!value) return { text: "unknown", tone: "muted" };
  return { text: value.replace(/_/g, " "), tone: TONES[value] ?? "muted" };
}

// The panel's reads: status, the knowledge files through the vault commands, apply journals and
// the context search. Reads only; a failing listing counts as empty, a failing read as a warning.

import { invoke as bridgeInvoke } from "../../platform/bridge";
import { errorText } from "../../editor/document/vault";
import type { KnowledgeClient } from "../client";
import type { KnowledgeContextResult, KnowledgeStatusResult } from "../types";
import {
  INBOX_STATUSES,
  decisionEntry,
  displayName,
  journalEntry,
  memoryEntry,
  readFrontmatter,
  sortEntries,
  wikiEntry,
  type DecisionEntry,
  type JournalEntry,
  type MemoryEntry,
  type WikiEntry,
} from "./model";

export interface FileEntry {
  name: string;
  path: string;
  is_directory: boolean;
  children?: FileEntry[];
}

export interface PanelVault {
  listDir(path: string): Promise<FileEntry[]>;
  readText(path: string): Promise<string>;
  exists(path: string): Promise<boolean>;
}

export function bridgeVault(): PanelVault {
  return {
    listDir: (path) => bridgeInvoke<FileEntry[]>("vault_list_dir", { path }),
    readText: (path) => bridgeInvoke<string>("vault_read_text", { path }),
    exists: (path) => bridgeInvoke<boolean>("vault_exists", { path }),
  };
}

export const DECISIONS_DIR = "Knowledge/decisions";
export const MEMORY_DIR = "Knowledge/memory";
export const WIKI_DIR = "Knowledge/wiki";
export const JOURNAL_DIR = ".tavo/knowledge/apply-journal";
const SHOWN = 8;
const SAFE_ID = /^[A-Za-z0-9_-]+$/;

const isMarkdown = (e: FileEntry) => !e.is_directory && e.name.endsWith(".md");

async function markdownFiles(vault: PanelVault, dir: string, deep: boolean): Promise<string[]> {
  let entries: FileEntry[];
  try {
    entries = await vault.listDir(dir);
  } catch {
    return [];
  }
  const out: string[] = [];
  const walk = (list: FileEntry[] | undefined) => {
    for (const e of list ?? []) {
      if (isMarkdown(e)) out.push(e.path);
      else if (deep && e.is_directory) walk(e.children);
    }
  };
  walk(Array.isArray(entries) ? entries : []);
  return out;
}

export interface PanelData {
  status: KnowledgeStatusResult | null;
  inbox: DecisionEntry[];
  memory: MemoryEntry[];
  wiki: WikiEntry[];
  journals: JournalEntry[];
  warnings: string[];
}

async function readEach<T>(
  vault: PanelVault,
  paths: string[],
  parse: (path: string, text: string) => T | null,
  warnings: string[],
): Promise<T[]> {
  const read = await Promise.all(
    paths.map(async (path): Promise<T | null> => {
      try {
        return parse(path, await vault.readText(path));
      } catch (err) {
        warnings.push(`Read failed for ${path}: ${errorText(err)}`);
        return null;
      }
    }),
  );
  return read.filter((x) => x !== null) as T[];
}

/**
 * The vault listing holds only Markdown files, so journals are found by name: the journal of a
 * decision document is named after its front matter id.
 */
async function journals(vault: PanelVault, docIds: string[], warnings: string[]): Promise<JournalEntry[]> {
  const paths: string[] = [];
  for (const id of new Set(docIds.filter((id) => SAFE_ID.test(id)))) {
    const path = `${JOURNAL_DIR}/${id}.json`;
    try {
      if (await vault.exists(path)) paths.push(path);
    } catch {
      /* no journal to show */
    }
  }
  return sortEntries(await readEach(vault, paths, journalEntry, warnings));
}

export async function loadPanel(vault: PanelVault, client: Pick<KnowledgeClient, "status"> | undefined): Promise<PanelData> {
  const warnings: string[] = [];
  let status: KnowledgeStatusResult | null = null;
  if (client) {
    const answer = await client.status();
    if (answer.ok) status = answer.value;
    else warnings.push(`${answer.error.code}: ${answer.error.message}`);
  }
  const docIds: string[] = [];
  const [decisions, memory, wiki] = await Promise.all([
    markdownFiles(vault, DECISIONS_DIR, false).then((paths) =>
      readEach(
        vault,
        paths,
        (path, text) => {
          const id = readFrontmatter(text)?.id;
          if (typeof id === "string") docIds.push(id);
          return decisionEntry(path, text);
        },
        warnings,
      ),
    ),
    markdownFiles(vault, MEMORY_DIR, false).then((paths) => readEach(vault, paths, memoryEntry, warnings)),
    markdownFiles(vault, WIKI_DIR, true).then((paths) => readEach(vault, paths, wikiEntry, warnings)),
  ]);
  return {
    status,
    inbox: sortEntries(decisions.filter((d) => INBOX_STATUSES.includes(d.status))).slice(0, SHOWN),
    memory: sortEntries(memory).slice(0, SHOWN),
    wiki: sortEntries(wiki).slice(0, SHOWN),
    journals: await journals(vault, docIds, warnings),
    warnings,
  };
}

export type ContextOutcome = { kind: "none" } | { kind: "result"; value: KnowledgeContextResult } | { kind: "error"; message: string };

/** The context search for the field text, else for the active document's display name. */
export async function searchContext(
  client: Pick<KnowledgeClient, "knowledgeContext">,
  field: string,
  activePath: string | null,
): Promise<ContextOutcome> {
  const query = field.trim() || displayName(activePath);
  if (!query) return { kind: "none" };
  const request: Record<string, unknown> = { query };
  if (activePath) request.active_path = activePath;
  request.limit = 5;
  request.include = ["memory", "wiki"];
  const answer = await client.knowledgeContext(request);
  return answer.ok ? { kind: "result", value: answer.value } : { kind: "error", message: `${answer.error.code}: ${answer.error.message}` };
}

// The note list behind wikilink autocomplete and the edit popover, and its scoring.

import { parentFolder } from "../tabs/paths";

export interface NoteItem {
  name: string;
  path: string;
  folder: string;
}

export interface FileTreeEntry {
  name: string;
  path: string;
  is_directory?: boolean;
  children?: readonly FileTreeEntry[];
}

/** Every Markdown file of the explorer's (already sorted) tree, depth first in tree order. */
export function noteList(tree: readonly FileTreeEntry[]): NoteItem[] {
  const out: NoteItem[] = [];
  const walk = (entries: readonly FileTreeEntry[]) => {
    for (const e of entries) {
      if (e.children) walk(e.children);
      else if (!e.is_directory && e.name.endsWith(".md")) {
        out.push({ name: e.name.slice(0, -3), path: e.path, folder: parentFolder(e.path) });
      }
    }
  };
  walk(tree);
  return out;
}

/**
 * Candidates for a query, excluding the current file: a name starting with the query scores
 * 100 − length, a name containing it 50 − length, a path containing it 0; best first, ties in
 * tree order.
 */
export function rankNotes(notes: readonly NoteItem[], query: string, currentPath: string | null): NoteItem[] {
  const current = currentPath?.toLowerCase() ?? null;
  const pool = notes.filter((n) => n.path.toLowerCase() !== current);
  if (!query) return pool;
  const q = query.toLowerCase();
  const scored: { note: NoteItem; score: number; index: number }[] = [];
  pool.forEach((note, index) => {
    const name = note.name.toLowerCase();
    let score: number | null = null;
    if (name.startsWith(q)) score = 100 - Math.min(note.name.length, 99);
    else if (name.includes(q)) score = 50 - Math.min(note.name.length, 49);
    else if (note.path.toLowerCase().includes(q)) score = 0;
    if (score !== null) scored.push({ note, score, index });
  });
  scored.sort((a, b) => b.score - a.score || a.index - b.index);
  return scored.map((s) => s.note);
}

/** The query when the text before the caret ends with "[[" and characters other than "[", "]" and "|". */
export function wikilinkQuery(textBefore: string): { query: string; offset: number } | null {
  const m = /\[\[([^[\]|]*)$/.exec(textBefore);
  return m ? { query: m[1], offset: m.index } : null;
}

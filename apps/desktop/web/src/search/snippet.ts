// How a hit's snippet reads in the lists: wikilinks as their text, the query's terms marked, the
// heading of a heading hit shown once, and the hits of one note kept together.

import type { SimpleSearchHit } from "./types";

const WIKILINK = /\[\[([^\]|\n]+)(?:\|([^\]\n]+))?\]\]/g;

/** The snippet with each `[[target|alias]]` shown as its alias, else its target's name. */
export function readableSnippet(snippet: string): string {
  return snippet.replace(WIKILINK, (_m, target: string, alias?: string) => {
    if (alias?.trim()) return alias.trim();
    const name = target.split("#")[0].split("/").pop() ?? target;
    return name.replace(/\.md$/i, "").trim() || target;
  });
}

/** Whether the snippet only repeats the hit's own heading (already shown as its section). */
export function repeatsHeading(hit: SimpleSearchHit): boolean {
  const heading = hit.sectionPath.at(-1);
  if (!heading) return false;
  const text = hit.snippet.replace(/^[#\s]+/, "").replace(/^…|…$/g, "").trim();
  return text.toLowerCase() === heading.trim().toLowerCase();
}

export interface Marked {
  text: string;
  mark: boolean;
}

const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/**
 * The text cut into plain and marked parts: each term of a simple query (case-insensitive), or
 * the matches of a regular-expression query (when the page can read it as one).
 */
export function markTerms(text: string, query: string, mode: "simple" | "regex" = "simple", caseSensitive = false): Marked[] {
  let pattern: RegExp | null = null;
  if (mode === "regex") {
    try {
      pattern = query ? new RegExp(query, caseSensitive ? "gu" : "giu") : null;
    } catch {
      pattern = null;
    }
  } else {
    const terms = query
      .split(/\s+/)
      .map((t) => t.replace(/^["'(]+|["'),.;:!?*]+$/g, ""))
      .filter((t) => t.length > 0)
      .sort((a, b) => b.length - a.length);
    pattern = terms.length ? new RegExp(terms.map(escapeRegExp).join("|"), "giu") : null;
  }
  if (!pattern) return [{ text, mark: false }];
  const out: Marked[] = [];
  let at = 0;
  for (const m of text.matchAll(pattern)) {
    if (!m[0]) continue;
    const start = m.index ?? 0;
    if (start > at) out.push({ text: text.slice(at, start), mark: false });
    out.push({ text: m[0], mark: true });
    at = start + m[0].length;
  }
  if (at < text.length) out.push({ text: text.slice(at), mark: false });
  return out.length ? out : [{ text, mark: false }];
}

/** The hits with those of one note gathered after its best one, otherwise in the order received. */
export function groupByNote<T extends { docId: string }>(items: T[]): T[] {
  const groups = new Map<string, T[]>();
  for (const hit of items) {
    const group = groups.get(hit.docId);
    if (group) group.push(hit);
    else groups.set(hit.docId, [hit]);
  }
  return [...groups.values()].flat();
}

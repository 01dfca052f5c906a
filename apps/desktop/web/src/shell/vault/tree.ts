// Pure helpers over the explorer's tree: sort order, lookups and path arithmetic. Lookups ignore
// case; a path lies inside a folder when it equals it or begins with it and "/".

import type { FileEntry } from "./client";

// The order is the application's own rather than a collator of the page engine's locale, so the
// window and a browser list one vault alike: punctuation and white space ignored, letters that
// differ only in case or accents equal, digit runs compared as numbers (before letters); equal
// names fall back to the paths, compared by code point.
type Token = string | bigint;

function nameTokens(name: string): Token[] {
  const out: Token[] = [];
  for (const run of name.normalize("NFD").match(/\d+|\D+/g) ?? []) {
    if (/^\d/.test(run)) out.push(BigInt(run));
    else {
      const folded = run.replace(/[\p{M}\p{P}\p{White_Space}]/gu, "").toLowerCase();
      if (!folded) continue;
      // Text on both sides of an ignored run reads as one word ("a-b" as "ab").
      if (typeof out[out.length - 1] === "string") out[out.length - 1] += folded;
      else out.push(folded);
    }
  }
  return out;
}

function compareCodePoints(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function compareNames(a: string, b: string): number {
  const x = nameTokens(a);
  const y = nameTokens(b);
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const p = x[i];
    const q = y[i];
    if (typeof p === "bigint" && typeof q === "bigint") {
      if (p !== q) return p < q ? -1 : 1;
    } else if (typeof p === "bigint" || typeof q === "bigint") {
      return typeof p === "bigint" ? -1 : 1;
    } else {
      const c = compareCodePoints(p, q);
      if (c !== 0) return c;
    }
  }
  return x.length - y.length;
}

/** Folders first, then names in natural order; equal names fall back to the paths. */
export function compareEntries(a: FileEntry, b: FileEntry): number {
  if (a.is_directory !== b.is_directory) return a.is_directory ? -1 : 1;
  return compareNames(a.name, b.name) || compareCodePoints(a.path, b.path);
}

export function sortTree(entries: readonly FileEntry[]): FileEntry[] {
  return [...entries]
    .map((e) => (e.children ? { ...e, children: sortTree(e.children) } : e))
    .sort(compareEntries);
}

export function findEntry(tree: readonly FileEntry[], path: string): FileEntry | undefined {
  const want = path.toLowerCase();
  for (const e of tree) {
    const lower = e.path.toLowerCase();
    if (lower === want) return e;
    if (e.children && want.startsWith(lower + "/")) {
      const hit = findEntry(e.children, path);
      if (hit) return hit;
    }
  }
  return undefined;
}

/** The entry whose path is exactly `path` (case counts). */
export function findExact(tree: readonly FileEntry[], path: string): FileEntry | undefined {
  for (const e of tree) {
    if (e.path === path) return e;
    if (e.children) {
      const hit = findExact(e.children, path);
      if (hit) return hit;
    }
  }
  return undefined;
}

export function isInside(path: string, folder: string): boolean {
  const p = path.toLowerCase();
  const f = folder.toLowerCase();
  return p === f || p.startsWith(f + "/");
}

export function joinPath(folder: string, name: string): string {
  return folder ? `${folder}/${name}` : name;
}

export function parentOf(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? "" : path.slice(0, i);
}

export function baseName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/** `path` moved along with a rename of `from` to `to`, or unchanged when outside it. */
export function movePath(path: string, from: string, to: string): string {
  return isInside(path, from) ? to + path.slice(from.length) : path;
}

/** A file's name split for editing: the part before the last dot and the extension set apart. */
export function splitExtension(name: string, isDir: boolean): { stem: string; ext: string | null } {
  const dot = name.lastIndexOf(".");
  if (isDir || dot <= 0 || dot === name.length - 1) return { stem: name, ext: null };
  return { stem: name.slice(0, dot), ext: name.slice(dot) };
}

/** The first free note path in `folder`: "Untitled.md", then "Untitled 1.md", "Untitled 2.md" … */
export function untitledPath(folder: string, taken: (path: string) => boolean): string {
  for (let n = 0; ; n++) {
    const path = joinPath(folder, `${n === 0 ? "Untitled" : `Untitled ${n}`}.md`);
    if (!taken(path)) return path;
  }
}

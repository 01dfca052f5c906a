// Pure helpers over the explorer's tree: sort order, lookups and path arithmetic. Lookups ignore
// case; a path lies inside a folder when it equals it or begins with it and "/".

import type { FileEntry } from "./client";

const nameOrder = new Intl.Collator(undefined, {
  usage: "sort",
  sensitivity: "base",
  numeric: true,
  ignorePunctuation: true,
});
const pathOrder = new Intl.Collator(undefined, { usage: "sort" });

/** Folders first, then names in natural order; equal names fall back to the paths. */
export function compareEntries(a: FileEntry, b: FileEntry): number {
  if (a.is_directory !== b.is_directory) return a.is_directory ? -1 : 1;
  return nameOrder.compare(a.name, b.name) || pathOrder.compare(a.path, b.path);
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

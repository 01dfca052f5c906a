// Path rules of the tab store: compared case-insensitively, a path lies under a folder when
// its lower-case form begins with the folder's followed by "/".

export const DIFF_PREFIX = "diff://";

export function samePath(a: string, b: string): boolean {
  return a.length === b.length && a.toLowerCase() === b.toLowerCase();
}

export function isUnder(path: string, folder: string): boolean {
  return path.toLowerCase().startsWith(folder.toLowerCase() + "/");
}

/** Backslashes become "/" and the path is lower-cased (for handle and apply-state lookups). */
export function normalisePath(path: string): string {
  return path.replace(/\\/g, "/").toLowerCase();
}

export function lastSegment(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? path : path.slice(i + 1);
}

export function parentFolder(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? "" : path.slice(0, i);
}

/** The vault path shown by an editor tab or the source path of a diff tab. */
export function sourcePath(tab: { type: string; filePath: string | null }): string | null {
  if (!tab.filePath) return null;
  if (tab.type === "editor") return tab.filePath;
  if (tab.type === "diff" && tab.filePath.startsWith(DIFF_PREFIX)) return tab.filePath.slice(DIFF_PREFIX.length);
  return null;
}

/** A path remapped by a rename of oldPath to newPath, or null when it is not affected. */
export function remapPath(path: string, oldPath: string, newPath: string, isDirectory: boolean): string | null {
  if (samePath(path, oldPath)) return newPath;
  if (isDirectory && isUnder(path, oldPath)) return newPath + path.slice(oldPath.length);
  return null;
}

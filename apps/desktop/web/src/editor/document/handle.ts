// The active document handle: the one editable pane that is mounted registers how to save,
// reload and read the checksum of its document.

import { normalisePath } from "../tabs/paths";
import type { SaveResult } from "./session";

export interface ActiveDocumentHandle {
  tabId: string;
  filePath: string;
  save(): Promise<SaveResult>;
  reloadFromDisk(): Promise<SaveResult>;
  getChecksum(): string | null;
}

let current: ActiveDocumentHandle | null = null;

/** Registers a handle, replacing any earlier one; the remover drops it only while it is still registered. */
export function registerActiveDocument(handle: ActiveDocumentHandle): () => void {
  current = handle;
  return () => {
    if (current === handle) current = null;
  };
}

/** The handle for a path (compared normalised), or the handle itself when no path is given. */
export function activeDocument(path?: string | null): ActiveDocumentHandle | null {
  if (!current) return null;
  if (path === undefined || path === null) return current;
  return normalisePath(current.filePath) === normalisePath(path) ? current : null;
}

export function clearActiveDocument(): void {
  current = null;
}

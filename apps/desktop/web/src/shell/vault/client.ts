// The vault commands the front end sends, each path argument checked before anything is sent.

import { invoke as bridgeInvoke } from "../../platform/bridge";

export interface FileEntry {
  name: string;
  path: string;
  is_directory: boolean;
  children?: FileEntry[];
}

export type DeleteMode = "trash" | "tavo-trash" | "permanent";
export type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

/** Refuses NUL bytes, absolute paths and ".." segments; the empty path passes. */
export function checkVaultPath(path: string): void {
  if (path.includes("\0")) throw new Error(`Invalid vault path (null byte): ${JSON.stringify(path)}`);
  if (/^[/\\]/.test(path) || /^[A-Za-z]:[/\\]/.test(path)) throw new Error(`Invalid vault path (absolute): ${path}`);
  if (path.split(/[/\\]/).includes("..")) throw new Error(`Invalid vault path (traversal): ${path}`);
}

export function createVaultClient(invoke: Invoke = bridgeInvoke) {
  const checked = async <T>(name: string, args: Record<string, unknown>, ...paths: string[]): Promise<T> => {
    for (const p of paths) checkVaultPath(p);
    return invoke<T>(name, args);
  };
  return {
    open: (path: string) => invoke<void>("vault_open", { path }),
    close: () => invoke<void>("vault_close"),
    readText: (path: string) => checked<string>("vault_read_text", { path }, path),
    writeText: (path: string, content: string) => checked<void>("vault_write_text", { path, content }, path),
    readWithChecksum: (path: string) =>
      checked<{ content: string; checksum: string }>("vault_read_with_checksum", { path }, path),
    writeWithChecksum: (path: string, content: string, checksum: string | null) =>
      checked<unknown>("vault_write_with_checksum", { path, content, checksum }, path),
    list: (path = "") => checked<FileEntry[]>("vault_list_dir", { path }, path),
    exists: (path: string) => checked<boolean>("vault_exists", { path }, path),
    mkdir: (path: string) => checked<void>("vault_mkdir", { path }, path),
    delete: (path: string, mode: string) => checked<void>("vault_delete", { path, mode }, path),
    trashPath: (ensureExists = true) => invoke<string>("vault_get_trash_path", { ensureExists }),
    emptyTrash: () => invoke<void>("vault_empty_trash"),
    rename: (from: string, to: string) => checked<void>("vault_rename", { from, to }, from, to),
    chooseDirectory: () => invoke<string | null>("vault_choose_directory"),
  };
}

export type VaultClient = ReturnType<typeof createVaultClient>;

// The two checksum-guarded vault commands the editor uses.

import { invoke as bridgeInvoke } from "../../platform/bridge";

export interface ReadResult {
  content: string;
  checksum: string;
}

export type WriteResult =
  | { status: "Written"; checksum: string }
  | { status: "Conflict"; expected: string; actual: string };

export interface DocumentVault {
  read(path: string): Promise<ReadResult>;
  write(path: string, content: string, checksum: string): Promise<WriteResult>;
}

type Invoke = <T>(name: string, args: Record<string, unknown>) => Promise<T>;

export function createDocumentVault(invoke: Invoke = bridgeInvoke): DocumentVault {
  return {
    read: (path) => invoke<ReadResult>("vault_read_with_checksum", { path }),
    write: (path, content, checksum) => invoke<WriteResult>("vault_write_with_checksum", { path, content, checksum }),
  };
}

/** The text of a failure: the command's message string, or the error's message. */
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object" && typeof (err as { message?: unknown }).message === "string") {
    return (err as { message: string }).message;
  }
  return String(err);
}

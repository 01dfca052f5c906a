// Files of the open vault as addresses an <img> can load: the native side serves them read-only
// under /vault-file/ on the page's own origin. The window's scheme needs nothing more; the
// loopback bridge wants its token, which an address must not carry, so there the bytes are
// fetched with it (once the server has proved it holds it) and shown from a blob.

import { inDesktopWindow, nativeFetch } from "./bridge";

export const VAULT_FILE_PREFIX = "/vault-file/";

/** The request path of a vault path, each name percent-encoded. */
export function vaultFilePath(path: string): string {
  return VAULT_FILE_PREFIX + path.split("/").filter(Boolean).map(encodeURIComponent).join("/");
}

export interface VaultFileUrl {
  url: string;
  release(): void;
}

/** An address for the file, or null when it is missing or refused. */
export async function vaultFileUrl(path: string): Promise<VaultFileUrl | null> {
  const address = vaultFilePath(path);
  if (inDesktopWindow()) return { url: address, release: () => {} };
  let res: Response;
  try {
    res = await nativeFetch(address);
  } catch {
    return null;
  }
  if (!res.ok) return null;
  const url = URL.createObjectURL(await res.blob());
  return { url, release: () => URL.revokeObjectURL(url) };
}

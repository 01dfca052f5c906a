// Closing the window ends the application: the native side first asks the page, which writes
// what was typed and answers whether it may end. It asks the user only when an edit could not
// be written.

import { t } from "../i18n";

declare global {
  interface Window {
    /** Called by the native window before it ends the application; true lets it end. */
    __TAVO_QUIT__?: () => Promise<boolean>;
  }
}

export interface QuitDeps {
  /** Names of the notes whose edits are not written. */
  unsaved(): string[];
  /** Whether the mounted editor holds edits that are not written. */
  mountedDirty(): boolean;
  /** Writes the mounted editor's newest text; answers once the write is answered. */
  saveMounted(): Promise<{ status: string }>;
  ask(message: string): boolean;
}

// Keys that land while a write runs take one more write; a note typed into without pause
// stops after these many and asks.
const MAX_WRITES = 8;

/** Writes the edits; true when nothing is left unwritten or the user chose to quit without it. */
export async function prepareQuit(deps: QuitDeps): Promise<boolean> {
  for (let n = 0; n < MAX_WRITES && deps.mountedDirty(); n++) {
    let status: string;
    try {
      status = (await deps.saveMounted()).status;
    } catch (err) {
      console.error("[Window] Failed to save before quitting", err);
      break;
    }
    if (status !== "saved") break;
  }
  const left = deps.unsaved();
  if (!left.length) return true;
  return deps.ask(t("vault.unsaved.quit", { names: left.join(", ") }));
}

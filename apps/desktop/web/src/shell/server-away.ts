// Serve mode: while the native server is away (stopped, restarting after an update) a notice at
// the top of the page says so; when it answers again on the same address the page writes what it
// has unsaved and starts over against the new process.

import { t } from "../i18n";
import { invoke, onBridgeReturn, onBridgeStatus, type BridgeStatus } from "../platform/bridge";
import { flushEdits, vaultStore } from "./state";

let notice: HTMLElement | null = null;

function show(status: BridgeStatus): void {
  if (status === "connected") {
    notice?.remove();
    notice = null;
    return;
  }
  if (!notice) {
    notice = document.createElement("div");
    notice.setAttribute("role", "status");
    notice.dataset.testid = "server-away";
    Object.assign(notice.style, {
      position: "fixed",
      top: "8px",
      left: "50%",
      transform: "translateX(-50%)",
      zIndex: "10000",
      padding: "6px 14px",
      borderRadius: "6px",
      background: "#1f2937",
      color: "#ffffff",
      font: "13px system-ui, sans-serif",
      boxShadow: "0 2px 8px rgba(0, 0, 0, 0.3)",
    });
    document.body.appendChild(notice);
  }
  notice.textContent = status === "away" ? t("bridge.away") : t("bridge.refused");
}

async function resume(): Promise<void> {
  // A process started without the vault the page had open gets it again before anything is
  // written, and one still opening it (given on its command line) answers once it has: an open
  // of the vault already open answers at once.
  const root = vaultStore.state.rootPath;
  if (root) await invoke("vault_open", { path: root }).catch((err) => console.warn("[Bridge] reopening the vault failed", err));
  // Unsaved edits stay in the page when they cannot be written; the page then goes on as it is.
  if (await flushEdits(() => false)) window.location.reload();
}

export function watchServer(): void {
  onBridgeStatus(show);
  onBridgeReturn(() => void resume());
}

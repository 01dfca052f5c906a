// The apply flow of an open decision document: save it through its editor handle, then ask the
// native side to apply exactly the bytes saved (by checksum), then reload what the apply wrote.

import { activeDocument, type ActiveDocumentHandle } from "../editor/document/handle";
import { errorText } from "../editor/document/vault";
import { normalisePath } from "../editor/tabs/paths";
import type { ApplyStore } from "./apply-state";
import type { KnowledgeClient } from "./client";
import { knowledgeChecksum } from "./sha256";
import type { ApplyDecisionDocumentResult, KnowledgeError } from "./types";

export function isDecisionDocumentPath(path: string | null | undefined): path is string {
  if (!path) return false;
  const p = normalisePath(path);
  return p.startsWith("knowledge/decisions/") && p.endsWith(".md");
}

export interface ApplyEnv {
  client: Pick<KnowledgeClient, "applyDecisionDocument">;
  store: ApplyStore;
  /** The vault path of the active editor tab, or null. */
  activePath: () => string | null;
  hasEditor: () => boolean;
  handle?: (path: string) => ActiveDocumentHandle | null;
}

const failure = (code: string, message: string, details?: Record<string, unknown>): KnowledgeError =>
  details ? { code, message, details } : { code, message };

/** Runs the whole flow; every failure ends as a recorded error state, nothing is thrown. */
export async function applyActiveDecisionDocument(env: ApplyEnv): Promise<void> {
  const path = env.activePath();
  if (!isDecisionDocumentPath(path)) {
    env.store.record({ status: "error", path: path || null, error: failure("INVALID_ARGUMENT", "No decision document") });
    return;
  }
  const handle = env.hasEditor() ? (env.handle ?? activeDocument)(path) : null;
  if (!handle) {
    env.store.record({ status: "error", path, error: failure("INVALID_ARGUMENT", "Editor is not ready") });
    return;
  }
  env.store.record({ status: "applying", path });
  try {
    const saved = await handle.save();
    if (saved.status !== "saved") {
      const error =
        saved.status === "conflict"
          ? failure("DOCUMENT_CHANGED", "Document changed before apply", {
              expected_checksum: saved.expected,
              actual_checksum: saved.actual,
            })
          : saved.status === "error"
            ? failure("IO_ERROR", saved.message)
            : failure("DOCUMENT_CHANGED", `Document could not be saved: ${saved.reason}`);
      env.store.record({ status: "error", path, error });
      return;
    }
    const answer = await env.client.applyDecisionDocument({
      path,
      expected_checksum: knowledgeChecksum(saved.content),
      source: "editor_document_apply",
    });
    if (!answer.ok) {
      env.store.record({ status: "error", path, error: answer.error });
      return;
    }
    await handle.reloadFromDisk();
    env.store.record({ status: "applied", path, result: answer.value });
  } catch (err) {
    env.store.record({ status: "error", path, error: failure("IO_ERROR", errorText(err)) });
  }
}

/** The status line of a finished apply. */
export function appliedSummary(result: ApplyDecisionDocumentResult): string {
  const committed = (result.committed_memory_paths?.length ?? 0) + (result.committed_wiki_paths?.length ?? 0);
  let line =
    `${result.status} · committed ${committed}` +
    ` · rejected ${result.rejected_decision_ids?.length ?? 0}` +
    ` · revision ${result.needs_revision_decision_ids?.length ?? 0}`;
  if (result.journal_cleanup_required === true) line += " · cleanup required";
  return line;
}

/** The title and message shown for a failed apply. */
export function applyErrorText(error: KnowledgeError): { title: string; message: string } {
  if (error.code === "DOCUMENT_CHANGED") {
    if (error.message.includes("Wiki page changed before apply")) {
      return {
        title: "Target wiki page changed",
        message:
          "This update proposal is based on an older wiki page. Read the current wiki page and create a fresh update proposal before applying.",
      };
    }
    return { title: "Decision document changed", message: "Reload the decision document, review the current content, and apply again." };
  }
  return { title: "Apply failed", message: error.message };
}

export const APPLY_LABELS: Record<string, string> = {
  idle: "Apply document",
  applying: "Applying...",
  applied: "Applied",
  error: "Apply failed",
};

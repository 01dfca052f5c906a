// Apply states of decision documents, by normalised path, plus one global state that mirrors
// the most recent change. Lives only in memory.

import { createSignal } from "solid-js";
import { createStore, reconcile } from "solid-js/store";
import { normalisePath } from "../editor/tabs/paths";
import type { ApplyDecisionDocumentResult, KnowledgeError } from "./types";

export type ApplyState =
  | { status: "idle"; path: null }
  | { status: "applying"; path: string }
  | { status: "applied"; path: string; result: ApplyDecisionDocumentResult }
  | { status: "error"; path: string | null; error: KnowledgeError };

export const IDLE: ApplyState = { status: "idle", path: null };

export function createApplyStore() {
  const [byPath, setByPath] = createStore<Record<string, ApplyState>>({});
  const [global, setGlobal] = createSignal<ApplyState>(IDLE);

  return {
    /** A state with a path sets its entry and the global state; one without a path only the global state. */
    record(state: ApplyState): void {
      if (state.path) setByPath(normalisePath(state.path), state);
      setGlobal(state);
    },
    /** Idles one path (and the global state when it belongs to it), or everything without a path. */
    clear(path?: string | null): void {
      if (!path) {
        setByPath(reconcile({}));
        setGlobal(IDLE);
        return;
      }
      const key = normalisePath(path);
      setByPath(key, IDLE);
      const g = global();
      if (g.path && normalisePath(g.path) === key) setGlobal(IDLE);
    },
    get(path?: string | null): ApplyState {
      if (path === undefined || path === null) return global();
      return byPath[normalisePath(path)] ?? IDLE;
    },
  };
}

export type ApplyStore = ReturnType<typeof createApplyStore>;

export const applyStore = createApplyStore();

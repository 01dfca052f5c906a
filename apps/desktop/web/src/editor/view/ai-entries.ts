// The AI entries of the editor's context menu, filled in by the chat plug-in when it is active.

import { createSignal } from "solid-js";
import type { EditorView } from "prosemirror-view";
import type { TextKey } from "../../i18n";

export const AI_SKILLS: { id: string; label: TextKey }[] = [
  { id: "improve", label: "editor.ai.improve_writing" },
  { id: "proofread", label: "editor.ai.proofread" },
  { id: "explain", label: "editor.ai.explain" },
  { id: "summarize", label: "editor.ai.summarize" },
  { id: "translate", label: "editor.ai.translate" },
];

export interface AiEntries {
  /** Whether the chat can take a request now. */
  available(): boolean;
  runSkill(id: string, view: EditorView): void;
}

const [entries, setEntries] = createSignal<AiEntries | null>(null);

export function setAiEntries(next: AiEntries | null): void {
  setEntries(() => next);
}

export const aiEntries = entries;

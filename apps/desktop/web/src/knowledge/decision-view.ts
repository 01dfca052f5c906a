// The decision view's reading of a decision node's attributes, with defaults for malformed values.

import type { DecisionOption } from "../editor/markdown/decision";

export interface DecisionViewState {
  id: string;
  proposalId: string;
  targetChangeId: string;
  question: string;
  selectionMode: string;
  required: boolean;
  status: string;
  selectedOptionId: string | null;
  options: DecisionOption[];
  otherText: string | null;
  resolvedAt: string | null;
}

const str = (v: unknown, fallback: string) => (typeof v === "string" ? v : fallback);
const optional = (v: unknown) => (typeof v === "string" ? v : null);

export function decisionViewState(attrs: Record<string, unknown>): DecisionViewState {
  const options = Array.isArray(attrs.options)
    ? attrs.options
        .filter((o): o is Record<string, unknown> => !!o && typeof o === "object" && typeof o.id === "string" && typeof o.label === "string")
        .map((o) => ({ id: o.id as string, label: o.label as string, requires_input: o.requires_input === true }))
    : [];
  return {
    id: str(attrs.id, ""),
    proposalId: str(attrs.proposalId, ""),
    targetChangeId: str(attrs.targetChangeId, ""),
    question: str(attrs.question, "Remember this memory?"),
    selectionMode: str(attrs.selectionMode, "single"),
    required: typeof attrs.required === "boolean" ? attrs.required : true,
    status: str(attrs.status, "pending"),
    selectedOptionId: optional(attrs.selectedOptionId),
    options,
    otherText: optional(attrs.otherText),
    resolvedAt: optional(attrs.resolvedAt),
  };
}

/** The validation message of a decision, or null when it is complete. */
export function decisionValidation(d: DecisionViewState, note: string): string | null {
  const selected = d.options.find((o) => o.id === d.selectedOptionId);
  if (d.required && !selected) return "Selection required";
  if (selected?.requires_input && note.trim() === "") return "Revision note required";
  return null;
}

const INTERACTIVE = 'textarea, input, select, button, [contenteditable="true"], [contenteditable=""], [data-tavo-decision-interactive]';

/** Events that start inside one of the view's controls belong to the view, not to the editor. */
export function decisionStopEvent(event: Event): boolean {
  const target = event.target;
  if (!(target instanceof Element)) return false;
  // The editor's own root is editable too: only controls inside the view count.
  const control = target.closest(INTERACTIVE);
  return control !== null && control.closest("[data-tavo-decision-node]") !== null;
}

const PROPOSAL_KINDS: Record<string, "memory" | "wiki"> = { "tavo-memory-proposal": "memory", "tavo-wiki-proposal": "wiki" };

function unquote(v: string): string {
  const t = v.trim();
  if (t.length >= 2 && t.startsWith("'") && t.endsWith("'")) return t.slice(1, -1).replace(/''/g, "'");
  if (t.length >= 2 && t.startsWith('"') && t.endsWith('"')) return t.slice(1, -1).replace(/\\(["\\])/g, "$1");
  return t;
}

export interface ProposalSubject {
  kind: "memory" | "wiki";
  title: string;
}

/**
 * What each proposal block of a decision document proposes, by its change id (the block's own
 * `id`): the kind and the title of the memory item or wiki page.
 */
export function proposalSubjects(blocks: Iterable<{ language: string; text: string }>): Map<string, ProposalSubject> {
  const out = new Map<string, ProposalSubject>();
  for (const b of blocks) {
    const kind = PROPOSAL_KINDS[b.language];
    if (!kind) continue;
    const id = /^id:[ \t]*(.+)$/m.exec(b.text);
    const title = /^[ \t]+title:[ \t]*(.+)$/m.exec(b.text);
    if (id && title) out.set(unquote(id[1]), { kind, title: unquote(title[1]) });
  }
  return out;
}

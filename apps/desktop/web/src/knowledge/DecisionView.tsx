// The node view of a decision block: question, status, apply button and state, the options as a
// radio group and the revision note. It writes only the selected option and the note.

import { For, Show, createEffect, createMemo, createSignal, on } from "solid-js";
import type { Node as PMNode } from "prosemirror-model";
import type { EditorView } from "prosemirror-view";
import { commandRegistry } from "../commands";
import { activeDocumentPath } from "./active";
import { APPLY_LABELS, appliedSummary, applyErrorText } from "./apply";
import { applyStore } from "./apply-state";
import { decisionValidation, decisionViewState, proposalSubjects } from "./decision-view";
import "./knowledge.css";

export const APPLY_COMMAND = "knowledge.applyDecisionDocument";

interface Props {
  node: PMNode;
  view?: EditorView;
  updateAttrs: (attrs: Record<string, unknown>) => void;
}

const keepSelection = (e: MouseEvent) => e.preventDefault();

export function DecisionView(props: Props) {
  const d = () => decisionViewState(props.node.attrs);
  const [note, setNote] = createSignal(d().otherText ?? "");
  // Only a real change of the stored note resets the local one, not every update of the node.
  const storedNote = createMemo(() => d().otherText);
  createEffect(on(storedNote, (text) => setNote(text ?? ""), { defer: true }));

  // The memory or wiki page the decision asks about, from the document's proposal blocks.
  const subject = createMemo(() => {
    const doc = props.view?.state.doc;
    if (!doc || !d().targetChangeId) return null;
    const blocks: { language: string; text: string }[] = [];
    doc.descendants((n) => {
      if (n.type.name === "codeBlock") blocks.push({ language: String(n.attrs.language ?? ""), text: n.textContent });
      return n.isBlock && n.type.name !== "codeBlock";
    });
    return proposalSubjects(blocks).get(d().targetChangeId) ?? null;
  });
  const pending = () => d().status === "pending";
  const path = () => activeDocumentPath();
  const apply = () => applyStore.get(path());
  const selected = () => d().options.find((o) => o.id === d().selectedOptionId);
  const validation = () => decisionValidation(d(), note());
  const noteValue = () => (note() === "" ? null : note());

  function commitNote() {
    if (!pending()) return;
    if (noteValue() !== d().otherText) props.updateAttrs({ otherText: noteValue() });
  }

  function choose(id: string) {
    if (!pending()) return;
    applyStore.clear(path());
    props.updateAttrs({ selectedOptionId: id, otherText: noteValue() });
  }

  return (
    <div
      class="knowledge-decision"
      contentEditable={false}
      data-tavo-decision-node=""
      data-invalid={validation() ? "true" : "false"}
      data-resolved={pending() ? "false" : "true"}
    >
      <div class="knowledge-decision-header" data-tavo-decision-header="">
        <span class="knowledge-decision-title" data-tavo-decision-title="">
          {d().question}
        </span>
        <span class="knowledge-badge" data-tone={pending() ? "warning" : "muted"} data-tavo-decision-status="">
          {d().status}
        </span>
        <button
          type="button"
          class="tavo-button knowledge-decision-apply"
          data-tavo-decision-apply=""
          data-status={apply().status}
          disabled={apply().status === "applying"}
          onMouseDown={keepSelection}
          onClick={() => {
            commitNote();
            commandRegistry.execute(APPLY_COMMAND);
          }}
        >
          {APPLY_LABELS[apply().status]}
        </button>
      </div>
      <Show when={subject()}>
        {(s) => (
          <div class="knowledge-decision-subject" data-tavo-decision-subject="">
            <span class="knowledge-decision-subject-kind">{s().kind === "memory" ? "Memory" : "Wiki page"}</span>
            <span>{s().title}</span>
          </div>
        )}
      </Show>
      <ApplyStateLine />
      <div class="knowledge-decision-options" role="radiogroup" aria-label={d().question} data-tavo-decision-options="">
        <For each={d().options}>
          {(option) => (
            <button
              type="button"
              role="radio"
              class="knowledge-decision-option"
              aria-checked={option.id === d().selectedOptionId ? "true" : "false"}
              data-selected={option.id === d().selectedOptionId ? "true" : "false"}
              data-tavo-decision-option=""
              disabled={!pending()}
              onMouseDown={keepSelection}
              onClick={() => choose(option.id)}
            >
              {option.label}
            </button>
          )}
        </For>
      </div>
      <Show when={selected()?.requires_input}>
        <textarea
          class="knowledge-decision-other"
          data-tavo-decision-other=""
          placeholder="Revision note"
          disabled={!pending()}
          value={note()}
          onInput={(e) => {
            if (!pending()) return;
            setNote(e.currentTarget.value);
            applyStore.clear(path());
          }}
          onBlur={commitNote}
        />
      </Show>
      <Show when={validation()}>
        {(message) => (
          <div class="knowledge-decision-validation" data-tavo-decision-validation="">
            {message()}
          </div>
        )}
      </Show>
    </div>
  );

  function ApplyStateLine() {
    return (
      <Show when={apply().status !== "idle"}>
        <div
          class="knowledge-decision-apply-state"
          role={apply().status === "error" ? "alert" : "status"}
          data-tavo-decision-apply-state=""
          data-status={apply().status}
        >
          {(() => {
            const s = apply();
            if (s.status === "applying") return "Applying...";
            if (s.status === "applied") return appliedSummary(s.result);
            if (s.status !== "error") return null;
            const text = applyErrorText(s.error);
            return (
              <>
                <div class="knowledge-decision-apply-state-title" data-tavo-decision-apply-state-title="">
                  {text.title}
                </div>
                <div>{text.message}</div>
                <div class="knowledge-code" data-tavo-decision-apply-state-code="">
                  {s.error.code}
                </div>
                <Show when={s.error.details !== undefined}>
                  <pre class="knowledge-details">{JSON.stringify(s.error.details, null, 2)}</pre>
                </Show>
              </>
            );
          })()}
        </div>
      </Show>
    );
  }
}

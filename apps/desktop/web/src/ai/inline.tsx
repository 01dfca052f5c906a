// Inline AI editing: the five skills of the editor's context menu and the prompt box at the
// caret. Both switch the chat to inline mode and send through the chat store.

import { createEffect, createSignal, on, onCleanup, Show } from "solid-js";
import { render } from "solid-js/web";
import type { EditorView } from "prosemirror-view";
import { commandRegistry } from "../commands";
import { placePromptBox } from "./panel-model";
import "./ai.css";

export const SKILL_PREFIX =
  "Edit the current active file by replacing only the selected text. Use the edit_file tool on the active file, preserve all unrelated content, and do not reply with a conversational answer in chat. ";

export const SKILL_SENTENCES: Record<string, string> = {
  improve: "Make the selected text clearer and more polished while keeping the same meaning and tone.",
  proofread: "Proofread the selected text. Fix grammar, spelling, and punctuation only. Do not change the meaning or style.",
  explain:
    "Rewrite the selected text so the underlying idea is easier to understand. Add brief clarifying detail where needed, but keep the original facts aligned with the source.",
  summarize: "Rewrite the selected text as a concise summary that preserves the key points.",
  translate:
    "Translate the selected text. If the text is in Korean, translate it to English. If the text is in English, translate it to Korean.",
};

const SEND_DELAY_MS = 80;
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

export interface InlineTarget {
  showPanel(): void;
  setChatMode(mode: "inline"): void;
  sendChatMessage(text: string, options: { includeSelectedText: boolean; shownAs?: string }): Promise<boolean>;
}

let target: InlineTarget | null = null;

export function setInlineTarget(next: InlineTarget | null) {
  target = next;
}

/** The chat is available while its open command is registered. */
export function chatAvailable(): boolean {
  return commandRegistry.list().some((e) => e.contribution.id === "ai-chat.openPanel");
}

async function sendInline(text: string, shownAs?: string) {
  const chat = target;
  if (!chat) return;
  chat.showPanel();
  chat.setChatMode("inline");
  await wait(SEND_DELAY_MS);
  await chat.sendChatMessage(text, { includeSelectedText: true, shownAs }).catch(() => false);
}

/** Runs a skill; its bubble in the chat shows `label` (the menu text) and the selection. */
export function runSkill(id: string, view: EditorView, label?: string): void {
  const sentence = SKILL_SENTENCES[id];
  if (!sentence || !chatAvailable() || view.state.selection.empty) return;
  void sendInline(SKILL_PREFIX + sentence, label);
}

// ---- prompt box ----

const [openFor, setOpenFor] = createSignal<EditorView | null>(null);
let mounted = false;

export function openInlinePrompt(view: EditorView): void {
  if (!mounted) {
    mounted = true;
    const host = document.createElement("div");
    host.className = "ai-inline-host";
    document.body.append(host);
    render(() => <PromptBox />, host);
  }
  setOpenFor(null);
  setOpenFor(view);
}

function viewportOf(view: EditorView) {
  const scroller = view.dom.closest(".tavo-editor-scroll") ?? view.dom;
  const r = scroller.getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
}

function PromptBox() {
  const [text, setText] = createSignal("");
  const [sending, setSending] = createSignal(false);
  const [pos, setPos] = createSignal<ReturnType<typeof placePromptBox> | null>(null);
  let box: HTMLDivElement | undefined;
  let input: HTMLInputElement | undefined;

  const close = (refocus: boolean) => {
    const view = openFor();
    setOpenFor(null);
    setPos(null);
    setText("");
    if (refocus && view) requestAnimationFrame(() => view.focus());
  };

  // Placement and focus in the frame after opening.
  createEffect(
    on(openFor, (view) => {
      if (!view) return;
      requestAnimationFrame(() => {
        if (openFor() !== view) return;
        let caret: { top: number; bottom: number; left: number } | null = null;
        try {
          caret = view.coordsAtPos(view.state.selection.head);
        } catch {
          caret = null;
        }
        if (!caret) return void setPos(null);
        setPos(placePromptBox(caret, viewportOf(view)));
        input?.focus();
      });
    }),
  );

  const onPointer = (e: PointerEvent) => {
    if (openFor() && box && !box.contains(e.target as Node)) close(false);
  };
  document.addEventListener("pointerdown", onPointer, true);
  onCleanup(() => document.removeEventListener("pointerdown", onPointer, true));

  async function submit() {
    const instruction = text().trim();
    if (!instruction || sending()) return;
    setSending(true);
    try {
      await sendInline(instruction);
    } finally {
      setSending(false);
      close(false);
    }
  }

  return (
    <Show when={openFor()}>
      <div
        ref={box}
        class="ai-inline-prompt"
        data-ai-inline-prompt
        data-flip={pos()?.flip ? "true" : "false"}
        style={{
          visibility: pos() ? "visible" : "hidden",
          top: `${pos()?.top ?? 0}px`,
          left: `${pos()?.left ?? 0}px`,
          width: `${pos()?.width ?? 320}px`,
        }}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === "ArrowUp" || e.key === "ArrowDown") e.preventDefault();
          else if (e.key === "Escape") {
            e.preventDefault();
            close(true);
          } else if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            void submit();
          }
        }}
      >
        <span class="ai-inline-prompt__icon" aria-hidden="true">✦</span>
        <input
          ref={input}
          class="ai-inline-prompt__input"
          value={text()}
          disabled={sending()}
          placeholder={sending() ? "Sending..." : "Edit instruction..."}
          onInput={(e) => setText(e.currentTarget.value)}
        />
        <span class="ai-inline-prompt__hint" aria-hidden="true">{sending() ? "···" : "↵"}</span>
      </div>
    </Show>
  );
}

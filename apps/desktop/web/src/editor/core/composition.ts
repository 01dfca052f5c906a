// Input-method composition repairs for the system web view: a plain insertion that arrives while
// a composition still seems to run ends it first; a doubled start, or composition text without a
// start, marks the composition broken and its text input is swallowed until it ends.

import { Plugin, PluginKey } from "prosemirror-state";

interface CompositionMarks {
  composing: boolean;
  broken: boolean;
}

export const compositionKey = new PluginKey<CompositionMarks>("tavo-composition");

export function compositionPlugin(): Plugin {
  const marks: CompositionMarks = { composing: false, broken: false };
  return new Plugin({
    key: compositionKey,
    state: { init: () => marks, apply: () => marks },
    props: {
      handleDOMEvents: {
        compositionstart: () => {
          if (marks.composing) marks.broken = true;
          marks.composing = true;
          return false;
        },
        compositionend: () => {
          marks.composing = false;
          marks.broken = false;
          return false;
        },
        beforeinput: (view, event) => {
          const e = event as InputEvent;
          if (e.inputType === "insertText") {
            if (marks.composing) {
              view.dom.dispatchEvent(new CompositionEvent("compositionend", { data: e.data ?? "", bubbles: true }));
            }
            marks.composing = false;
            marks.broken = false;
            return false;
          }
          if (e.inputType === "insertCompositionText") {
            if (!marks.composing) marks.broken = true;
            if (marks.broken) {
              e.preventDefault();
              return true;
            }
          }
          return false;
        },
      },
    },
  });
}

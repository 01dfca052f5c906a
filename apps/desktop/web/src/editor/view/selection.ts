// Selection highlight: a non-empty selection carries "pm-selection"; the editor element carries
// "pm-focused" while focused, and keeps it while the primary button is held after a blur.

import { Plugin } from "prosemirror-state";
import { Decoration, DecorationSet } from "prosemirror-view";

export function selectionHighlight(): Plugin {
  let pointerHeld = false;
  return new Plugin({
    props: {
      decorations(state) {
        const { from, to, empty } = state.selection;
        if (empty) return null;
        return DecorationSet.create(state.doc, [Decoration.inline(from, to, { class: "pm-selection" })]);
      },
      handleDOMEvents: {
        focus(view) {
          view.dom.classList.add("pm-focused");
          return false;
        },
        blur(view) {
          if (!pointerHeld) view.dom.classList.remove("pm-focused");
          return false;
        },
      },
    },
    view(view) {
      const down = (e: PointerEvent) => {
        if (e.button === 0) pointerHeld = true;
      };
      const up = () => {
        pointerHeld = false;
        if (!view.hasFocus()) view.dom.classList.remove("pm-focused");
      };
      window.addEventListener("pointerdown", down, true);
      window.addEventListener("pointerup", up, true);
      return {
        destroy() {
          window.removeEventListener("pointerdown", down, true);
          window.removeEventListener("pointerup", up, true);
        },
      };
    },
  });
}

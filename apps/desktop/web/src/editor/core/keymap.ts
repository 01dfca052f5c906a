// Keys of the base editor features and of the editor pane.

import { baseKeymap, chainCommands, joinBackward, lift, setBlockType, toggleMark } from "prosemirror-commands";
import { redo, undo } from "prosemirror-history";
import { keymap } from "prosemirror-keymap";
import { createDedentListCommand, createIndentListCommand, listKeymap } from "prosemirror-flat-list";
import { Plugin, Selection, type Command } from "prosemirror-state";
import { goToNextCell } from "prosemirror-tables";
import { isMacPlatform } from "../../commands/keys";
import { editorSchema as schema } from "../model/schema";
import { editorCommands } from "./commands";

const { nodes, marks } = schema;

/**
 * Opens the inline AI prompt. On macOS it is Cmd+Ctrl+E; elsewhere "Mod" is Control, so the
 * same chord would be Ctrl+E (inline code): there it is Ctrl+Alt+E.
 */
export function inlinePromptKey(mac: boolean = isMacPlatform()): string {
  return mac ? "Mod-Control-e" : "Mod-Alt-e";
}

/** Enter at the end of a code block whose text ends with two line endings leaves the block. */
const exitCodeBlock: Command = (state, dispatch) => {
  const { $head, empty } = state.selection;
  const parent = $head.parent;
  if (!empty || parent.type !== nodes.codeBlock || $head.parentOffset !== parent.content.size) return false;
  if (!parent.textContent.endsWith("\n\n")) return false;
  if (dispatch) {
    const end = $head.pos;
    const tr = state.tr.delete(end - 2, end);
    const after = tr.mapping.map($head.after());
    tr.insert(after, nodes.paragraph.create());
    tr.setSelection(Selection.near(tr.doc.resolve(after + 1)));
    dispatch(tr.scrollIntoView());
  }
  return true;
};

/** Backspace at the start of a block directly inside a quote: join with the block before, or lift the first. */
const quoteBackspace: Command = (state, dispatch, view) => {
  const { $from, empty } = state.selection;
  if (!empty || $from.parentOffset !== 0 || $from.depth < 2) return false;
  if ($from.node($from.depth - 1).type !== nodes.blockquote) return false;
  if ($from.index($from.depth - 1) === 0) return lift(state, dispatch);
  return joinBackward(state, dispatch, view);
};

const inListOrCell = (state: Parameters<Command>[0]) => {
  const $from = state.selection.$from;
  for (let d = $from.depth; d > 0; d--) {
    const t = $from.node(d).type;
    if (t === nodes.list || t === nodes.tableCell || t === nodes.tableHeaderCell) return t;
  }
  return null;
};

export interface PaneKeys {
  save(): void;
  tabSize(): number;
  /** Whether an open menu takes the Tab key. */
  menuTakesTab(): boolean;
  openInlinePrompt(): boolean;
}

/**
 * Tab inserts spaces unless a menu takes it or the caret is in a list item or table cell. A
 * heading's text carries no indentation: there Tab inserts nothing.
 */
function tabKey(keys: PaneKeys): Command {
  return (state, dispatch) => {
    if (keys.menuTakesTab()) return false;
    const where = inListOrCell(state);
    if (where === nodes.list) return createIndentListCommand()(state, dispatch);
    if (where) return goToNextCell(1)(state, dispatch);
    const { $from, $to } = state.selection;
    if ($from.parent.type === nodes.heading || $to.parent.type === nodes.heading) return true;
    if (dispatch) dispatch(state.tr.insertText(" ".repeat(Math.max(1, keys.tabSize()))).scrollIntoView());
    return true;
  };
}

const shiftTab: Command = (state, dispatch) => {
  const where = inListOrCell(state);
  if (where === nodes.list) return createDedentListCommand()(state, dispatch);
  if (where) return goToNextCell(-1)(state, dispatch);
  return false;
};

/**
 * The pane's keys. Tab stays in the editor, except right after an Escape that nothing else
 * took: Tab or Shift+Tab then move the focus on, out of the editor, as the browser does.
 */
export function paneKeymap(keys: PaneKeys): Plugin {
  const bindings = keymap({
    "Mod-s": () => {
      keys.save();
      return true;
    },
    Tab: tabKey(keys),
    "Shift-Tab": shiftTab,
    [inlinePromptKey()]: () => keys.openInlinePrompt(),
  });
  let leaving = false;
  return new Plugin({
    props: {
      handleKeyDown(view, event) {
        if (event.key === "Escape") {
          leaving = true;
          return false;
        }
        if (MODIFIERS.has(event.key)) return false;
        const leave = leaving && event.key === "Tab" && !event.ctrlKey && !event.metaKey && !event.altKey;
        leaving = false;
        if (leave) return false;
        return bindings.props.handleKeyDown?.call(bindings, view, event) ?? false;
      },
    },
  });
}

const MODIFIERS = new Set(["Shift", "Control", "Alt", "Meta"]);

export function baseKeymaps(): Plugin[] {
  return [
    keymap({
      "Mod-z": undo,
      "Shift-Mod-z": redo,
      "Mod-y": redo,
      "Mod-Enter": editorCommands.insertHardBreak(),
      "Shift-Enter": editorCommands.insertHardBreak(),
      "Mod-Shift-s": toggleMark(marks.strike),
      "Mod-Alt-0": setBlockType(nodes.paragraph),
      Enter: chainCommands(exitCodeBlock, listKeymap.Enter),
      Backspace: chainCommands(quoteBackspace, listKeymap.Backspace),
      Delete: listKeymap.Delete,
      "Mod-[": listKeymap["Mod-["],
      "Mod-]": listKeymap["Mod-]"],
    }),
    keymap(baseKeymap),
  ];
}

// The editor commands offered to plug-ins and menus, over the editor schema.

import type { Attrs, MarkType, NodeType } from "prosemirror-model";
import { lift, setBlockType, toggleMark, wrapIn } from "prosemirror-commands";
import {
  createDedentListCommand,
  createIndentListCommand,
  createMoveListCommand,
  createSplitListCommand,
  createToggleListCommand,
  createUnwrapListCommand,
  createWrapInListCommand,
  type ListAttributes,
} from "prosemirror-flat-list";
import { TextSelection, type Command, type EditorState } from "prosemirror-state";
import { blockDepth } from "../model/chunks";
import {
  addColumnAfter,
  addColumnBefore,
  addRowAfter,
  addRowBefore,
  deleteCellSelection,
  deleteColumn,
  deleteRow,
  deleteTable,
  mergeCells,
  moveTableColumn,
  moveTableRow,
  splitCell,
} from "prosemirror-tables";
import { editorSchema as schema } from "../model/schema";

const nodes = schema.nodes;
const marks = schema.marks;

function markActive(state: EditorState, type: MarkType): boolean {
  const { from, to, empty, $from } = state.selection;
  if (empty) return !!type.isInSet(state.storedMarks ?? $from.marks());
  return state.doc.rangeHasMark(from, to, type);
}

function parentIs(state: EditorState, type: NodeType, attrs?: Attrs): boolean {
  const parent = state.selection.$from.parent;
  if (parent.type !== type) return false;
  return !attrs || Object.entries(attrs).every(([k, v]) => parent.attrs[k] === v);
}

export function toggleHeading(level: number): Command {
  return (state, dispatch) =>
    parentIs(state, nodes.heading, { level })
      ? setBlockType(nodes.paragraph)(state, dispatch)
      : setBlockType(nodes.heading, { level })(state, dispatch);
}

const insideBlockquote = (state: EditorState) => {
  const $from = state.selection.$from;
  for (let d = $from.depth; d > 0; d--) if ($from.node(d).type === nodes.blockquote) return true;
  return false;
};

const toggleBlockquote: Command = (state, dispatch) =>
  insideBlockquote(state) ? lift(state, dispatch) : wrapIn(nodes.blockquote)(state, dispatch);

const toggleCodeBlock: Command = (state, dispatch) =>
  parentIs(state, nodes.codeBlock)
    ? setBlockType(nodes.paragraph)(state, dispatch)
    : setBlockType(nodes.codeBlock)(state, dispatch);

function insertBlock(type: NodeType, attrs?: Attrs): Command {
  return (state, dispatch) => {
    const node = type.createAndFill(attrs);
    if (!node) return false;
    const { $from } = state.selection;
    // Before the top-level block at the caret; a caret between blocks stays where it is.
    const d = blockDepth(state.doc);
    const at = $from.depth >= d ? $from.before(d) : $from.depth === d - 1 ? $from.pos : 0;
    if (dispatch) dispatch(state.tr.insert(at, node).scrollIntoView());
    return true;
  };
}

const insertHardBreak: Command = (state, dispatch) => {
  if (state.selection.$from.parent.type.spec.code) return false;
  if (dispatch) dispatch(state.tr.replaceSelectionWith(nodes.hardBreak.create()).scrollIntoView());
  return true;
};

const insertHorizontalRule: Command = (state, dispatch) => {
  if (dispatch) dispatch(state.tr.replaceSelectionWith(nodes.horizontalRule.create()).scrollIntoView());
  return true;
};

function linkAttrs(href: string, attrs: Attrs = {}) {
  return { title: null, target: null, rel: null, ...attrs, href };
}

function addLink(href: string, attrs?: Attrs): Command {
  return (state, dispatch) => {
    const { from, to, empty } = state.selection;
    if (empty || !href) return false;
    if (dispatch) dispatch(state.tr.removeMark(from, to, marks.link).addMark(from, to, marks.link.create(linkAttrs(href, attrs))));
    return true;
  };
}

const removeLink: Command = (state, dispatch) => {
  const { from, to, empty, $from } = state.selection;
  if (empty) {
    const range = markRange(state, $from.pos, marks.link);
    if (!range) return false;
    if (dispatch) dispatch(state.tr.removeMark(range.from, range.to, marks.link));
    return true;
  }
  if (!state.doc.rangeHasMark(from, to, marks.link)) return false;
  if (dispatch) dispatch(state.tr.removeMark(from, to, marks.link));
  return true;
};

function toggleLink(href: string): Command {
  return (state, dispatch) => (markActive(state, marks.link) ? removeLink(state, dispatch) : addLink(href)(state, dispatch));
}

/** The extent of the mark around a position, within its textblock. */
export function markRange(state: EditorState, pos: number, type: MarkType): { from: number; to: number } | null {
  const $pos = state.doc.resolve(pos);
  const parent = $pos.parent;
  const start = $pos.start();
  let found: { from: number; to: number } | null = null;
  let runFrom = -1;
  parent.forEach((child, offset) => {
    const childFrom = start + offset;
    const childTo = childFrom + child.nodeSize;
    if (type.isInSet(child.marks)) {
      if (runFrom < 0) runFrom = childFrom;
      if (!found && pos >= runFrom && pos <= childTo) found = { from: runFrom, to: childTo };
      else if (found && found.to === childFrom) found.to = childTo;
    } else {
      runFrom = -1;
    }
  });
  return found;
}

const expandLink: Command = (state, dispatch) => {
  const range = markRange(state, state.selection.from, marks.link);
  if (!range) return false;
  if (dispatch) dispatch(state.tr.setSelection(TextSelection.create(state.doc, range.from, range.to)));
  return true;
};

function insertImage(attrs: { src: string; alt?: string | null; title?: string | null }): Command {
  return insertBlock(nodes.image, attrs);
}

function insertTable(rows: number, cols: number, withHeaderRow = true): Command {
  return (state, dispatch) => {
    const row = (header: boolean) =>
      nodes.tableRow.create(
        null,
        Array.from({ length: cols }, () => (header ? nodes.tableHeaderCell : nodes.tableCell).createAndFill()!),
      );
    const table = nodes.table.create(null, Array.from({ length: rows }, (_, i) => row(withHeaderRow && i === 0)));
    if (dispatch) dispatch(state.tr.replaceSelectionWith(table).scrollIntoView());
    return true;
  };
}

const listOf = (kind: ListAttributes["kind"], checked = false): ListAttributes => ({ kind, order: null, checked, collapsed: false });

export const editorCommands = {
  toggleBold: () => toggleMark(marks.bold),
  toggleItalic: () => toggleMark(marks.italic),
  toggleCode: () => toggleMark(marks.code),
  toggleStrike: () => toggleMark(marks.strike),
  addLink,
  removeLink: () => removeLink,
  toggleLink,
  expandLink: () => expandLink,
  toggleHeading,
  setBlockquote: () => wrapIn(nodes.blockquote),
  insertBlockquote: () => insertBlock(nodes.blockquote),
  toggleBlockquote: () => toggleBlockquote,
  setCodeBlock: (language = "") => setBlockType(nodes.codeBlock, { language }),
  insertCodeBlock: (language = "") => insertBlock(nodes.codeBlock, { language }),
  toggleCodeBlock: () => toggleCodeBlock,
  setCodeBlockAttrs: (attrs: Attrs): Command => (state, dispatch) => {
    const $from = state.selection.$from;
    if ($from.parent.type !== nodes.codeBlock) return false;
    if (dispatch) dispatch(state.tr.setNodeMarkup($from.before(), undefined, { ...$from.parent.attrs, ...attrs }));
    return true;
  },
  insertHorizontalRule: () => insertHorizontalRule,
  insertImage,
  insertHardBreak: () => insertHardBreak,
  setParagraph: () => setBlockType(nodes.paragraph),
  dedentList: () => createDedentListCommand(),
  indentList: () => createIndentListCommand(),
  moveList: (direction: "up" | "down") => createMoveListCommand(direction),
  splitList: () => createSplitListCommand(),
  unwrapList: () => createUnwrapListCommand(),
  toggleList: (kind: ListAttributes["kind"], checked = false) => createToggleListCommand(listOf(kind, checked)),
  wrapInList: (kind: ListAttributes["kind"], checked = false) => createWrapInListCommand(listOf(kind, checked)),
  insertList: (kind: ListAttributes["kind"]) => insertBlock(nodes.list, listOf(kind)),
  insertTable,
  addTableColumnBefore: () => addColumnBefore,
  addTableColumnAfter: () => addColumnAfter,
  addTableRowAbove: () => addRowBefore,
  addTableRowBelow: () => addRowAfter,
  deleteTable: () => deleteTable,
  deleteTableColumn: () => deleteColumn,
  deleteTableRow: () => deleteRow,
  deleteCellSelection: () => deleteCellSelection,
  mergeTableCells: () => mergeCells,
  splitTableCell: () => splitCell,
  moveTableRow: (from: number, to: number) => moveTableRow({ from, to }),
  moveTableColumn: (from: number, to: number) => moveTableColumn({ from, to }),
};

/** Marks active at the selection, for menus. */
export function activeMarks(state: EditorState): Record<"bold" | "italic" | "strike" | "code" | "link", boolean> {
  return {
    bold: markActive(state, marks.bold),
    italic: markActive(state, marks.italic),
    strike: markActive(state, marks.strike),
    code: markActive(state, marks.code),
    link: markActive(state, marks.link),
  };
}

export interface BlockState {
  blockType: string;
  headingLevel: number;
  listKind: string | null;
  insideBlockquote: boolean;
}

export function blockState(state: EditorState): BlockState {
  const $from = state.selection.$from;
  let listKind: string | null = null;
  for (let d = $from.depth; d > 0; d--) {
    const node = $from.node(d);
    if (node.type === nodes.list) {
      listKind = (node.attrs.kind as string) || "bullet";
      break;
    }
  }
  return {
    blockType: $from.parent.type.name,
    headingLevel: $from.parent.type === nodes.heading ? Number($from.parent.attrs.level) : 0,
    listKind,
    insideBlockquote: insideBlockquote(state),
  };
}

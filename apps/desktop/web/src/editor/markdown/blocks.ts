// Parsing a long text block by block. The parser's cost grows faster than the text, so a long
// note is cut where a construct cannot run on (after a blank line, before an unindented line
// that does not continue a list) and each piece is parsed alone. A piece whose last construct
// may only have ended because its text did (an open code fence or HTML block) is joined with
// the next and parsed again, and a text holding a definition (which applies everywhere) is
// parsed whole: the result equals the parse of the whole text.

import type { MdNode, Point } from "./types";

/** Texts shorter than this are parsed whole. */
export const SPLIT_MIN_LENGTH = 16 * 1024;
const PIECE_LENGTH = 2 * 1024;
// A piece that keeps growing (one long fence) stops the splitting: the rest is parsed whole.
const PIECE_MAX_LENGTH = 64 * 1024;

// After a blank line: a line that starts at the margin and neither continues a list nor is a
// rule, front matter fence or byte-order mark.
const CUT = /\n[ \t]*\n(?=[^\s\-*+0-9\ufeff])/g;

/** The text's first blocks: all of it up to the first place it may be cut after `length`. */
export function leadingBlocks(text: string, length: number): string {
  CUT.lastIndex = length;
  const m = CUT.exec(text);
  return m ? text.slice(0, m.index + 1) : text;
}

// Where a link reference or footnote definition may start: a label (up to 999 characters, no
// brackets, lines included) then ":" at the start of a line, after any indentation, quote and
// list markers (group 1).
const LABEL = /^([ \t>]*(?:(?:[-*+]|\d{1,9}[.)])[ \t>]*)*)\[(?:[^[\]\\]|\\[\s\S]){0,999}\]:/gm;
const LIST_ITEM = /^ {0,3}(?:[-*+]|\d{1,9}[.)])(?:[ \t]|$)/;

/**
 * Whether the text may hold a link reference or footnote definition. A label indented four
 * columns or more is no definition outside a list item (it is code or the rest of a paragraph);
 * it counts when a list item may be open: a list marker since the last line that starts at the
 * margin after a blank line, which ends every list.
 */
export function mayDefine(text: string): boolean {
  LABEL.lastIndex = 0;
  // The last indented label shown to be in no list item: the lines before it need no second look,
  // so each line is looked at once however many labels follow it.
  let settled = -1;
  for (let m = LABEL.exec(text); m; m = LABEL.exec(text)) {
    if (!/^(?: {4,}| {0,3}\t)[ \t]*$/.test(m[1])) return true;
    for (let end = m.index - 1; end > 0 && end >= settled; ) {
      const start = text.lastIndexOf("\n", end - 1) + 1;
      const line = text.slice(start, end);
      if (LIST_ITEM.test(line)) return true;
      if (/^[^ \t]/.test(line) && (start === 0 || /(?:^|\n)[ \t]*\n$/.test(text.slice(Math.max(0, start - 64), start)))) break;
      end = start - 1;
    }
    settled = m.index;
  }
  return false;
}

/** Offsets where the text may be cut, `pieceLength` or more apart. */
export function cutPoints(text: string, pieceLength = PIECE_LENGTH): number[] {
  const out: number[] = [];
  let last = 0;
  CUT.lastIndex = 0;
  for (let m = CUT.exec(text); m; m = CUT.exec(text)) {
    const at = m.index + m[0].length;
    if (at - last >= pieceLength) {
      out.push(at);
      last = at;
    }
  }
  return out;
}

const FENCE = /^[ \t>]*(?:(?:[-*+]|\d{1,9}[.)])[ \t]*)*(`{3,}|~{3,})/;
const CLOSING = /^[ \t>]*(`{3,}|~{3,})[ \t]*$/;
const RAW_HTML = /^[ \t>]*(?:(?:[-*+]|\d{1,9}[.)])[ \t]*)*<(?:script|pre|style|textarea|!|\?)/i;

/** Whether a node on the piece's last line of constructs may have been ended by the piece's end only. */
function mayRunOn(piece: string, tree: MdNode): boolean {
  const end = piece.trimEnd().length;
  for (let node: MdNode | undefined = tree.children?.[tree.children.length - 1]; node; node = node.children?.[node.children.length - 1]) {
    const to = node.position?.end.offset;
    if (to === undefined) return true;
    if (to < end) return false;
    if (node.type === "html") {
      const from = node.position?.start.offset ?? 0;
      const lineStart = piece.lastIndexOf("\n", from - 1) + 1;
      if (RAW_HTML.test(piece.slice(lineStart, to))) return true;
    }
    if (node.type === "code") {
      const from = node.position?.start.offset ?? 0;
      const lineStart = piece.lastIndexOf("\n", from - 1) + 1;
      const source = piece.slice(lineStart, to);
      const open = FENCE.exec(source);
      if (open) {
        const lines = source.split("\n");
        const close = lines.length > 1 ? CLOSING.exec(lines[lines.length - 1]) : null;
        if (!close || close[1][0] !== open[1][0] || close[1].length < open[1].length) return true;
      }
    }
    if (node.type === "yaml" || node.type === "code" || node.type === "html") return false;
  }
  return false;
}

// A link reference or footnote definition applies to the whole text.
const DEFINITIONS = new Set(["definition", "footnoteDefinition"]);

/** Moves the node's positions; false when it holds a definition. */
function shift(node: MdNode, offset: number, lines: number): boolean {
  const p = node.position;
  if (p) {
    const move = (at: Point): Point => ({ line: at.line + lines, column: at.column, offset: (at.offset ?? 0) + offset });
    node.position = { start: move(p.start), end: move(p.end) };
  }
  let local = !DEFINITIONS.has(node.type);
  if (node.children) for (const c of node.children) local = shift(c, offset, lines) && local;
  return local;
}

const lineCount = (text: string, from: number, to: number) => {
  let n = 0;
  for (let i = text.indexOf("\n", from); i !== -1 && i < to; i = text.indexOf("\n", i + 1)) n += 1;
  return n;
};

/** Piece bounds of a long text (its start, the cuts, its end); null when it is parsed whole. */
export function pieceBounds(text: string, sizes: { minLength?: number; pieceLength?: number } = {}): number[] | null {
  const long = text.length >= (sizes.minLength ?? SPLIT_MIN_LENGTH);
  // A byte-order mark is dropped before the parse counts offsets; lines are counted by LF alone.
  let cuts = long && !text.startsWith("\ufeff") && !text.includes("\r") ? cutPoints(text, sizes.pieceLength) : [];
  // Front matter may hold blank lines: no cut before the line that closes it.
  if (cuts.length && /^---[ \t]*\n/.test(text)) {
    const close = /\n(?:---|\.\.\.)[^\n]*(?:\n|$)/.exec(text.slice(3));
    const after = close ? close.index + 3 + close[0].length : text.length;
    cuts = cuts.filter((c) => c >= after);
  }
  return cuts.length ? [0, ...cuts, text.length] : null;
}

/** Top-level nodes of a stretch `from`..`to` of the text, positions those of the whole text. */
export interface Piece {
  children: MdNode[];
  from: number;
  to: number;
}

/**
 * The text's top-level nodes piece by piece, in order, between `bounds` from `pieceBounds`. Yields
 * null, and stops, where the text must be parsed whole instead (a definition, late front matter).
 */
export function* readPieces(text: string, parse: (text: string) => MdNode, bounds: number[]): Generator<Piece | null, void> {
  let line = 0;
  let i = 0;
  while (i < bounds.length - 1) {
    const from = bounds[i];
    let j = i + 1;
    let piece = text.slice(from, bounds[j]);
    let tree = parse(piece);
    // Join with the next piece while the last construct may run on.
    while (j < bounds.length - 1 && mayRunOn(piece, tree)) {
      j += 1;
      if (bounds[j] - from > PIECE_MAX_LENGTH) j = bounds.length - 1;
      piece = text.slice(from, bounds[j]);
      tree = parse(piece);
    }
    const children = tree.children ?? [];
    for (const c of children) {
      // Front matter is read at the start of the text only.
      if ((c.type === "yaml" && from > 0) || !shift(c, from, line)) {
        yield null;
        return;
      }
    }
    yield { children, from, to: bounds[j] };
    line += lineCount(text, from, bounds[j]);
    i = j;
  }
}

/** The root over the top-level nodes of the whole text. */
export function rootOf(text: string, children: MdNode[]): MdNode {
  const end = { line: lineCount(text, 0, text.length) + 1, column: text.length - text.lastIndexOf("\n"), offset: text.length };
  return { type: "root", children, position: { start: { line: 1, column: 1, offset: 0 }, end } };
}

/**
 * The syntax tree of `text` from `parse`, run piece by piece when the text is long; parsed
 * whole again when it holds a definition. Positions are those of the whole text.
 */
export function parseInPieces(
  text: string,
  parse: (text: string) => MdNode,
  sizes: { minLength?: number; pieceLength?: number } = {},
): MdNode {
  const bounds = pieceBounds(text, sizes);
  if (!bounds) return parse(text);
  const children: MdNode[] = [];
  for (const p of readPieces(text, parse, bounds)) {
    if (!p) return parse(text);
    children.push(...p.children);
  }
  return rootOf(text, children);
}

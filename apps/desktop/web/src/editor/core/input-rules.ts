// Typed shortcuts of the base editor.

import { InputRule, inputRules, textblockTypeInputRule, wrappingInputRule } from "prosemirror-inputrules";
import { wrappingListInputRule, type ListAttributes } from "prosemirror-flat-list";
import type { MarkType } from "prosemirror-model";
import type { Plugin } from "prosemirror-state";
import { editorSchema as schema } from "../model/schema";

const { nodes, marks } = schema;

/** Wraps "marker text marker" typed after a space or at the block start in a mark. */
function markRule(pattern: RegExp, type: MarkType): InputRule {
  return new InputRule(pattern, (state, match, start, end) => {
    const [whole, lead, text] = match;
    if (!text) return null;
    const from = start + lead.length;
    const tr = state.tr.delete(from, end).insertText(text, from);
    tr.addMark(from, from + text.length, type.create()).removeStoredMark(type);
    return whole ? tr : null;
  });
}

const TRAILING = /[.,;!?]+$/;

/** Links a web address that ends right before the typed space. */
export const autolinkRule = new InputRule(/(?:^|\s)((?:https?:\/\/|www\.)\S+) $/, (state, match, _start, end) => {
  const raw = match[1];
  const address = raw.replace(TRAILING, "");
  const from = end - raw.length;
  if (state.doc.rangeHasMark(from, from + address.length, marks.link)) return null;
  const href = address.startsWith("www.") ? `https://${address}` : address;
  const tr = state.tr.insertText(" ", end);
  tr.addMark(from, from + address.length, marks.link.create({ href }));
  return tr;
});

const linkRule = new InputRule(
  /(?<!!)\[((?:[^[\]\\]|\\.|\[(?:[^[\]\\]|\\.)*\])*)\]\(([^\s)]+)\)$/,
  (state, match, start, end) => {
    const label = match[1].replace(/\\(.)/g, "$1");
    const href = match[2];
    const text = label || href;
    const tr = state.tr.delete(start, end).insertText(text, start);
    tr.addMark(start, start + text.length, marks.link.create({ href }));
    return tr.removeStoredMark(marks.link);
  },
);

const imageRule = new InputRule(/!\[([^\]]*)\]\(([^\s)]+)\)$/, (state, match, start, end) => {
  const image = nodes.image.create({ src: match[2], alt: match[1] || null });
  const tr = state.tr.delete(start, end);
  const $start = tr.doc.resolve(start);
  const before = $start.depth > 0 ? $start.before($start.depth) : start;
  return tr.insert(before, image);
});

const ruleBefore = new InputRule(/^---$/, (state, _match, start, end) => {
  const tr = state.tr.delete(start, end);
  const $start = tr.doc.resolve(start);
  return tr.insert($start.before($start.depth), nodes.horizontalRule.create());
});

const listRule = (re: RegExp, attrs: (m: RegExpMatchArray) => ListAttributes) =>
  wrappingListInputRule<ListAttributes>(re, ({ match }) => attrs(match));

export function baseInputRules(): Plugin {
  return inputRules({
    rules: [
      markRule(/(^|\s)\*\*([^*]+)\*\*$/, marks.bold),
      markRule(/(^|\s)\*([^*\s][^*]*)\*$/, marks.italic),
      markRule(/(^|\s)`([^`]+)`$/, marks.code),
      markRule(/(^|\s)~~([^~]+)~~$/, marks.strike),
      imageRule,
      linkRule,
      autolinkRule,
      textblockTypeInputRule(/^(#{1,6})\s$/, nodes.heading, (m) => ({ level: m[1].length })),
      wrappingInputRule(/^>\s$/, nodes.blockquote),
      textblockTypeInputRule(/^```([\w+#.-]*)\s$/, nodes.codeBlock, (m) => ({ language: m[1] ?? "" })),
      ruleBefore,
      listRule(/^\s?([-*])\s$/, () => ({ kind: "bullet" })),
      listRule(/^\s?(\d+)\.\s$/, (m) => {
        const n = Number(m[1]);
        return { kind: "ordered", order: n >= 2 ? n : null };
      }),
      listRule(/^\s?\[([\sXx]?)\]\s$/, (m) => ({ kind: "task", checked: m[1] === "x" || m[1] === "X" })),
    ],
  });
}

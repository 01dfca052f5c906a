// Web addresses become links when rich content is pasted and when Enter follows an address.

import { Fragment, Slice, type Mark, type Node as PMNode, type Schema } from "prosemirror-model";
import { Plugin, type EditorState, type Transaction } from "prosemirror-state";
import { editorSchema } from "../model/schema";

const ADDRESS = /(?:https?:\/\/|www\.)[^\s<>]+/g;
const TRAILING = /[.,;!?]+$/;

const hrefOf = (address: string) => (address.startsWith("www.") ? `https://${address}` : address);

/** The addresses in a text, without trailing sentence punctuation: [start, end, href]. */
export function findAddresses(text: string): [number, number, string][] {
  const out: [number, number, string][] = [];
  for (const m of text.matchAll(ADDRESS)) {
    const before = m.index === 0 ? "" : text[m.index! - 1];
    if (before && !/[\s(["'<]/.test(before)) continue;
    const address = m[0].replace(TRAILING, "");
    if (address.length > (address.startsWith("www.") ? 4 : address.indexOf("//") + 2)) out.push([m.index!, m.index! + address.length, hrefOf(address)]);
  }
  return out;
}

function linkText(node: PMNode, schema: Schema): PMNode[] {
  const link = schema.marks.link;
  const code = schema.marks.code;
  if (!node.text || link.isInSet(node.marks) || (code && code.isInSet(node.marks))) return [node];
  const found = findAddresses(node.text);
  if (!found.length) return [node];
  const out: PMNode[] = [];
  let at = 0;
  const piece = (from: number, to: number, marks: readonly Mark[]) => from < to && out.push(schema.text(node.text!.slice(from, to), marks));
  for (const [from, to, href] of found) {
    piece(at, from, node.marks);
    piece(from, to, link.create({ href }).addToSet(node.marks));
    at = to;
  }
  piece(at, node.text.length, node.marks);
  return out;
}

/** Adds links to addresses in text that has no link or code mark, outside code blocks. */
export function linkFragment(fragment: Fragment, schema: Schema = editorSchema): Fragment {
  const children: PMNode[] = [];
  fragment.forEach((child) => {
    if (child.isText) children.push(...linkText(child, schema));
    else if (child.type.spec.code || child.isLeaf) children.push(child);
    else children.push(child.copy(linkFragment(child.content, schema)));
  });
  return Fragment.from(children);
}

/** The transaction linking a web address that ends at an empty caret, or null. */
export function linkBeforeCaret(state: EditorState): Transaction | null {
  const { empty, $head } = state.selection;
  const link = state.schema.marks.link;
  if (!empty || !$head.parent.isTextblock || $head.parent.type.spec.code) return null;
  const start = $head.start();
  const before = state.doc.textBetween(start, $head.pos, undefined, "\0");
  const m = /(?:^|\s)((?:https?:\/\/|www\.)\S+)$/.exec(before);
  if (!m) return null;
  const address = m[1].replace(TRAILING, "");
  const from = $head.pos - m[1].length;
  const to = from + address.length;
  if (to <= from || state.doc.rangeHasMark(from, to, link) || state.doc.rangeHasMark(from, to, state.schema.marks.code)) return null;
  return state.tr.addMark(from, to, link.create({ href: hrefOf(address) }));
}

export function autolinkPlugin(): Plugin {
  return new Plugin({
    props: {
      transformPasted: (slice, _view, plain) =>
        plain ? slice : new Slice(linkFragment(slice.content), slice.openStart, slice.openEnd),
      // Runs before the keymaps, which then split the block with the link in place.
      handleKeyDown(view, event) {
        if (event.key !== "Enter" || event.shiftKey || event.ctrlKey || event.metaKey || event.altKey || event.isComposing) return false;
        const tr = linkBeforeCaret(view.state);
        if (tr) view.dispatch(tr);
        return false;
      },
    },
  });
}

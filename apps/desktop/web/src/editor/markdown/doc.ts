// Small helpers over the document JSON form.

import { MARK_ORDER } from "../model/schema";
import type { DocMark, DocNode } from "./types";

const rank = (m: DocMark) => {
  const i = MARK_ORDER.indexOf(m.type);
  return i < 0 ? MARK_ORDER.length : i;
};

export function sameMark(a: DocMark, b: DocMark): boolean {
  return a.type === b.type && JSON.stringify(a.attrs ?? {}) === JSON.stringify(b.attrs ?? {});
}

/** Marks in schema order, each distinct mark once. */
export function sortMarks(marks: DocMark[]): DocMark[] {
  const out: DocMark[] = [];
  for (const m of marks) if (!out.some((x) => sameMark(x, m))) out.push(m);
  return out.sort((a, b) => rank(a) - rank(b));
}

export function textNode(text: string, marks: DocMark[]): DocNode {
  return marks.length ? { type: "text", text, marks: sortMarks(marks) } : { type: "text", text };
}

// The editor's document schema: every node and mark of the Markdown document model, and the
// read-only diff schema that adds the diff block and the two change marks.

import { Schema, type DOMOutputSpec, type MarkSpec, type NodeSpec } from "prosemirror-model";
import { createListSpec, defaultAttributesGetter, listToDOM, type ListAttributes } from "prosemirror-flat-list";
import { tableNodes } from "prosemirror-tables";

/** A task item's checkbox; toggle items are drawn as bullet items. */
function listMarkers(node: import("prosemirror-model").Node): DOMOutputSpec[] | null {
  const attrs = node.attrs as ListAttributes;
  if (attrs.kind !== "task") return null;
  return [
    [
      "label",
      { class: "tavo-task-checkbox" },
      [
        "input",
        { type: "checkbox", class: "tavo-task-checkbox__input", "aria-label": "Toggle task", checked: attrs.checked ? "" : undefined },
      ],
      ["span", { class: "tavo-task-checkbox__control" }],
    ],
  ];
}

function listDomAttrs(node: import("prosemirror-model").Node) {
  const attrs = defaultAttributesGetter(node);
  if (attrs["data-list-kind"] === "toggle") attrs["data-list-kind"] = "bullet";
  delete attrs["data-list-collapsed"];
  return attrs;
}

const cellAttrs = {
  colspan: { default: 1 },
  rowspan: { default: 1 },
  colwidth: { default: null },
  // The column's alignment from the Markdown table: "left", "center", "right" or none.
  align: { default: null },
};

const tables = tableNodes({
  tableGroup: "block",
  cellContent: "block+",
  cellAttributes: {
    align: {
      default: null,
      getFromDOM: (dom) => {
        const a = (dom as HTMLElement).style.textAlign;
        return a === "left" || a === "center" || a === "right" ? a : null;
      },
      setDOMAttr: (value, attrs) => {
        if (value === "left" || value === "center" || value === "right")
          attrs.style = `${(attrs.style as string | undefined) ?? ""}text-align: ${value};`;
      },
    },
  },
});

function pxSize(el: HTMLElement, attr: "width" | "height"): number | null {
  const rendered = attr === "width" ? el.clientWidth : el.clientHeight;
  if (rendered > 0) return rendered;
  const natural = el instanceof HTMLImageElement ? (attr === "width" ? el.naturalWidth : el.naturalHeight) : 0;
  if (natural > 0) return natural;
  const given = Number(el.getAttribute(attr));
  return Number.isFinite(given) && given > 0 ? given : null;
}

function decisionScalars(attrs: Record<string, unknown>): Record<string, string> {
  const out: Record<string, string> = { "data-tavo-decision": "" };
  for (const [key, value] of Object.entries(attrs)) {
    if (key === "options" || value === null || value === undefined) continue;
    out[`data-${key.replace(/[A-Z]/g, (c) => "-" + c.toLowerCase())}`] = String(value);
  }
  return out;
}

function stripFences(value: string): string {
  const m = /^---\r?\n([\s\S]*?)\r?\n?---\s*$/.exec(value);
  return m ? m[1] : value;
}

export const nodes: Record<string, NodeSpec> = {
  // `markdownSource`: the file text each top-level block was read from (kept for saving).
  // A long note's blocks are held in chunks (see chunks.ts); a short note's directly.
  doc: { content: "block+ | chunk+", attrs: { markdownSource: { default: null } } },
  // A run of a long note's top-level blocks: only a level of the editor's rendering, never part
  // of what is saved. Its height before it is first laid out is guessed from its blocks.
  chunk: {
    content: "block+",
    selectable: false,
    toDOM: (node) => ["div", { class: "tavo-chunk", style: `contain-intrinsic-size: auto ${node.childCount * 2}em` }, 0],
  },
  paragraph: {
    content: "inline*",
    group: "block",
    parseDOM: [{ tag: "p" }],
    toDOM: () => ["p", 0],
  },
  text: { group: "inline" },
  hardBreak: {
    inline: true,
    group: "inline",
    selectable: false,
    // `soft`: a line ending inside a paragraph of the file, written back as one.
    attrs: { soft: { default: false } },
    leafText: () => "\n",
    parseDOM: [{ tag: "br" }],
    toDOM: () => ["br"],
  },
  heading: {
    content: "inline*",
    group: "block",
    defining: true,
    attrs: { level: { default: 1 } },
    parseDOM: [1, 2, 3, 4, 5, 6].map((level) => ({ tag: `h${level}`, attrs: { level } })),
    toDOM: (node) => [`h${Math.min(6, Math.max(1, Number(node.attrs.level) || 1))}`, 0],
  },
  horizontalRule: {
    group: "block",
    parseDOM: [{ tag: "hr" }],
    toDOM: () => ["hr"],
  },
  blockquote: {
    content: "block+",
    group: "block",
    defining: true,
    parseDOM: [{ tag: "blockquote" }],
    toDOM: () => ["blockquote", 0],
  },
  codeBlock: {
    content: "text*",
    group: "block",
    code: true,
    defining: true,
    marks: "",
    // `meta` keeps the rest of the info string, so saving never drops it.
    attrs: { language: { default: "" }, meta: { default: null } },
    parseDOM: [
      {
        tag: "pre",
        preserveWhitespace: "full",
        getAttrs: (el) => {
          const pre = el as HTMLElement;
          const code = pre.querySelector("code");
          const cls = code ? /(?:^|\s)language-(\S+)/.exec(code.className) : null;
          return {
            language: pre.getAttribute("data-language") ?? code?.getAttribute("data-language") ?? cls?.[1] ?? "",
          };
        },
      },
    ],
    toDOM: (node) => [
      "pre",
      { "data-language": node.attrs.language },
      ["code", { class: node.attrs.language ? `language-${node.attrs.language}` : "" }, 0],
    ],
  },
  // Source the model has no node for (definitions, footnotes, directives), kept verbatim.
  rawBlock: {
    content: "text*",
    group: "block",
    code: true,
    defining: true,
    marks: "",
    parseDOM: [{ tag: "pre[data-markdown-raw]", preserveWhitespace: "full" }],
    toDOM: () => ["pre", { "data-markdown-raw": "", class: "md-raw-block" }, ["code", 0]],
  },
  image: {
    group: "block",
    defining: true,
    draggable: true,
    attrs: {
      src: { default: null },
      alt: { default: null },
      title: { default: null },
      width: { default: null },
      height: { default: null },
    },
    parseDOM: [
      {
        tag: "img[src]",
        getAttrs: (el) => {
          const img = el as HTMLElement;
          return {
            src: img.getAttribute("src"),
            alt: img.getAttribute("alt"),
            title: img.getAttribute("title"),
            width: pxSize(img, "width"),
            height: pxSize(img, "height"),
          };
        },
      },
    ],
    toDOM: (node) => {
      const { src, alt, title, width, height } = node.attrs;
      const attrs: Record<string, string> = { src: src ?? "" };
      if (alt) attrs.alt = alt;
      if (title) attrs.title = title;
      if (width) attrs.width = String(width);
      if (height) attrs.height = String(height);
      return ["img", attrs];
    },
  },
  list: { ...createListSpec(), toDOM: (node) => listToDOM({ node, getMarkers: listMarkers, getAttributes: listDomAttrs }) },
  table: { ...tables.table, content: "tableRow+" },
  tableRow: { ...tables.table_row, content: "(tableCell | tableHeaderCell)*" },
  tableCell: { ...tables.table_cell, attrs: cellAttrs },
  tableHeaderCell: { ...tables.table_header, attrs: cellAttrs },
  wikilink: {
    inline: true,
    group: "inline",
    atom: true,
    selectable: false,
    draggable: false,
    attrs: { target: { default: "" }, alias: { default: null } },
    leafText: (node) => `[[${wikilinkDisplayName(node.attrs.target, node.attrs.alias)}]]`,
    parseDOM: [
      {
        tag: "a[data-wikilink]",
        getAttrs: (el) => ({
          target: (el as HTMLElement).getAttribute("data-target") ?? "",
          alias: (el as HTMLElement).getAttribute("data-alias"),
        }),
      },
    ],
    toDOM: (node) => {
      const attrs: Record<string, string> = {
        class: "wikilink",
        "data-wikilink": "",
        "data-target": node.attrs.target,
        draggable: "false",
      };
      if (node.attrs.alias) attrs["data-alias"] = node.attrs.alias;
      return ["a", attrs, `[[${wikilinkDisplayName(node.attrs.target, node.attrs.alias)}]]`];
    },
  },
  tavoFrontmatter: {
    group: "block",
    atom: true,
    isolating: true,
    selectable: false,
    attrs: { value: { default: "" } },
    parseDOM: [
      {
        tag: "pre[data-tavo-frontmatter]",
        getAttrs: (el) => ({ value: stripFences((el as HTMLElement).getAttribute("data-value") ?? "") }),
      },
    ],
    toDOM: (node) => [
      "pre",
      { "data-tavo-frontmatter": "", "data-value": node.attrs.value, contenteditable: "false" },
      `---\n${node.attrs.value}\n---`,
    ],
  },
  tavoDecision: {
    group: "block",
    atom: true,
    isolating: true,
    selectable: false,
    attrs: {
      id: { default: "" },
      proposalId: { default: "" },
      targetChangeId: { default: "" },
      question: { default: "" },
      selectionMode: { default: "single" },
      required: { default: true },
      status: { default: "pending" },
      selectedOptionId: { default: null },
      options: { default: [] },
      otherText: { default: null },
      resolvedAt: { default: null },
    },
    parseDOM: [
      {
        tag: "div[data-tavo-decision]",
        getAttrs: (el) => {
          const d = (el as HTMLElement).dataset;
          return {
            id: d.id ?? "",
            proposalId: d.proposalId ?? "",
            targetChangeId: d.targetChangeId ?? "",
            question: d.question ?? "",
            selectionMode: d.selectionMode ?? "single",
            required: d.required !== "false",
            status: d.status ?? "pending",
            selectedOptionId: d.selectedOptionId ?? null,
            options: [],
            otherText: d.otherText ?? null,
            resolvedAt: d.resolvedAt ?? null,
          };
        },
      },
    ],
    toDOM: (node) => ["div", decisionScalars(node.attrs)],
  },
};

function styleWeightBold(value: string): boolean {
  if (value === "bold" || value === "bolder") return true;
  const n = Number(value);
  return Number.isFinite(n) && n >= 700 && n <= 999;
}

// Mark order is also the nesting order when written as Markdown.
export const marks: Record<string, MarkSpec> = {
  bold: {
    parseDOM: [
      { tag: "strong" },
      { tag: "b", getAttrs: (el) => ((el as HTMLElement).style.fontWeight === "normal" ? false : null) },
      { style: "font-weight", getAttrs: (v) => (styleWeightBold(String(v)) ? null : false) },
    ],
    toDOM: () => ["strong", 0],
  },
  italic: {
    parseDOM: [{ tag: "em" }, { tag: "i" }, { style: "font-style=italic" }],
    toDOM: () => ["em", 0],
  },
  code: {
    code: true,
    parseDOM: [{ tag: "code" }],
    toDOM: () => ["code", 0],
  },
  strike: {
    parseDOM: [
      { tag: "s" },
      { tag: "strike" },
      { tag: "del" },
      { style: "text-decoration", getAttrs: (v) => (String(v).includes("line-through") ? null : false) },
    ],
    toDOM: () => ["s", 0],
  },
  link: {
    inclusive: false,
    attrs: { href: { default: "" }, title: { default: null }, target: { default: null }, rel: { default: null } },
    parseDOM: [
      {
        tag: "a[href]",
        getAttrs: (el) => {
          const a = el as HTMLElement;
          return {
            href: a.getAttribute("href") ?? "",
            title: a.getAttribute("title"),
            target: a.getAttribute("target"),
            rel: a.getAttribute("rel"),
          };
        },
      },
    ],
    toDOM: (mark): DOMOutputSpec => {
      const { href, title, target, rel } = mark.attrs;
      const attrs: Record<string, string> = { href };
      if (title) attrs.title = title;
      if (target) attrs.target = target;
      if (rel) attrs.rel = rel;
      return ["a", attrs, 0];
    },
  },
  // Inline source the model has no node for (references, footnote calls), kept verbatim.
  rawMarkdown: {
    code: true,
    inclusive: false,
    parseDOM: [{ tag: "span[data-markdown-raw]" }],
    toDOM: () => ["span", { "data-markdown-raw": "", class: "md-raw" }, 0],
  },
};

export const diffNodes: Record<string, NodeSpec> = {
  diffBlock: {
    content: "block+",
    group: "block",
    defining: true,
    attrs: { diffType: { default: "unchanged" } },
    parseDOM: [
      {
        tag: "div[data-diff-block]",
        getAttrs: (el) => ({ diffType: (el as HTMLElement).getAttribute("data-diff-type") ?? "unchanged" }),
      },
    ],
    toDOM: (node) => [
      "div",
      { class: "diff-block", "data-diff-block": "", "data-diff-type": node.attrs.diffType },
      0,
    ],
  },
};

export const diffMarks: Record<string, MarkSpec> = {
  diffAdded: {
    inclusive: false,
    excludes: "diffRemoved",
    parseDOM: [{ tag: "ins[data-diff-added]" }],
    toDOM: () => ["ins", { class: "diff-added", "data-diff-added": "" }, 0],
  },
  diffRemoved: {
    inclusive: false,
    excludes: "diffAdded",
    parseDOM: [{ tag: "del[data-diff-removed]" }],
    toDOM: () => ["del", { class: "diff-removed", "data-diff-removed": "" }, 0],
  },
};

/** The name a wikilink shows: its alias, else the target's last segment without ".md". */
export function wikilinkDisplayName(target: string, alias: string | null | undefined): string {
  if (alias) return alias;
  const last = target.split("/").pop() ?? target;
  return last.replace(/\.md$/, "");
}

export const editorSchema = new Schema({ nodes, marks });

export const diffSchema = new Schema({
  nodes: { ...nodes, ...diffNodes },
  marks: { ...marks, ...diffMarks },
});

/** Names of the marks in nesting order. */
export const MARK_ORDER = Object.keys(marks);

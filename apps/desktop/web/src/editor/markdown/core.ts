// The "core-editor" Markdown contribution: every construct of the document model except
// wikilinks, front matter and decision blocks, plus the blank-line marker and verbatim
// keeping of the constructs the model has no node for.

import { directiveLineSyntax } from "./directive-lines";
import { normaliseInline, paragraphOf, plainText, textWithBreaks } from "./bridge";
import { textNode } from "./doc";
import type { DocMark, DocNode, MarkdownContribution, MdNode, ParseContext, StringifyContext } from "./types";

const BR_TAG = /^\s*<br\s*\/?>\s*$/i;

function rawText(ctx: ParseContext, node: MdNode, marks: DocMark[]): DocNode[] {
  const source = ctx.raw(node);
  return source ? [textNode(source, [...marks, { type: "rawMarkdown" }])] : [];
}

function rawBlock(text: string): DocNode[] {
  return text ? [{ type: "rawBlock", content: [{ type: "text", text }] }] : [];
}

function containsImage(node: MdNode): boolean {
  return (node.children ?? []).some((c) => c.type === "image" || c.type === "imageReference" || containsImage(c));
}

function withMark(type: string, attrs?: Record<string, unknown>) {
  return (node: MdNode, ctx: ParseContext, marks: DocMark[]): DocNode[] =>
    ctx.inline(node.children, [...marks, attrs ? { type, attrs } : { type }]);
}

/** Inline content of a paragraph; each image directly inside becomes an image block between paragraphs. */
function paragraphBlocks(node: MdNode, ctx: ParseContext): DocNode[] {
  const children = node.children ?? [];
  if (!children.some((c) => c.type === "image")) {
    return [paragraphOf(normaliseInline(ctx.inline(children, [])))];
  }
  const out: DocNode[] = [];
  let run: MdNode[] = [];
  const flush = () => {
    const content = trimEdges(normaliseInline(ctx.inline(run, [])));
    if (content.length) out.push({ type: "paragraph", content });
    run = [];
  };
  for (const child of children) {
    if (child.type !== "image") {
      run.push(child);
      continue;
    }
    flush();
    out.push({
      type: "image",
      attrs: {
        src: child.url ?? null,
        alt: child.alt ?? null,
        title: child.title ?? null,
        width: null,
        height: null,
      },
    });
  }
  flush();
  return out;
}

// Whitespace next to a split-off image would be written as character references; drop it.
function trimEdges(content: DocNode[]): DocNode[] {
  const out = content.map((n) => ({ ...n }));
  while (out.length && out[0].type === "text" && !(out[0].text ?? "").trim()) out.shift();
  while (out.length && out[out.length - 1].type === "text" && !(out[out.length - 1].text ?? "").trim()) out.pop();
  while (out.length && out[0].type === "hardBreak") out.shift();
  while (out.length && out[out.length - 1].type === "hardBreak") out.pop();
  if (out[0]?.type === "text") out[0].text = out[0].text!.replace(/^\s+/, "");
  const last = out[out.length - 1];
  if (last?.type === "text") last.text = last.text!.replace(/\s+$/, "");
  return out;
}

function listItems(node: MdNode, ctx: ParseContext): DocNode[] {
  const ordered = node.ordered === true;
  const start = typeof node.start === "number" ? node.start : 1;
  return (node.children ?? []).map((item, index) => {
    const task = typeof item.checked === "boolean";
    const blocks = ctx.blocks(item.children, item);
    return {
      type: "list",
      attrs: {
        kind: task ? "task" : ordered ? "ordered" : "bullet",
        order: ordered ? start + index : null,
        checked: task ? item.checked === true : false,
        collapsed: false,
      },
      content: blocks.length ? blocks : [{ type: "paragraph" }],
    };
  });
}

// A column's alignment (":---", ":---:", "---:") is kept on each of its cells.
const ALIGNMENTS = new Set(["left", "center", "right"]);

function tableNode(node: MdNode, ctx: ParseContext): DocNode[] {
  const align = Array.isArray(node.align) ? node.align : [];
  const rows = (node.children ?? []).map((row, r) => ({
    type: "tableRow",
    content: (row.children ?? []).map((cell, c) => ({
      type: r === 0 ? "tableHeaderCell" : "tableCell",
      attrs: ALIGNMENTS.has(align[c] as string)
        ? { colspan: 1, rowspan: 1, colwidth: null, align: align[c] }
        : { colspan: 1, rowspan: 1, colwidth: null },
      content: [paragraphOf(normaliseInline(ctx.inline(cell.children, [])))],
    })),
  }));
  return rows.length ? [{ type: "table", content: rows }] : [];
}

// ---- document → syntax tree ----

function listOf(item: DocNode, ctx: StringifyContext): MdNode {
  const ordered = item.attrs?.kind === "ordered";
  const order = item.attrs?.order;
  const list: MdNode = { type: "list", ordered, spread: false, children: [listItemOf(item, ctx)] };
  if (ordered) list.start = typeof order === "number" ? order : 1;
  return list;
}

// The item's own blocks first, then its nested lists (merged by the container rule of the bridge).
function listItemOf(item: DocNode, ctx: StringifyContext): MdNode {
  const content = item.content ?? [];
  const children = [
    ...ctx.blocks(content.filter((c) => c.type !== "list"), item),
    ...ctx.blocks(content.filter((c) => c.type === "list"), item),
  ];
  return {
    type: "listItem",
    spread: false,
    checked: item.attrs?.kind === "task" ? item.attrs?.checked === true : null,
    children,
  };
}

function cellPhrasing(cell: DocNode, ctx: StringifyContext): MdNode[] {
  const out: MdNode[] = [];
  for (const block of cell.content ?? []) {
    const part =
      block.type === "paragraph"
        ? ctx.inline(block.content, cell)
        : plainText(block)
          ? [{ type: "text", value: plainText(block) }]
          : [];
    if (!part.length) continue;
    // Blocks of one cell are kept apart by a line break, never glued together.
    if (out.length) out.push({ type: "html", value: "<br>" });
    out.push(...part);
  }
  return out;
}

function tableOf(node: DocNode, ctx: StringifyContext): MdNode[] {
  const rows = (node.content ?? [])
    .map((row) => ({
      type: "tableRow",
      children: (row.content ?? []).map((cell) => ({ type: "tableCell", children: cellPhrasing(cell, ctx) })),
    }))
    .filter((row) => row.children.length > 0);
  if (!rows.length) return [];
  const width = Math.max(...rows.map((r) => r.children.length));
  // Each column's alignment as its first cell that has one says.
  const align = Array.from({ length: width }, (_, c) => {
    for (const row of node.content ?? []) {
      const a = row.content?.[c]?.attrs?.align;
      if (typeof a === "string" && ALIGNMENTS.has(a)) return a;
    }
    return null;
  });
  return [{ type: "table", align, children: rows }];
}

// A line break inside a heading or a table cell cannot be a line ending: write the tag (a
// space for a soft break). A soft break elsewhere is a plain line ending.
function breakOf(node: DocNode, ctx: StringifyContext): MdNode[] {
  const oneLine = ctx.ancestors.some((t) => t === "heading" || t === "tableCell" || t === "tableHeaderCell");
  if (node.attrs?.soft === true) return [{ type: "text", value: oneLine ? " " : "\n" }];
  return oneLine ? [{ type: "html", value: "<br>" }] : [{ type: "break" }];
}

const isDirectiveLine = (n: MdNode) => n.type === "tavoRaw" && /^:{2,}(?:[A-Za-z]|[\t ]*$)/.test(n.value ?? "");

// Verbatim blocks and tables cannot interrupt a paragraph, so they get a blank line around
// them, also inside tight list items; a directive line is a whole line and needs none.
const rawJoin = {
  withinBlocks: true,
  toMarkdown: {
    join: [
      (left: MdNode, right: MdNode) => {
        if (isDirectiveLine(left) || isDirectiveLine(right)) return 0;
        if (left.type === "tavoRaw" || right.type === "tavoRaw") return 1;
        return left.type === "paragraph" && right.type === "table" ? 1 : undefined;
      },
    ],
  } as never,
};

export const coreMarkdown: MarkdownContribution = {
  syntaxExtensions: [directiveLineSyntax, rawJoin],
  toDocument: {
    block: {
      paragraph: paragraphBlocks,
      heading: (node, ctx) => [
        {
          type: "heading",
          attrs: { level: node.depth ?? 1 },
          ...contentOf(normaliseInline(ctx.inline(node.children, []))),
        },
      ],
      thematicBreak: () => [{ type: "horizontalRule" }],
      blockquote: (node, ctx) => {
        const blocks = ctx.blocks(node.children, node);
        return [{ type: "blockquote", content: blocks.length ? blocks : [{ type: "paragraph" }] }];
      },
      code: (node) => [
        {
          type: "codeBlock",
          attrs: {
            language: typeof node.lang === "string" ? node.lang : "",
            meta: typeof node.meta === "string" && node.meta ? node.meta : null,
          },
          ...contentOf(node.value ? [{ type: "text", text: node.value }] : []),
        },
      ],
      // Kept verbatim: as a code block it could not be told apart from fenced "html" code.
      html: (node, ctx) => rawBlock(ctx.raw(node)),
      list: listItems,
      table: tableNode,
      definition: (node, ctx) => rawBlock(ctx.raw(node)),
      footnoteDefinition: (node, ctx) => rawBlock(ctx.raw(node)),
      // Front matter stays verbatim unless a plug-in gives it a node of its own.
      yaml: (node, ctx) => rawBlock(ctx.raw(node)),
      tavoBrLine: (node, ctx) => (ctx.depth === 0 ? [{ type: "paragraph" }] : rawBlock(ctx.raw(node))),
      tavoDirectiveLine: (node, ctx) => rawBlock(ctx.raw(node)),
    },
    inline: {
      emphasis: withMark("italic"),
      strong: withMark("bold"),
      delete: withMark("strike"),
      inlineCode: (node, _ctx, marks) =>
        node.value ? [textNode(node.value.replace(/\r\n|\r|\n/g, " "), [...marks, { type: "code" }])] : [],
      link: (node, ctx, marks) => {
        if (containsImage(node)) return rawText(ctx, node, marks);
        const attrs: Record<string, unknown> = { href: node.url ?? "", title: node.title ?? null };
        const inner = [...marks, { type: "link", attrs }];
        const content = ctx.inline(node.children, inner);
        return content.length ? content : node.url ? [textNode(String(node.url), inner)] : [];
      },
      image: (node, ctx, marks) => rawText(ctx, node, marks),
      linkReference: (node, ctx, marks) => rawText(ctx, node, marks),
      imageReference: (node, ctx, marks) => rawText(ctx, node, marks),
      footnoteReference: (node, ctx, marks) => rawText(ctx, node, marks),
      // Other inline HTML is kept as written; as plain text it would be escaped on save.
      html: (node, ctx, marks) => (BR_TAG.test(node.value ?? "") ? [{ type: "hardBreak" }] : rawText(ctx, node, marks)),
    },
  },
  toMarkdown: {
    block: {
      paragraph: (node, ctx, next) =>
        ctx.ancestors.length === 1 && !node.content?.length ? [{ type: "tavoBrLine" }] : next(),
      heading: (node, ctx) => [
        {
          type: "heading",
          depth: Math.min(6, Math.max(1, Number(node.attrs?.level) || 1)),
          children: ctx.inline(node.content, node),
        },
      ],
      horizontalRule: () => [{ type: "thematicBreak" }],
      blockquote: (node, ctx) => [{ type: "blockquote", children: ctx.blocks(node.content, node) }],
      codeBlock: (node) => {
        const text = plainText(node);
        const language = String(node.attrs?.language ?? "");
        const meta = typeof node.attrs?.meta === "string" && node.attrs.meta ? node.attrs.meta : null;
        return [{ type: "code", lang: language || null, meta: language ? meta : null, value: text }];
      },
      rawBlock: (node) => {
        const text = plainText(node);
        return text ? [{ type: "tavoRaw", value: text }] : [];
      },
      image: (node) => [
        {
          type: "paragraph",
          children: [
            {
              type: "image",
              url: String(node.attrs?.src ?? ""),
              alt: String(node.attrs?.alt ?? ""),
              title: typeof node.attrs?.title === "string" && node.attrs.title ? node.attrs.title : null,
            },
          ],
        },
      ],
      list: (node, ctx) => [listOf(node, ctx)],
      table: tableOf,
    },
    inline: {
      hardBreak: (node, ctx) => breakOf(node, ctx),
    },
  },
  treeTransforms: {
    // A document of one empty paragraph is the empty file.
    beforeStringify: (tree) => {
      const only = tree.children?.length === 1 ? tree.children[0] : null;
      if (only?.type === "tavoBrLine" && !tree.tavoPart) tree.children = [];
      // "---" on the first line would open front matter.
      if (tree.children?.[0]?.type === "thematicBreak" && tree.tavoPart !== "middle") tree.children[0] = { type: "tavoRaw", value: "***" };
    },
  },
};

function contentOf(content: DocNode[]): { content?: DocNode[] } {
  return content.length ? { content } : {};
}

export { textWithBreaks };

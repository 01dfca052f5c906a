// The Markdown bridge: parse (Markdown text → syntax tree → document JSON) and stringify
// (document JSON → syntax tree → Markdown text), built from the base handlers and the
// contributions of the editor plug-ins.

import { unified, type Processor } from "unified";
import remarkParse from "remark-parse";
import remarkStringify, { type Options as StringifyOptions } from "remark-stringify";
import remarkGfm from "remark-gfm";
import type {
  BlockToDocument,
  BlockToMarkdown,
  DocMark,
  DocNode,
  InlineToDocument,
  InlineToMarkdown,
  MarkdownContribution,
  MarkToMarkdown,
  MdNode,
  ParseContext,
  StringifyContext,
  SyntaxExtension,
} from "./types";
import { sameMark, sortMarks, textNode } from "./doc";
import { assemble, collectSource, planSegments, sourceCollector, type DocumentSource } from "./source";
import { mayDefine, parseInPieces, pieceBounds, readPieces } from "./blocks";

export interface ParseOptions {
  /** Keep each top-level block's source with the document (attribute `markdownSource`) for saving. */
  keepSource?: boolean;
}

export interface BridgeOptions {
  /** The form the editor gives a block back in (defaults filled in), used to recognise unchanged blocks. */
  normalise?: (block: DocNode) => DocNode;
}

/** A long text read a stretch at a time; together the stretches give what `parse` with `keepSource` gives. */
export interface ParseStream {
  /** The blocks of the next stretch of the text, null once all of it is read. */
  next(): DocNode[] | null;
  /** How much of the text (in characters) is read. */
  readonly offset: number;
  /** The document's `markdownSource` attribute: one object, which has all groups once all of the text is read. */
  source(): DocumentSource;
}

export interface MarkdownBridge {
  parse(markdown: string, options?: ParseOptions): DocNode;
  /**
   * Reads `markdown` a stretch at a time, or null when its stretches cannot be shown to read as
   * the whole text does (other syntax, tree transforms, a definition, a text not cut in pieces).
   */
  stream?(markdown: string): ParseStream | null;
  stringify(doc: DocNode): string;
  /** The syntax tree after the plug-ins' transforms. */
  parseSyntax(markdown: string): MdNode;
}

export const SOURCE_ATTR = "markdownSource";

const STRINGIFY_OPTIONS: StringifyOptions = {
  bullet: "-",
  bulletOrdered: ".",
  rule: "-",
  ruleRepetition: 3,
  emphasis: "*",
  strong: "*",
  fence: "`",
  fences: true,
  setext: false,
  listItemIndent: "one",
  incrementListMarker: true,
};

// Verbatim source kept by the document model; written back exactly as read.
const rawHandler = Object.assign((node: MdNode) => node.value ?? "", {
  peek: (node: MdNode) => (node.value ?? "").charAt(0),
});

export function syntaxPlugin(extensions: SyntaxExtension[]) {
  return function (this: Processor) {
    const data = this.data() as Record<string, unknown[]>;
    const push = (key: string, value: unknown) => {
      (data[key] ??= []).push(value);
    };
    for (const ext of extensions) {
      if (ext.micromark) push("micromarkExtensions", ext.micromark);
      if (ext.fromMarkdown) push("fromMarkdownExtensions", ext.fromMarkdown);
      if (ext.toMarkdown) push("toMarkdownExtensions", ext.toMarkdown);
    }
    push("toMarkdownExtensions", { handlers: { tavoRaw: rawHandler } });
  };
}

type Chain<H> = Map<string, H[]>;

function addAll<H>(chain: Chain<H>, handlers: Record<string, H> | undefined) {
  for (const [type, h] of Object.entries(handlers ?? {})) {
    const list = chain.get(type) ?? [];
    list.push(h);
    chain.set(type, list);
  }
}

/** Runs the newest handler for a type; each may defer to the one before it, the oldest to the fallback. */
function runChain<H, R>(
  list: H[] | undefined,
  call: (h: H, next: () => R) => R,
  fallback: () => R,
): R {
  const at = (i: number): R => (i < 0 ? fallback() : call(list![i], () => at(i - 1)));
  return list ? at(list.length - 1) : fallback();
}

function plainText(node: DocNode): string {
  if (node.type === "text") return node.text ?? "";
  if (node.type === "hardBreak") return "\n";
  return (node.content ?? []).map(plainText).join("");
}

const LABEL_ATTRS = ["label", "alt", "title", "name", "value", "text"];

function inlineFallbackText(node: DocNode): string {
  if (node.text) return node.text;
  const plain = plainText(node);
  if (plain) return plain;
  const attrs = node.attrs ?? {};
  for (const key of LABEL_ATTRS) {
    const v = attrs[key];
    if (typeof v === "string" && v) return v;
  }
  for (const v of Object.values(attrs)) if (typeof v === "string" && v) return v;
  return "";
}

/** Merges adjacent text nodes with identical marks and de-duplicates marks. */
export function normaliseInline(nodes: DocNode[]): DocNode[] {
  const out: DocNode[] = [];
  for (const n of nodes) {
    if (n.type === "text") {
      if (!n.text) continue;
      const marks = sortMarks(n.marks ?? []);
      const prev = out[out.length - 1];
      if (prev?.type === "text" && sameMarks(prev.marks ?? [], marks)) {
        prev.text += n.text;
        continue;
      }
      out.push(textNode(n.text, marks));
    } else {
      out.push(n);
    }
  }
  return out;
}

function sameMarks(a: DocMark[], b: DocMark[]): boolean {
  return a.length === b.length && a.every((m, i) => sameMark(m, b[i]));
}

export function createBridge(contributions: MarkdownContribution[], options: BridgeOptions = {}): MarkdownBridge {
  const syntax = contributions.flatMap((c) => c.syntaxExtensions ?? []);
  const blockIn: Chain<BlockToDocument> = new Map();
  const inlineIn: Chain<InlineToDocument> = new Map();
  const blockOut: Chain<BlockToMarkdown> = new Map();
  const inlineOut: Chain<InlineToMarkdown> = new Map();
  const markOut = new Map<string, MarkToMarkdown>();
  addAll(blockIn, BASE.toDocument.block);
  addAll(inlineIn, BASE.toDocument.inline);
  addAll(blockOut, BASE.toMarkdown.block);
  for (const c of contributions) {
    addAll(blockIn, c.toDocument?.block);
    addAll(inlineIn, c.toDocument?.inline);
    addAll(blockOut, c.toMarkdown?.block);
    addAll(inlineOut, c.toMarkdown?.inline);
    for (const [type, h] of Object.entries(c.toMarkdown?.mark ?? {})) markOut.set(type, h);
  }
  const afterParse = contributions.map((c) => c.treeTransforms?.afterParse).filter((f) => !!f);
  const beforeStringify = contributions.map((c) => c.treeTransforms?.beforeStringify).filter((f) => !!f);

  const parser = unified().use(remarkParse).use(remarkGfm).use(syntaxPlugin(syntax)).freeze();
  const printers = new Map<string, Processor>();
  // A list item written next to kept items of its list uses that list's marker.
  const printerFor = (marker: string | null): Processor => {
    const key = marker ?? "";
    let p = printers.get(key);
    if (!p) {
      const opts: StringifyOptions = { ...STRINGIFY_OPTIONS };
      if (marker === "*" || marker === "+" || marker === "-") opts.bullet = marker;
      if (marker === ")" || marker === ".") opts.bulletOrdered = marker;
      p = unified().use(remarkStringify, opts).use(remarkGfm).use(syntaxPlugin(syntax)).freeze() as unknown as Processor;
      printers.set(key, p);
    }
    return p;
  };

  // Constructs of other plug-ins might run past a blank line: the text is then parsed whole.
  const inPieces = syntax.every((s) => s.withinBlocks === true);
  const parseText = (text: string) => parser.parse(text) as unknown as MdNode;

  function parseSyntax(markdown: string): MdNode {
    let tree = inPieces ? parseInPieces(markdown, parseText) : parseText(markdown);
    for (const t of afterParse) tree = t(tree) ?? tree;
    return tree;
  }

  // ---- syntax tree → document ----

  function parseContext(source: string, ancestors: MdNode[]): ParseContext {
    const ctx: ParseContext = {
      source,
      depth: ancestors.length - 1,
      blocks(children, parent) {
        const inner = parseContext(source, [...ancestors, parent]);
        const out: DocNode[] = [];
        for (const child of children ?? []) out.push(...toBlocks(child, inner));
        return out;
      },
      inline(children, marks) {
        const out: DocNode[] = [];
        for (const child of children ?? []) out.push(...toInline(child, ctx, marks));
        return out;
      },
      raw(node) {
        return rawSource(source, node, ancestors);
      },
    };
    return ctx;
  }

  function toBlocks(node: MdNode, ctx: ParseContext): DocNode[] {
    return runChain(
      blockIn.get(node.type),
      (h, next) => h(node, ctx, next),
      () => blockFallback(node, ctx),
    );
  }

  function blockFallback(node: MdNode, ctx: ParseContext): DocNode[] {
    const first = node.children?.[0];
    if (first && blockIn.has(first.type)) {
      const blocks = ctx.blocks(node.children, node);
      const onlyEmpty = blocks.length === 1 && blocks[0].type === "paragraph" && !blocks[0].content?.length;
      return onlyEmpty ? [] : blocks;
    }
    if (node.children?.length) {
      const inline = normaliseInline(ctx.inline(node.children, []));
      return inline.length ? [{ type: "paragraph", content: inline }] : [];
    }
    if (typeof node.value === "string" && node.value) {
      return [{ type: "paragraph", content: [textNode(node.value, [])] }];
    }
    return [];
  }

  function toInline(node: MdNode, ctx: ParseContext, marks: DocMark[]): DocNode[] {
    return runChain(
      inlineIn.get(node.type),
      (h, next) => h(node, ctx, marks, next),
      () => {
        if (node.children?.length) return ctx.inline(node.children, marks);
        if (typeof node.value === "string" && node.value) return [textNode(node.value, marks)];
        return [];
      },
    );
  }

  function parse(text: string, opts: ParseOptions = {}): DocNode {
    // Files are written with LF line endings; read them the same way.
    const markdown = text.replace(/\r\n?/g, "\n");
    const tree = parseSyntax(markdown);
    const root = parseContext(markdown, []);
    if (!opts.keepSource) {
      const content = root.blocks(tree.children, tree);
      return { type: "doc", content: content.length ? content : [{ type: "paragraph" }] };
    }
    const { blocks, source } = collectSource(
      markdown,
      tree.children ?? [],
      (child) => root.blocks([child], tree),
      options.normalise ?? ((b) => b),
    );
    if (!blocks.length) return { type: "doc", content: [{ type: "paragraph" }] };
    return { type: "doc", attrs: { [SOURCE_ATTR]: source }, content: blocks };
  }

  function stream(text: string): ParseStream | null {
    const markdown = text.replace(/\r\n?/g, "\n");
    // A definition applies to the whole text, also to blocks read before it.
    if (!inPieces || afterParse.length || mayDefine(markdown)) return null;
    const bounds = pieceBounds(markdown);
    if (!bounds) return null;
    const pieces = readPieces(markdown, parseText, bounds);
    const tree: MdNode = { type: "root", children: [] };
    const root = parseContext(markdown, []);
    const collector = sourceCollector(markdown, (child) => root.blocks([child], tree), options.normalise ?? ((b) => b));
    let done = false;
    let offset = 0;
    return {
      get offset() {
        return offset;
      },
      next() {
        if (done) return null;
        const step = pieces.next();
        if (step.done) {
          done = true;
          return null;
        }
        if (!step.value) {
          done = true;
          throw new Error("the text must be read whole");
        }
        offset = step.value.to;
        return collector.add(step.value.children);
      },
      source: collector.source,
    };
  }

  // ---- document → syntax tree ----

  function stringifyContext(ancestors: string[]): StringifyContext {
    const ctx: StringifyContext = {
      ancestors,
      blocks(children, parent) {
        const inner = stringifyContext([...ancestors, parent.type]);
        const out: MdNode[] = [];
        for (const child of children ?? []) out.push(...fromBlock(child, inner));
        return mergeLists(out);
      },
      inline(children, parent) {
        return fromInline(children ?? [], stringifyContext([...ancestors, parent.type]));
      },
    };
    return ctx;
  }

  function fromBlock(node: DocNode, ctx: StringifyContext): MdNode[] {
    return runChain<BlockToMarkdown, MdNode[]>(
      blockOut.get(node.type),
      (h, next) => h(node, ctx, next),
      () => {
        const text = plainText(node);
        return text ? [{ type: "paragraph", children: [{ type: "text", value: text }] }] : [];
      },
    );
  }

  function leafOf(node: DocNode, ctx: StringifyContext): MdNode[] {
    return runChain<InlineToMarkdown, MdNode[]>(
      inlineOut.get(node.type),
      (h, next) => h(node, ctx, next),
      () => {
        const text = inlineFallbackText(node);
        return text ? [{ type: "text", value: text }] : [];
      },
    );
  }

  interface Item {
    marks: DocMark[];
    leaves: MdNode[];
  }

  function fromInline(nodes: DocNode[], ctx: StringifyContext): MdNode[] {
    const items: Item[] = [];
    for (const n of nodes) {
      const marks = n.marks ?? [];
      const raw = marks.some((m) => m.type === "rawMarkdown");
      const code = marks.some((m) => m.type === "code");
      const wrap = sortMarks(marks.filter((m) => m.type !== "code" && m.type !== "rawMarkdown"));
      let leaves: MdNode[];
      if (n.type === "text" && raw) leaves = [{ type: "tavoRaw", value: n.text ?? "" }];
      else if (n.type === "text" && code) leaves = [{ type: "inlineCode", value: n.text ?? "" }];
      else if (n.type === "text") leaves = textLeaves(n.text ?? "", ctx);
      else leaves = leafOf(n, ctx);
      if (leaves.length) items.push({ marks: wrap, leaves });
    }
    return wrapMarks(items, ctx);
  }

  function textLeaves(text: string, ctx: StringifyContext): MdNode[] {
    const out: MdNode[] = [];
    text.split("\n").forEach((line, i) => {
      if (i > 0) out.push(...leafOf({ type: "hardBreak" }, ctx));
      if (line) out.push({ type: "text", value: line });
    });
    return out;
  }

  // Groups runs of items sharing a mark; at each step the mark with the longest run opens first.
  function wrapMarks(items: Item[], ctx: StringifyContext): MdNode[] {
    const out: MdNode[] = [];
    let i = 0;
    while (i < items.length) {
      const marks = items[i].marks;
      if (!marks.length) {
        out.push(...items[i].leaves);
        i += 1;
        continue;
      }
      let best = marks[0];
      let bestEnd = i + 1;
      for (const m of marks) {
        let j = i + 1;
        while (j < items.length && items[j].marks.some((x) => sameMark(x, m))) j += 1;
        if (j > bestEnd) {
          best = m;
          bestEnd = j;
        }
      }
      const inner = items.slice(i, bestEnd).map((it) => ({
        marks: it.marks.filter((x) => !sameMark(x, best)),
        leaves: it.leaves,
      }));
      out.push(...markNode(best, wrapMarks(inner, ctx), ctx));
      i = bestEnd;
    }
    return joinTexts(out);
  }

  function markNode(mark: DocMark, children: MdNode[], ctx: StringifyContext): MdNode[] {
    const h = markOut.get(mark.type);
    if (h) return h(mark, children, ctx);
    switch (mark.type) {
      case "bold":
        return [{ type: "strong", children }];
      case "italic":
        return [{ type: "emphasis", children }];
      case "strike":
        return [{ type: "delete", children }];
      case "link": {
        const title = mark.attrs?.title;
        return [
          {
            type: "link",
            url: String(mark.attrs?.href ?? ""),
            title: typeof title === "string" && title ? title : null,
            children,
          },
        ];
      }
      default:
        return children;
    }
  }

  function print(blocks: DocNode[] | undefined, doc: DocNode, part: "start" | "middle" | null, marker: string | null): string {
    const ctx = stringifyContext([]);
    let tree: MdNode = { type: "root", children: ctx.blocks(blocks, doc) };
    // A part of a document is told so: rules about the whole file do not apply to it.
    if (part) tree.tavoPart = part;
    for (const t of beforeStringify) tree = t(tree) ?? tree;
    return String(printerFor(marker).stringify(tree as never));
  }

  function stringify(doc: DocNode): string {
    const source = doc.attrs?.[SOURCE_ATTR] as DocumentSource | null | undefined;
    const segments = source && Array.isArray(source.groups) ? planSegments(doc, source) : null;
    if (!source || !segments) return print(doc.content, doc, null, null);
    return assemble(segments, source, (s, marker) => print(s.blocks, doc, s.atStart ? "start" : "middle", marker));
  }

  return { parse, stream, stringify, parseSyntax };
}

/** Consecutive lists of the same ordered flag become one list (bullet and task items share one). */
function mergeLists(blocks: MdNode[]): MdNode[] {
  const out: MdNode[] = [];
  for (const b of blocks) {
    const prev = out[out.length - 1];
    if (b.type === "list" && prev?.type === "list" && prev.ordered === b.ordered) {
      prev.children = [...(prev.children ?? []), ...(b.children ?? [])];
    } else {
      out.push(b);
    }
  }
  return out;
}

/** The source of a node, with container prefixes ("> ", list indentation) removed from its later lines. */
function rawSource(source: string, node: MdNode, ancestors: MdNode[]): string {
  const start = node.position?.start.offset;
  const end = node.position?.end.offset;
  if (start === undefined || end === undefined) return typeof node.value === "string" ? node.value : "";
  const lines = source.slice(start, end).split("\n");
  const containers = ancestors.filter((a) => a.type === "blockquote" || a.type === "listItem");
  if (lines.length === 1 || !containers.length) return lines.join("\n");
  return lines
    .map((line, i) => {
      if (i === 0) return line;
      let rest = line;
      for (const c of containers) {
        if (c.type === "blockquote") {
          const m = /^ {0,3}> ?/.exec(rest);
          if (!m) break;
          rest = rest.slice(m[0].length);
        } else {
          const first = c.children?.[0]?.position?.start.column;
          const own = c.position?.start.column;
          const width = first !== undefined && own !== undefined ? Math.max(0, first - own) : 0;
          const m = new RegExp(`^ {0,${width}}`).exec(rest);
          rest = rest.slice(m ? m[0].length : 0);
        }
      }
      return rest;
    })
    .join("\n");
}

// Base handlers, present whatever the plug-ins contribute: paragraph, text and line break.
const BASE = {
  toDocument: {
    block: {
      paragraph: (node, ctx) => [paragraphOf(normaliseInline(ctx.inline(node.children, [])))],
    } as Record<string, BlockToDocument>,
    inline: {
      text: (node, _ctx, marks) => textWithBreaks(node.value ?? "", marks),
      break: () => [{ type: "hardBreak" }],
    } as Record<string, InlineToDocument>,
  },
  toMarkdown: {
    block: {
      paragraph: (node, ctx) => [{ type: "paragraph", children: ctx.inline(node.content, node) }],
    } as Record<string, BlockToMarkdown>,
  },
};

export function paragraphOf(content: DocNode[]): DocNode {
  return content.length ? { type: "paragraph", content } : { type: "paragraph" };
}

/** A text value as text nodes joined by line breaks marked soft (written back as plain line endings). */
export function textWithBreaks(value: string, marks: DocMark[]): DocNode[] {
  const out: DocNode[] = [];
  value.split(/\r\n|\r|\n/).forEach((line, i) => {
    if (i > 0) out.push(SOFT_BREAK());
    if (line) out.push(textNode(line, marks));
  });
  return out;
}

export { inlineFallbackText, plainText };

const SOFT_BREAK = (): DocNode => ({ type: "hardBreak", attrs: { soft: true } });

/** Neighbouring text nodes as one, so a soft line ending is escaped with the text around it. */
function joinTexts(nodes: MdNode[]): MdNode[] {
  const out: MdNode[] = [];
  for (const n of nodes) {
    const prev = out[out.length - 1];
    if (n.type === "text" && prev?.type === "text") out[out.length - 1] = { type: "text", value: `${prev.value ?? ""}${n.value ?? ""}` };
    else out.push(n);
  }
  return out;
}

// Shapes shared by the Markdown bridge and the plug-ins that contribute to it.

import type { Extension as MicromarkExtension } from "micromark-util-types";
import type { Extension as FromMarkdownExtension } from "mdast-util-from-markdown";
import type { Options as ToMarkdownExtension } from "mdast-util-to-markdown";

/** A document node in its JSON form. */
export interface DocMark {
  type: string;
  attrs?: Record<string, unknown>;
}

export interface DocNode {
  type: string;
  attrs?: Record<string, unknown>;
  content?: DocNode[];
  marks?: DocMark[];
  text?: string;
}

export interface Point {
  line: number;
  column: number;
  offset?: number;
}

/** A syntax-tree node; custom constructs carry their own fields. */
export interface MdNode {
  type: string;
  children?: MdNode[];
  value?: string;
  position?: { start: Point; end: Point };
  [key: string]: unknown;
}

export interface ParseContext {
  /** The Markdown text being parsed. */
  readonly source: string;
  /** Nesting of block containers: 0 for the blocks of the root. */
  readonly depth: number;
  blocks(children: MdNode[] | undefined, parent: MdNode): DocNode[];
  inline(children: MdNode[] | undefined, marks: DocMark[]): DocNode[];
  /** The node's source text, with the prefixes of enclosing containers removed from its later lines. */
  raw(node: MdNode): string;
}

export interface StringifyContext {
  /** Types of the enclosing document nodes, outermost first. */
  readonly ancestors: readonly string[];
  blocks(children: DocNode[] | undefined, parent: DocNode): MdNode[];
  inline(children: DocNode[] | undefined, parent: DocNode): MdNode[];
}

/** Earlier handler for the same type (the base or an earlier plug-in), or the fallback. */
export type Next<R> = () => R;

export type BlockToDocument = (node: MdNode, ctx: ParseContext, next: Next<DocNode[]>) => DocNode[];
export type InlineToDocument = (
  node: MdNode,
  ctx: ParseContext,
  marks: DocMark[],
  next: Next<DocNode[]>,
) => DocNode[];
export type BlockToMarkdown = (node: DocNode, ctx: StringifyContext, next: Next<MdNode[]>) => MdNode[];
export type InlineToMarkdown = (node: DocNode, ctx: StringifyContext, next: Next<MdNode[]>) => MdNode[];
export type MarkToMarkdown = (mark: DocMark, children: MdNode[], ctx: StringifyContext) => MdNode[];

export interface SyntaxExtension {
  /** No construct runs past a blank line followed by an unindented line: long texts may be parsed block by block. */
  withinBlocks?: boolean;
  micromark?: MicromarkExtension;
  fromMarkdown?: FromMarkdownExtension;
  toMarkdown?: ToMarkdownExtension;
}

/** What one plug-in adds to the Markdown bridge. */
export interface MarkdownContribution {
  syntaxExtensions?: SyntaxExtension[];
  treeTransforms?: {
    afterParse?: (tree: MdNode) => MdNode | void;
    beforeStringify?: (tree: MdNode) => MdNode | void;
  };
  toDocument?: {
    block?: Record<string, BlockToDocument>;
    inline?: Record<string, InlineToDocument>;
  };
  toMarkdown?: {
    block?: Record<string, BlockToMarkdown>;
    inline?: Record<string, InlineToMarkdown>;
    mark?: Record<string, MarkToMarkdown>;
  };
}

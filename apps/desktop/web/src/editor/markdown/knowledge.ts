// The Markdown contribution for knowledge documents: YAML front matter as a read-only block,
// and "tavo-decision" fenced blocks as decision nodes.

import { readDecision, isWritableDecision, writeDecision, type DecisionAttrs } from "./decision";
import type { MarkdownContribution } from "./types";
import remarkFrontmatter from "remark-frontmatter";
import type { Processor } from "unified";

export const DECISION_LANGUAGE = "tavo-decision";

/** Front matter as written: line endings made LF and the text trimmed. */
export function normaliseFrontmatter(value: string): string {
  return value.replace(/\r\n?/g, "\n").trim();
}

// remark-frontmatter is a unified plug-in; run it against a scratch data store to take its
// syntax extensions.
function frontmatterSyntax() {
  const data: Record<string, unknown[]> = {};
  (remarkFrontmatter as unknown as (this: Pick<Processor, "data">, o: string[]) => void).call(
    { data: (() => data) as never },
    ["yaml"],
  );
  return {
    // Front matter is read at the start of the text only.
    withinBlocks: true,
    micromark: data.micromarkExtensions?.[0] as never,
    fromMarkdown: data.fromMarkdownExtensions?.[0] as never,
    toMarkdown: data.toMarkdownExtensions?.[0] as never,
  };
}

export const knowledgeMarkdown: MarkdownContribution = {
  syntaxExtensions: [frontmatterSyntax()],
  toDocument: {
    block: {
      yaml: (node) => [{ type: "tavoFrontmatter", attrs: { value: node.value ?? "" } }],
      code: (node, _ctx, next) => {
        if (node.lang !== DECISION_LANGUAGE) return next();
        const attrs = readDecision(node.value ?? "");
        return attrs ? [{ type: "tavoDecision", attrs: { ...attrs } }] : next();
      },
    },
  },
  toMarkdown: {
    block: {
      tavoFrontmatter: (node) => [
        { type: "yaml", value: normaliseFrontmatter(String(node.attrs?.value ?? "")) },
      ],
      tavoDecision: (node) => {
        const attrs = (node.attrs ?? {}) as Partial<DecisionAttrs>;
        // A decision that lost its options (pasted from HTML) cannot be answered and is left out.
        if (!isWritableDecision(attrs)) return [];
        return [{ type: "code", lang: DECISION_LANGUAGE, meta: null, value: writeDecision(attrs).trimEnd() }];
      },
    },
  },
};

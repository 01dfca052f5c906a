// The "wikilink" Markdown contribution: syntax plus the node conversions.

import type { MarkdownContribution } from "../markdown/types";
import { wikilinkSyntax } from "./syntax";

export const wikilinkMarkdown: MarkdownContribution = {
  syntaxExtensions: [wikilinkSyntax],
  toDocument: {
    inline: {
      wikilink: (node) => [
        {
          type: "wikilink",
          attrs: { target: String(node.target ?? ""), alias: typeof node.alias === "string" ? node.alias : null },
        },
      ],
    },
  },
  toMarkdown: {
    inline: {
      wikilink: (node) => {
        const target = String(node.attrs?.target ?? "");
        const alias = node.attrs?.alias;
        if (!target) return [];
        return [{ type: "wikilink", target, ...(typeof alias === "string" && alias ? { alias } : {}) }];
      },
    },
  },
};

// The bridge with every built-in contribution, in plug-in registration order.

import { createBridge, type MarkdownBridge } from "./bridge";
import { coreMarkdown } from "./core";
import { knowledgeMarkdown } from "./knowledge";
import { wikilinkMarkdown } from "../wikilink/markdown";
import { normaliseBlock } from "../model/normalise";

export function createDefaultBridge(): MarkdownBridge {
  return createBridge([coreMarkdown, wikilinkMarkdown, knowledgeMarkdown], { normalise: normaliseBlock });
}

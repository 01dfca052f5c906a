// A block in the JSON form the editor gives back: every attribute with its default filled in.

import { Node as PMNode } from "prosemirror-model";
import type { DocNode } from "../markdown/types";
import { editorSchema } from "./schema";

export function normaliseBlock(block: DocNode): DocNode {
  return PMNode.fromJSON(editorSchema, block).toJSON() as DocNode;
}

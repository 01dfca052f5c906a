// Names and labels of the assistant's tools as the chat panel and the settings page show them.

import { t, type TextKey } from "../i18n";

export const BUILTIN_TOOLS = [
  "read_file",
  "list_files",
  "search_vault",
  "create_file",
  "edit_file",
  "delete_file",
  "move_file",
  "get_outline",
  "get_tags",
] as const;

/** Short names with their own label texts; search_vault shares the texts of search_notes. */
const LABEL_KEYS: Record<string, string> = {
  search_vault: "search_notes",
  search_notes: "search_notes",
};
for (const name of [
  "read_file",
  "create_file",
  "edit_file",
  "move_file",
  "delete_file",
  "list_files",
  "get_outline",
  "get_tags",
  "find_links",
  "suggest_links",
  "find_related_notes",
  "find_orphan_notes",
  "get_vault_stats",
  "open_file",
  "wiki_search",
  "wiki_read",
  "knowledge_context",
  "wiki_propose_page",
  "wiki_propose_update",
]) {
  LABEL_KEYS[name] = name;
}

/** A name with "." is already an id; a built-in name gets "builtin."; others stay as they are. */
export function fullToolId(name: string): string {
  if (name.includes(".")) return name;
  if ((BUILTIN_TOOLS as readonly string[]).includes(name)) return `builtin.${name}`;
  return name;
}

/** The part after the last "." of the full id. */
export function shortToolName(name: string): string {
  const id = fullToolId(name);
  return id.slice(id.lastIndexOf(".") + 1);
}

/** The id shown to users: the toolId when given, else the full id of the name. */
export function technicalToolId(toolName: string, toolId?: string | null): string {
  if (toolId) return toolId;
  return fullToolId(toolName) || toolName;
}

export interface ToolLabels {
  label: string;
  active: string;
  description: string;
}

/** Label, active label and description of a tool, chosen by its short name. */
export function toolLabels(toolName: string, toolId?: string | null): ToolLabels {
  const short = shortToolName(toolId || toolName);
  const key = LABEL_KEYS[short];
  if (key) {
    return {
      label: t(`tool.${key}.label` as TextKey),
      active: t(`tool.${key}.active` as TextKey),
      description: t(`tool.${key}.description` as TextKey),
    };
  }
  return {
    label: short || toolName,
    active: t("tool.fallback.active" as TextKey),
    description: t("tool.fallback.description" as TextKey),
  };
}

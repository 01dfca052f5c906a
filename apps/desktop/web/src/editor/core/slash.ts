// Slash menu items: the registry plug-ins add to, filtering, the trigger before the caret, and
// the eight items of "core-editor".

import { createSignal } from "solid-js";
import type { EditorState } from "prosemirror-state";
import type { EditorView } from "prosemirror-view";
import { t } from "../../i18n";
import { blockState, editorCommands } from "./commands";

export interface SlashItem {
  id: string;
  title: string;
  description: string;
  icon: string;
  keywords: string[];
  group: string;
  order?: number;
  isEnabled(state: EditorState, editor: EditorView): boolean;
  isActive(state: EditorState, editor: EditorView): boolean;
  execute(editor: EditorView): void;
  showInContextMenu?: boolean;
}

interface Registered {
  item: SlashItem;
  seq: number;
}

const [registered, setRegistered] = createSignal<readonly Registered[]>([]);
let seq = 0;

/** Adds an item; the remover takes out exactly this registration. */
export function registerSlashItem(item: SlashItem): () => void {
  const entry = { item, seq: seq++ };
  setRegistered((list) => [...list, entry]);
  return () => setRegistered((list) => list.filter((e) => e !== entry));
}

/** Every item by `order` (default 100), ties in registration order (reactive). */
export function slashItems(): SlashItem[] {
  return [...registered()]
    .sort((a, b) => (a.item.order ?? 100) - (b.item.order ?? 100) || a.seq - b.seq)
    .map((e) => e.item);
}

/** Items whose title, description and keywords contain the trimmed, lower-cased query. */
export function filterSlashItems(items: readonly SlashItem[], query: string): SlashItem[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...items];
  return items.filter((i) => [i.title, i.description, ...i.keywords].join(" ").toLowerCase().includes(q));
}

/** The query when the text before the caret is optional whitespace, "/" and non-space characters. */
export function slashQuery(textBefore: string): { query: string; offset: number } | null {
  const m = /^(\s*)\/(\S*)$/.exec(textBefore);
  return m ? { query: m[2], offset: m[1].length } : null;
}

/** Text of the caret's textblock from its start to an empty selection; leaf nodes count as NUL. */
export function textBeforeCaret(state: EditorState): { text: string; start: number } | null {
  const { empty, $head } = state.selection;
  if (!empty || !$head.parent.isTextblock) return null;
  const start = $head.start();
  return { text: state.doc.textBetween(start, $head.pos, undefined, "\0"), start };
}

const run = (view: EditorView, command: ReturnType<typeof editorCommands.toggleBold>) => {
  if (command(view.state)) command(view.state, view.dispatch, view);
};

function headingItem(level: 1 | 2 | 3, keywords: string[]): SlashItem {
  return {
    id: `core-editor.heading-${level}`,
    get title() {
      return t(`editor.slash.heading${level}.title`);
    },
    get description() {
      return t(`editor.slash.heading${level}.description`);
    },
    icon: `heading${level}`,
    keywords,
    group: "heading",
    order: 19 + level,
    isEnabled: (s) => blockState(s).headingLevel !== level,
    isActive: (s) => blockState(s).headingLevel === level,
    execute: (v) => run(v, editorCommands.toggleHeading(level)),
  };
}

function listItem(
  kind: "bullet" | "ordered" | "task",
  key: "bullet_list" | "ordered_list" | "checkbox_list",
  icon: string,
  keywords: string[],
  order: number,
): SlashItem {
  const paragraph = (s: EditorState) => blockState(s).blockType === "paragraph";
  return {
    id: `core-editor.${key.replace("_", "-")}`,
    get title() {
      return t(`editor.slash.${key}.title`);
    },
    get description() {
      return t(`editor.slash.${key}.description`);
    },
    icon,
    keywords,
    group: "list",
    order,
    isEnabled: (s) => blockState(s).listKind !== kind && paragraph(s),
    isActive: (s) => blockState(s).listKind === kind,
    execute: (v) => {
      if (paragraph(v.state)) run(v, editorCommands.toggleList(kind, false));
    },
  };
}

/** The items "core-editor" registers (texts follow the current language). */
export function coreSlashItems(): SlashItem[] {
  return [
    headingItem(1, ["h1", "title"]),
    headingItem(2, ["h2", "subtitle"]),
    headingItem(3, ["h3"]),
    {
      id: "core-editor.blockquote",
      get title() {
      return t("editor.slash.blockquote.title");
    },
      get description() {
      return t("editor.slash.blockquote.description");
    },
      icon: "blockquote",
      keywords: ["quote", "callout"],
      group: "structure",
      order: 30,
      isEnabled: () => true,
      isActive: () => false,
      execute: (v) => run(v, editorCommands.toggleBlockquote()),
    },
    {
      id: "core-editor.code-block",
      get title() {
      return t("editor.slash.code_block.title");
    },
      get description() {
      return t("editor.slash.code_block.description");
    },
      icon: "codeBlock",
      keywords: ["code", "snippet", "pre"],
      group: "structure",
      order: 31,
      isEnabled: (s) => blockState(s).blockType !== "codeBlock",
      isActive: (s) => blockState(s).blockType === "codeBlock",
      execute: (v) => run(v, editorCommands.toggleCodeBlock()),
    },
    listItem("bullet", "bullet_list", "bulletList", ["list", "unordered", "ul"], 40),
    listItem("ordered", "ordered_list", "orderedList", ["list", "numbered", "ol"], 41),
    listItem("task", "checkbox_list", "taskList", ["checkbox", "checklist", "task", "todo", "list"], 42),
  ];
}

/** The short mark an item shows in place of an icon image. */
export function slashIconText(icon: string, title: string): string {
  const known: Record<string, string> = {
    heading1: "H1",
    heading2: "H2",
    heading3: "H3",
    blockquote: "❝",
    codeBlock: "{}",
    bulletList: "•",
    orderedList: "1.",
    taskList: "[]",
  };
  return known[icon] ?? title.slice(0, 2).toUpperCase();
}

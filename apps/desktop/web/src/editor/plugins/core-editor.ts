// The built-in plug-in "core-editor": the base editing features, their Markdown handlers and
// the six editor commands.

import type { Command } from "prosemirror-state";
import type { EditorView } from "prosemirror-view";
import type { CommandContribution } from "../../commands/registry";
import { contextKeys, EDITOR_TEXT_FOCUS } from "../../plugins/context-keys";
import type { PluginContext, PluginManifest } from "../../plugins/types";
import { editorCommands } from "../core/commands";
import { coreSlashItems, registerSlashItem } from "../core/slash";
import { linkPopoverProvider, registerPopoverProvider } from "../core/popovers";
import { coreMarkdown } from "../markdown/core";
import { installEditorRuntime } from "../view/runtime";
import { bindEditorShell } from "../view/shell-binding";

const editorFocused = () => contextKeys.get(EDITOR_TEXT_FOCUS) === true;

function run(command: Command, view: unknown): boolean {
  const v = view as EditorView;
  return command(v.state, v.dispatch, v);
}

function markCommand(id: string, label: string, icon: string, key: string, command: () => Command): CommandContribution {
  return {
    id,
    label,
    category: "Editor",
    icon,
    defaultKeys: [key],
    when: editorFocused,
    // Reports success only when the mark can be toggled at the caret.
    editorExecute: (view) => run(command(), view),
  };
}

function headingCommand(level: 1 | 2 | 3): CommandContribution {
  return {
    id: `editor.toggleHeading${level}`,
    label: `Toggle Heading ${level}`,
    category: "Editor",
    defaultKeys: [`$mod+Alt+Digit${level}`],
    when: editorFocused,
    editorExecute: (view) => {
      run(editorCommands.toggleHeading(level), view);
      return true;
    },
  };
}

export const coreEditorPlugin: PluginManifest = {
  id: "core-editor",
  name: "Editor",
  version: "0.1.1",
  description:
    "Base editor extensions: bold, italic, code, strike, link, headings, horizontal rule, blockquote, code block, image, list, table, blank-line preservation (::br directive)",
  canDisable: false,
  commands: [
    markCommand("editor.toggleBold", "Toggle Bold", "bold", "$mod+KeyB", editorCommands.toggleBold),
    markCommand("editor.toggleItalic", "Toggle Italic", "italic", "$mod+KeyI", editorCommands.toggleItalic),
    markCommand("editor.toggleCode", "Toggle Inline Code", "code", "$mod+KeyE", editorCommands.toggleCode),
    headingCommand(1),
    headingCommand(2),
    headingCommand(3),
  ],
  editor: { markdown: coreMarkdown },
  activate(ctx: PluginContext) {
    installEditorRuntime();
    bindEditorShell();
    for (const item of coreSlashItems()) ctx.track(registerSlashItem(item));
    ctx.track(registerPopoverProvider(linkPopoverProvider));
  },
};

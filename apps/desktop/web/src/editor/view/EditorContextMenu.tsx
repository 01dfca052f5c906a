// The editor's context menu: formatting, "Turn Into" with the slash items, the clipboard, the
// AI skills and "Edit with AI".

import { createSignal, For, Show } from "solid-js";
import type { EditorView } from "prosemirror-view";
import { isMacPlatform, shortcutText } from "../../commands/keys";
import { t, type TextKey } from "../../i18n";
import { activeMarks, blockState, editorCommands } from "../core/commands";
import { slashItems, type SlashItem } from "../core/slash";
import { keepPlaced } from "./menus";
import { AI_SKILLS, aiEntries } from "./ai-entries";

const aiAvailable = () => aiEntries()?.available() ?? false;

interface MenuState {
  x: number;
  y: number;
  hasSelection: boolean;
  marks: ReturnType<typeof activeMarks>;
  headingLevel: number;
}

export function createContextMenu() {
  const [state, setState] = createSignal<MenuState | null>(null);
  return {
    state,
    openAt(view: EditorView, x: number, y: number) {
      const s = view.state;
      setState({ x, y, hasSelection: !s.selection.empty, marks: activeMarks(s), headingLevel: blockState(s).headingLevel });
    },
    close: () => setState(null),
  };
}

export type ContextMenu = ReturnType<typeof createContextMenu>;

type Run = (view: EditorView) => void;

const runCommand = (command: ReturnType<typeof editorCommands.toggleBold>): Run => (view) => {
  command(view.state, view.dispatch, view);
};

export function EditorContextMenuView(props: {
  menu: ContextMenu;
  view: () => EditorView | null;
  openInlinePrompt: (view: EditorView) => boolean;
  /** Whether the inline AI editing has registered its prompt box. */
  canPrompt: () => boolean;
}) {
  let afterClose: Run | null = null;

  function close() {
    const view = props.view();
    props.menu.close();
    const next = afterClose;
    afterClose = null;
    if (!view) return;
    if (next) requestAnimationFrame(() => next(view));
    else view.focus();
  }

  function act(run: Run) {
    const view = props.view();
    if (view) run(view);
    close();
  }

  const toggleLink: Run = (view) => {
    if (activeMarks(view.state).link) return void runCommand(editorCommands.removeLink())(view);
    if (view.state.selection.empty) return;
    const answer = window.prompt(t("editor.link.prompt_title"), "https://");
    const href = answer?.trim();
    if (href) runCommand(editorCommands.toggleLink(href))(view);
  };

  const clipboard = (command: "cut" | "copy" | "paste") => () => {
    afterClose = (view) => {
      view.focus();
      document.execCommand(command);
    };
    close();
  };

  const formats = (s: MenuState): { key: TextKey; shortcut?: string; label: string; active: boolean; run: Run }[] => [
    { key: "editor.tooltip.bold", shortcut: "$mod+KeyB", label: "B", active: s.marks.bold, run: runCommand(editorCommands.toggleBold()) },
    { key: "editor.tooltip.italic", shortcut: "$mod+KeyI", label: "I", active: s.marks.italic, run: runCommand(editorCommands.toggleItalic()) },
    { key: "editor.tooltip.strikethrough", label: "S", active: s.marks.strike, run: runCommand(editorCommands.toggleStrike()) },
    { key: "editor.tooltip.inline_code", shortcut: "$mod+KeyE", label: "</>", active: s.marks.code, run: runCommand(editorCommands.toggleCode()) },
    { key: "editor.tooltip.link", label: "🔗", active: s.marks.link, run: toggleLink },
    ...([1, 2, 3] as const).map((level) => ({
      key: `editor.tooltip.heading${level}` as TextKey,
      shortcut: `$mod+Alt+Digit${level}`,
      label: `H${level}`,
      active: s.headingLevel === level,
      run: runCommand(editorCommands.toggleHeading(level)),
    })),
  ];

  const turnInto = () => slashItems().filter((i) => i.showInContextMenu !== false);

  return (
    <Show when={props.view() && props.menu.state()}>
      {(s) => {
        const view = props.view()!;
        const items = turnInto();
        const groupStart = (i: number, item: SlashItem) => i > 0 && items[i - 1].group !== item.group;
        return (
          <>
            <div class="tavo-context-backdrop" onMouseDown={close} onContextMenu={(e) => (e.preventDefault(), close())} />
            <div
              class="tavo-editor-menu tavo-context-menu"
              role="menu"
              data-editor-context-menu
              ref={(el) => keepPlaced(el, () => ({ left: s().x, top: s().y, bottom: s().y }), { width: 240, maxHeight: Infinity, margin: 0, whole: true })}
              onKeyDown={(e) => e.key === "Escape" && close()}
            >
              <div class="tavo-context-menu__formats">
                <For each={formats(s())}>
                  {(f) => (
                    <button
                      type="button"
                      title={t(f.key, f.shortcut ? { shortcut: shortcutText(f.shortcut) } : undefined)}
                      aria-label={t(f.key, f.shortcut ? { shortcut: shortcutText(f.shortcut) } : undefined)}
                      aria-pressed={f.active}
                      classList={{ "is-active": f.active }}
                      onClick={() => act(f.run)}
                    >
                      {f.label}
                    </button>
                  )}
                </For>
              </div>
              <div class="tavo-editor-menu__separator" role="separator" />
              <div class="tavo-context-menu__heading">{t("editor.turn_into")}</div>
              <For each={items}>
                {(item, i) => (
                  <>
                    <Show when={groupStart(i(), item)}>
                      <div class="tavo-editor-menu__separator" role="separator" />
                    </Show>
                    <button
                      type="button"
                      role="menuitem"
                      class="tavo-editor-menu__item"
                      data-turn-into={item.id}
                      disabled={!item.isEnabled(view.state, view)}
                      onClick={() => act((v) => item.execute(v))}
                    >
                      {item.title}
                    </button>
                  </>
                )}
              </For>
              <div class="tavo-editor-menu__separator" role="separator" />
              <button type="button" role="menuitem" class="tavo-editor-menu__item" disabled={!s().hasSelection} onClick={clipboard("cut")}>
                {t("editor.clipboard.cut")} <span class="tavo-context-menu__key">{shortcutText("$mod+KeyX")}</span>
              </button>
              <button type="button" role="menuitem" class="tavo-editor-menu__item" disabled={!s().hasSelection} onClick={clipboard("copy")}>
                {t("editor.clipboard.copy")} <span class="tavo-context-menu__key">{shortcutText("$mod+KeyC")}</span>
              </button>
              <button type="button" role="menuitem" class="tavo-editor-menu__item" onClick={clipboard("paste")}>
                {t("editor.clipboard.paste")} <span class="tavo-context-menu__key">{shortcutText("$mod+KeyV")}</span>
              </button>
              <div class="tavo-editor-menu__separator" role="separator" />
              <div role="group" aria-label={t("editor.ai.skills")} data-ai-skills>
                <div class="tavo-context-menu__heading">{t("editor.ai.skills")}</div>
                <For each={AI_SKILLS}>
                  {(skill) => (
                    <button
                      type="button"
                      role="menuitem"
                      class="tavo-editor-menu__item"
                      data-ai-skill={skill.id}
                      disabled={!s().hasSelection || !aiAvailable()}
                      onClick={() => act((v) => aiEntries()?.runSkill(skill.id, v))}
                    >
                      {t(skill.label)}
                    </button>
                  )}
                </For>
              </div>
              <div class="tavo-editor-menu__separator" role="separator" />
              <button
                type="button"
                role="menuitem"
                class="tavo-editor-menu__item"
                data-edit-with-ai
                disabled={!aiAvailable() || !props.canPrompt()}
                onClick={() => {
                  afterClose = (v) => void props.openInlinePrompt(v);
                  close();
                }}
              >
                {t("editor.ai.edit_with_ai")} <span class="tavo-context-menu__key">{shortcutText(isMacPlatform() ? "$mod+Control+KeyE" : "$mod+Alt+KeyE")}</span>
              </button>
            </div>
          </>
        );
      }}
    </Show>
  );
}

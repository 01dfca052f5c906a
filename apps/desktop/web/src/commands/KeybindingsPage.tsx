// The Keybindings settings page: search the commands, record one key per command, reset it.

import { For, Show, createMemo, createSignal } from "solid-js";
import { currentLanguage, t, type TextKey } from "../i18n";
import { settings } from "../settings/store";
import { commandRegistry } from "./index";
import { keyCaps, recordKey } from "./keys";
import type { CommandEntry, CommandRegistry } from "./registry";

const ID_GROUPS: Record<string, TextKey> = {
  app: "settings.keybindings.group.application",
  editor: "settings.keybindings.group.editor",
  graph: "settings.keybindings.group.graph",
  panel: "settings.keybindings.group.panel",
  tab: "settings.keybindings.group.tab",
};

function groupName(entry: CommandEntry): string {
  if (entry.contribution.category) return entry.contribution.category;
  const head = entry.contribution.id.split(".")[0];
  return t(ID_GROUPS[head] ?? "settings.keybindings.group.other");
}

/** Commands matching the query, grouped and sorted by group name; registry order inside a group. */
export function groupCommands(
  registry: CommandRegistry,
  query: string,
  locale: string,
): { name: string; entries: CommandEntry[] }[] {
  const q = query.trim().toLowerCase();
  const groups = new Map<string, CommandEntry[]>();
  for (const entry of registry.list()) {
    const first = registry.effectiveKeys(entry.contribution.id)[0]?.toLowerCase() ?? "";
    if (q && !entry.contribution.label.toLowerCase().includes(q) && !first.includes(q)) continue;
    const name = groupName(entry);
    groups.set(name, [...(groups.get(name) ?? []), entry]);
  }
  return [...groups]
    .sort(([a], [b]) => a.localeCompare(b, locale))
    .map(([name, entries]) => ({ name, entries }));
}

export function KeybindingsPage(props: { registry?: CommandRegistry }) {
  const registry = () => props.registry ?? commandRegistry;
  const [query, setQuery] = createSignal("");
  const [recording, setRecording] = createSignal<string | null>(null);
  const groups = createMemo(() => groupCommands(registry(), query(), currentLanguage()));

  function startRecording(id: string) {
    if (recording() === id) return;
    registry().unbindAll();
    setRecording(id);
  }

  function cancel() {
    if (recording() === null) return;
    setRecording(null);
    registry().rebind();
  }

  function onRecordKey(id: string, e: KeyboardEvent) {
    e.preventDefault();
    e.stopPropagation();
    if (e.key === "Escape") return cancel();
    const key = recordKey(e);
    if (!key) return;
    setRecording(null);
    void settings.setOverride(id, key);
    registry().setUserKeys(id, [key]);
  }

  function resetOverride(id: string) {
    void settings.removeOverride(id);
    registry().setUserKeys(id, []);
  }

  return (
    <section class="settings-page keybindings" data-settings-anchor="keybindings">
      <header class="settings-page-header">
        <div>
          <h2 class="settings-page-title">{t("settings.keybindings.title")}</h2>
          <p class="settings-page-description">{t("settings.keybindings.description")}</p>
        </div>
      </header>
      <input
        class="keybindings-search"
        type="search"
        value={query()}
        placeholder={t("settings.keybindings.search_placeholder")}
        onInput={(e) => setQuery(e.currentTarget.value)}
      />
      <Show when={groups().length > 0} fallback={<p class="text-text-muted">{t("settings.keybindings.none")}</p>}>
        <For each={groups()}>
          {(group) => (
            <div class="keybindings-group">
              <div class="keybindings-group-title">{group.name}</div>
              <For each={group.entries}>
                {(entry) => {
                  const id = entry.contribution.id;
                  const first = () => registry().effectiveKeys(id)[0];
                  return (
                    <div class="keybindings-row" data-command-id={id} onClick={() => startRecording(id)}>
                      <span>{entry.contribution.label}</span>
                      <Show
                        when={recording() === id}
                        fallback={
                          <span class="keybindings-keys">
                            <Show when={first()} fallback={<span class="keycap">—</span>}>
                              {(key) => <For each={keyCaps(key())}>{(cap) => <kbd class="keycap">{cap}</kbd>}</For>}
                            </Show>
                            <Show when={settings.state.keybindings.overrides[id] !== undefined}>
                              <button
                                type="button"
                                class="keybindings-reset"
                                title={t("settings.keybindings.reset_default")}
                                onClick={(e) => {
                                  e.stopPropagation();
                                  resetOverride(id);
                                }}
                              >
                                ×
                              </button>
                            </Show>
                          </span>
                        }
                      >
                        <input
                          class="keybindings-record"
                          readOnly
                          placeholder={t("settings.keybindings.record_placeholder")}
                          ref={(el) => queueMicrotask(() => el.focus())}
                          onKeyDown={(e) => onRecordKey(id, e)}
                          onBlur={cancel}
                        />
                      </Show>
                    </div>
                  );
                }}
              </For>
            </div>
          )}
        </For>
      </Show>
    </section>
  );
}

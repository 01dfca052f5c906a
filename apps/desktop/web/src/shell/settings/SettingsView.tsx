// The settings view of the settings tab: navigation, the selected page or plug-in section, and
// the "Reset All Settings" button.

import { For, Match, Show, Switch, createContext, createEffect, createMemo, createSignal, on, onCleanup, useContext } from "solid-js";
import { KeybindingsPage } from "../../commands/KeybindingsPage";
import { t, type TextKey } from "../../i18n";
import { tabStore, diffStore } from "../../editor/state";
import { clearActiveDocument } from "../../editor/document/handle";
import { typingIndicator } from "../../editor/document/typing";
import { pluginRegistry } from "../../plugins/host";
import { PluginView, viewSlots } from "../../plugins/slots";
import { settings } from "../../settings/store";
import { flushEdits, layoutStore, vaultStore } from "../state";
import { Banner } from "./blocks";
import { anchorFor, entryFor, orderSections, reachableIds, readTarget, type SettingsTarget } from "./navigation";
import { AboutPage, AppearancePage, EditorPage, FilesPage, GeneralPage, PluginsPage } from "./pages";

/** Incremented whenever a target is stored; plug-in sections re-read their data when it changes. */
export const SettingsRefreshContext = createContext<() => number>(() => 0);
export const useSettingsRefresh = () => useContext(SettingsRefreshContext);

const CATEGORY_LABELS: Record<string, TextKey> = {
  general: "settings.nav.general",
  appearance: "settings.nav.appearance",
  editor: "settings.nav.editor",
  files: "settings.nav.files",
  keybindings: "settings.nav.keybindings",
};
const SECTION_LABELS: Record<string, TextKey> = {
  "core-auth.settings": "settings.plugin.account",
  "core-sync.settings": "settings.plugin.sync",
  "core-indexer.settings": "settings.plugin.indexer",
  "ai-chat.settings": "settings.plugin.ai_chat",
  "graph-view.settings": "settings.plugin.graph_view",
};
const CONFIRM_MS = 3000;
const SCROLL_RETRY_MS = 50;
const SCROLL_RETRIES = 10;

/** Runs the whole-application reset with the shell's stores. */
export function resetEverything(): Promise<void> {
  return settings.resetAll({
    closeVault: async () => {
      // The reset button has already written or asked about unsaved edits.
      try {
        await vaultStore.close(true);
      } finally {
        vaultStore.setStatusFromConfigured(null);
      }
    },
    resetLayout: () => layoutStore.reset(),
    resetTabs: () => tabStore.reset(true, { kind: "category", categoryId: "general", anchor: "general" }),
    resetEditor: () => {
      clearActiveDocument();
      diffStore.clear();
      typingIndicator.reset();
    },
    resetPlugins: () => pluginRegistry.resetAll(),
  });
}

// Kept outside the view: the reset replaces the settings tab, and the new one shows the outcome.
const [resetFailure, setResetFailure] = createSignal<string | null>(null);

function ResetButton() {
  const [confirming, setConfirming] = createSignal(false);
  const [resetting, setResetting] = createSignal(false);
  let timer: ReturnType<typeof setTimeout> | null = null;
  const stopConfirm = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    setConfirming(false);
  };
  onCleanup(stopConfirm);
  return (
    <button
      type="button"
      class="settings-button settings-reset"
      classList={{ "variant-destructive": confirming() }}
      disabled={resetting()}
      data-testid="settings-reset"
      onBlur={() => !resetting() && stopConfirm()}
      onClick={async () => {
        if (!confirming()) {
          setConfirming(true);
          timer = setTimeout(stopConfirm, CONFIRM_MS);
          return;
        }
        if (!(await flushEdits())) return stopConfirm();
        setResetting(true);
        setResetFailure(null);
        try {
          await resetEverything();
        } catch (err) {
          console.error("[Settings] Failed to reset settings", err);
          setResetFailure(err instanceof Error ? err.message : String(err));
        } finally {
          stopConfirm();
          setResetting(false);
        }
      }}
    >
      {resetting() ? t("settings.reset.resetting") : confirming() ? t("settings.reset.confirm") : t("settings.reset.default")}
    </button>
  );
}

export function SettingsView(props: { tabId: string }) {
  let pageArea!: HTMLDivElement;
  const [selected, setSelected] = createSignal("general");
  const [refresh, setRefresh] = createSignal(0);
  let scrollTimer: ReturnType<typeof setTimeout> | null = null;

  const sections = createMemo(() => orderSections(viewSlots.active("settingsSection"), pluginRegistry.displayOrder()));
  const reachable = createMemo(() => reachableIds(sections().map((s) => s.id)));
  const storedTarget = () => readTarget(tabStore.tab(props.tabId)?.state?.settingsTarget);

  createEffect(() => {
    if (!reachable().includes(selected())) setSelected("general");
  });

  function scrollTo(anchor: string) {
    if (scrollTimer) clearTimeout(scrollTimer);
    let tries = 0;
    const attempt = () => {
      scrollTimer = null;
      const el = pageArea?.querySelector<HTMLElement>(`[data-settings-anchor="${CSS.escape(anchor)}"]`);
      if (el) {
        // The target sits below the area's own padding, as the first page does unscrolled.
        const inset = parseFloat(getComputedStyle(pageArea).paddingTop) || 0;
        pageArea.scrollTop += el.getBoundingClientRect().top - pageArea.getBoundingClientRect().top - inset;
        return;
      }
      if (tries++ < SCROLL_RETRIES) scrollTimer = setTimeout(attempt, SCROLL_RETRY_MS);
    };
    attempt();
  }
  onCleanup(() => scrollTimer && clearTimeout(scrollTimer));

  createEffect(
    on(
      () => JSON.stringify(tabStore.tab(props.tabId)?.state?.settingsTarget ?? null),
      () => {
        const target = storedTarget();
        if (!target) return;
        const entry = entryFor(target, reachable());
        if (entry && entry !== selected()) setSelected(entry);
        queueMicrotask(() => scrollTo(anchorFor(target, entry)));
        setRefresh((n) => n + 1);
      },
    ),
  );

  const choose = (id: string) => {
    setSelected(id);
    const target: SettingsTarget = id.startsWith("plugin:")
      ? { kind: "plugin", fillId: id.slice(7) }
      : { kind: "category", categoryId: id };
    tabStore.setSettingsTarget(target);
  };

  // The label is read inside the element so it follows the interface language.
  const entry = (id: string, label: () => string, extra = "") => (
    <button
      type="button"
      class={`settings-nav-entry ${extra}`}
      classList={{ selected: selected() === id }}
      data-testid="settings-nav"
      data-entry={id}
      onClick={() => choose(id)}
    >
      {label()}
    </button>
  );
  const sectionLabel = (fill: { id: string; label: string }) => (SECTION_LABELS[fill.id] ? t(SECTION_LABELS[fill.id]) : fill.label);

  return (
    <div class="settings-view" data-testid="settings-view">
      <div class="settings-frame">
        <nav class="settings-nav">
          <For each={Object.keys(CATEGORY_LABELS)}>{(id) => entry(id, () => t(CATEGORY_LABELS[id]))}</For>
          <div class="settings-nav-divider" />
          {entry("plugins", () => t("settings.nav.plugins"))}
          <Show when={sections().length}>
            <div class="settings-nav-gap" />
            <For each={sections()}>{(fill) => entry(`plugin:${fill.id}`, () => sectionLabel(fill), "section")}</For>
          </Show>
          <div class="settings-nav-divider" />
          {entry("about", () => t("settings.nav.about"))}
          <div class="settings-nav-foot">
            <ResetButton />
            <Show when={resetFailure()}>
              {(message) => (
                <div class="settings-reset-failure" role="alert" data-testid="settings-reset-failure">
                  {t("settings.reset.failed", { message: message() })}
                </div>
              )}
            </Show>
          </div>
        </nav>
        <div ref={pageArea} class="settings-pages" data-testid="settings-pages">
          <SettingsRefreshContext.Provider value={refresh}>
            <Switch fallback={<SectionHost fillId={selected().slice(7)} />}>
              <Match when={selected() === "general"}>
                <GeneralPage />
              </Match>
              <Match when={selected() === "appearance"}>
                <AppearancePage />
              </Match>
              <Match when={selected() === "editor"}>
                <EditorPage />
              </Match>
              <Match when={selected() === "files"}>
                <FilesPage />
              </Match>
              <Match when={selected() === "keybindings"}>
                <div data-settings-anchor="keybindings">
                  <KeybindingsPage />
                </div>
              </Match>
              <Match when={selected() === "plugins"}>
                <PluginsPage />
              </Match>
              <Match when={selected() === "about"}>
                <AboutPage />
              </Match>
            </Switch>
          </SettingsRefreshContext.Provider>
        </div>
      </div>
    </div>
  );
}

function SectionHost(props: { fillId: string }) {
  const fill = () => viewSlots.active("settingsSection").find((f) => f.id === props.fillId);
  return (
    <Show when={fill()} keyed fallback={<Banner description={t("settings.plugins.unavailable")} />}>
      {(f) => (
        <div data-settings-anchor={`plugin:${f.id}`}>
          <PluginView fill={f} />
        </div>
      )}
    </Show>
  );
}

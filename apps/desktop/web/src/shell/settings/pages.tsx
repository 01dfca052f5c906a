// The built-in settings pages: General, Appearance, Editor, Files & Links, Plugins and About.

import { For, Show, createResource, createSignal } from "solid-js";
import { t, type TextKey } from "../../i18n";
import { inDesktopWindow, invoke } from "../../platform/bridge";
import { appVersion } from "../../platform/window";
import { pluginRegistry } from "../../plugins/host";
import { pluginStatus, type PluginStatus } from "../../plugins/registry";
import { settings } from "../../settings/store";
import type { LanguagePreference, ThemePreference } from "../../settings/model";
import { vaultStore } from "../state";
import { VaultPathField } from "../VaultPathField";
import { Badge, Button, FieldRow, FontInput, ListRow, MetricRow, Page, Section, Select, Switch } from "./blocks";

function LanguageField() {
  return (
    <FieldRow
      label={t("settings.appearance.language.label")}
      description={t("settings.appearance.language.description")}
      control={
        <Select<LanguagePreference>
          testid="settings-language"
          value={settings.state.appearance.language}
          placeholder={t("settings.appearance.language.placeholder")}
          options={(["system", "en", "ko", "ja"] as const).map((v) => ({ value: v, label: t(`settings.appearance.language.${v}`) }))}
          onChange={(v) => void settings.setAppearance("language", v)}
        />
      }
    />
  );
}

export function GeneralPage() {
  const [busy, setBusy] = createSignal(false);
  // Without a folder picker "Browse..." shows a path field instead.
  const [typing, setTyping] = createSignal(false);
  const recorded = () => settings.state.lastOpenedVault;
  return (
    <Page title={t("settings.general.title")} description={t("settings.general.description")} anchor="general">
      <LanguageField />
      <FieldRow
        stacked
        label={t("settings.general.vault_folder.label")}
        description={t("settings.general.vault_folder.description")}
        control={
          <>
            <Section tone="subtle" title={t("settings.general.current_path.title")} action={
              <Badge tone={recorded() ? "success" : undefined} text={t(recorded() ? "settings.general.status.configured" : "settings.general.status.missing")} />
            }>
              <code class="settings-path" data-testid="settings-vault-path">
                {recorded() ?? t("settings.general.path.not_configured")}
              </code>
            </Section>
            <div class="settings-actions">
              <Button
                disabled={busy()}
                testid="settings-browse"
                onClick={async () => {
                  if (!inDesktopWindow()) return setTyping((v) => !v);
                  setBusy(true);
                  try {
                    await vaultStore.chooseAndOpen();
                  } catch (err) {
                    console.error("[Settings] Failed to open selected vault", err);
                  } finally {
                    setBusy(false);
                  }
                }}
              >
                {t(busy() ? "settings.general.action.working" : "settings.general.action.browse")}
              </Button>
              <Button
                disabled={busy() || !recorded()}
                testid="settings-clear-vault"
                onClick={async () => {
                  setBusy(true);
                  try {
                    await vaultStore.forget();
                  } catch (err) {
                    console.error("[Settings] Failed to clear configured vault", err);
                  } finally {
                    setBusy(false);
                  }
                }}
              >
                {t("settings.general.action.clear")}
              </Button>
            </div>
            <Show when={typing()}>
              <VaultPathField initial={recorded()} onOpened={() => setTyping(false)} />
            </Show>
          </>
        }
      />
    </Page>
  );
}

export function AppearancePage() {
  return (
    <Page title={t("settings.appearance.title")} description={t("settings.appearance.description")} anchor="appearance">
      <LanguageField />
      <FieldRow
        label={t("settings.appearance.theme.label")}
        description={t("settings.appearance.theme.description")}
        control={
          <Select<ThemePreference>
            testid="settings-theme"
            value={settings.state.appearance.theme}
            placeholder={t("settings.appearance.theme.placeholder")}
            options={(["system", "dark", "light"] as const).map((v) => ({ value: v, label: t(`settings.appearance.theme.${v}`) }))}
            onChange={(v) => void settings.setAppearance("theme", v)}
          />
        }
      />
      <FieldRow
        label={t("settings.appearance.ui_font.label")}
        description={t("settings.appearance.ui_font.description")}
        control={
          <FontInput
            testid="settings-ui-font"
            value={settings.state.appearance.fontFamily}
            placeholder={t("settings.appearance.ui_font.placeholder")}
            commit={(v) => void settings.setAppearance("fontFamily", v)}
          />
        }
      />
    </Page>
  );
}

export function EditorPage() {
  const g = () => settings.state.general;
  const e = () => settings.state.editor;
  const toggle = (key: "autoSave" | "typingIndicator" | "spellCheck", label: TextKey, description: TextKey) => (
    <FieldRow
      label={t(label)}
      description={t(description)}
      control={<Switch testid={`settings-${key}`} on={g()[key]} onChange={(on) => void settings.setGeneral(key, on)} />}
    />
  );
  const sizes = Array.from({ length: 21 }, (_, i) => 12 + i);
  return (
    <Page title={t("settings.editor.title")} description={t("settings.editor.description")} anchor="editor">
      {toggle("autoSave", "settings.editor.auto_save.label", "settings.editor.auto_save.description")}
      {toggle("typingIndicator", "settings.editor.typing_indicator.label", "settings.editor.typing_indicator.description")}
      {toggle("spellCheck", "settings.editor.spell_check.label", "settings.editor.spell_check.description")}
      <FieldRow
        label={t("settings.editor.tab_size.label")}
        description={t("settings.editor.tab_size.description")}
        control={
          <Select<number>
            testid="settings-tab-size"
            value={e().tabSize}
            placeholder={t("settings.editor.tab_size.placeholder")}
            options={[2, 4, 8].map((v) => ({ value: v, label: String(v) }))}
            onChange={(v) => void settings.setEditor("tabSize", v)}
          />
        }
      />
      <FieldRow
        label={t("settings.editor.font_size.label")}
        description={t("settings.editor.font_size.description")}
        control={
          <Select<number>
            testid="settings-font-size"
            value={e().fontSize}
            placeholder={t("settings.editor.font_size.placeholder")}
            options={sizes.map((v) => ({ value: v, label: `${v} px` }))}
            onChange={(v) => void settings.setEditor("fontSize", v)}
          />
        }
      />
      <FieldRow
        label={t("settings.editor.line_height.label")}
        description={t("settings.editor.line_height.description")}
        control={
          <Select<number>
            testid="settings-line-height"
            value={e().lineHeight}
            placeholder={t("settings.editor.line_height.placeholder")}
            options={[1.4, 1.5, 1.6, 1.7, 1.8, 2].map((v) => ({ value: v, label: v === 2 ? "2.0" : String(v) }))}
            onChange={(v) => void settings.setEditor("lineHeight", v)}
          />
        }
      />
      <FieldRow
        label={t("settings.editor.font.label")}
        description={t("settings.editor.font.description")}
        control={
          <FontInput value={e().fontFamily} placeholder={t("settings.editor.font.placeholder")} commit={(v) => void settings.setEditor("fontFamily", v)} />
        }
      />
      <FieldRow
        label={t("settings.editor.font_mono.label")}
        description={t("settings.editor.font_mono.description")}
        control={
          <FontInput value={e().fontMono} placeholder={t("settings.editor.font_mono.placeholder")} commit={(v) => void settings.setEditor("fontMono", v)} />
        }
      />
    </Page>
  );
}

export function FilesPage() {
  const [confirming, setConfirming] = createSignal(false);
  const f = () => settings.state.files;
  const noVault = () => !vaultStore.state.rootPath;
  return (
    <Page title={t("settings.files.title")} description={t("settings.files.description")} anchor="files">
      <FieldRow
        label={t("settings.files.location.label")}
        description={t("settings.files.location.description")}
        control={
          <Select<string>
            testid="settings-new-file-location"
            value={f().newFileLocation}
            placeholder={t("settings.files.location.placeholder")}
            options={[
              { value: "root", label: t("settings.files.location.root") },
              { value: "current", label: t("settings.files.location.current") },
            ]}
            onChange={(v) => void settings.setFiles("newFileLocation", v)}
          />
        }
      />
      <FieldRow
        label={t("settings.files.deleted.label")}
        description={t("settings.files.deleted.description")}
        control={
          <Select<string>
            testid="settings-deleted-files"
            value={f().deletedFiles}
            placeholder={t("settings.files.deleted.placeholder")}
            options={[
              { value: "trash", label: t("settings.files.deleted.trash") },
              { value: "tavo-trash", label: t("settings.files.deleted.tavo_trash") },
              { value: "permanent", label: t("settings.files.deleted.permanent") },
            ]}
            onChange={(v) => void settings.setFiles("deletedFiles", v)}
          />
        }
      />
      <Show when={f().deletedFiles === "tavo-trash"}>
        <FieldRow
          label={t("settings.files.tavo_trash.label")}
          description={t(confirming() ? "settings.files.tavo_trash.confirm_description" : "settings.files.tavo_trash.description")}
          control={
            <div class="settings-actions">
              <Show
                when={confirming()}
                fallback={
                  <>
                    <Button disabled={noVault()} testid="settings-open-trash" onClick={() => void vaultStore.revealTrash()}>
                      {t("settings.files.tavo_trash.open")}
                    </Button>
                    <Button variant="destructive" disabled={noVault()} testid="settings-empty-trash" onClick={() => setConfirming(true)}>
                      {t("settings.files.tavo_trash.empty")}
                    </Button>
                  </>
                }
              >
                <Button
                  variant="destructive"
                  disabled={noVault()}
                  testid="settings-confirm-empty"
                  onClick={async () => {
                    setConfirming(false);
                    await vaultStore.emptyTrash();
                  }}
                >
                  {t("settings.files.tavo_trash.confirm_empty")}
                </Button>
                <Button onClick={() => setConfirming(false)}>{t("settings.files.tavo_trash.cancel")}</Button>
              </Show>
            </div>
          }
        />
      </Show>
    </Page>
  );
}

const STATUS_BADGE: Record<PluginStatus, { key: TextKey; tone?: "success" | "error" }> = {
  failed: { key: "settings.plugins.status.failed", tone: "error" },
  disabled_next_launch: { key: "settings.plugins.status.disabled_next_launch" },
  active: { key: "settings.plugins.status.active", tone: "success" },
  inactive: { key: "settings.plugins.status.inactive" },
  required: { key: "settings.plugins.status.required" },
};

export function PluginsPage() {
  const [restarting, setRestarting] = createSignal(false);
  const rs = pluginRegistry.state;
  const ids = () => {
    const order = pluginRegistry.displayOrder();
    return [...order, ...Object.keys(rs.plugins).filter((id) => !order.includes(id))].filter((id) => rs.plugins[id]);
  };
  const disabled = () => settings.state.disabledPlugins;
  const describe = (id: string) => {
    const info = rs.plugins[id];
    const lines = [info.description || t("settings.plugins.description.none")];
    const deps = pluginRegistry.manifest(id)?.dependencies ?? [];
    if (deps.length) lines.push(`${t("settings.plugins.depends_on")} ${deps.map((d) => rs.plugins[d]?.name ?? d).join(", ")}`);
    if (rs.failed[id]) lines.push(`${t("settings.plugins.error")}: ${rs.failed[id].error}`);
    return lines.join("\n");
  };
  return (
    <Page
      title={t("settings.plugins.title")}
      description={t("settings.plugins.description")}
      anchor="plugins"
      action={
        <Button
          disabled={restarting()}
          testid="settings-restart"
          onClick={async () => {
            setRestarting(true);
            try {
              await invoke("app_restart");
            } catch (err) {
              console.error("[Settings] Failed to restart", err);
              setRestarting(false);
            }
          }}
        >
          {t(restarting() ? "settings.plugins.action.restarting" : "settings.plugins.action.restart")}
        </Button>
      }
    >
      <Show when={ids().length} fallback={<div class="settings-empty">{t("settings.plugins.empty")}</div>}>
        <For each={ids()}>
          {(id) => {
            const info = () => rs.plugins[id];
            const badge = () => STATUS_BADGE[pluginStatus(rs, id, disabled())];
            return (
              <div data-testid="settings-plugin" data-plugin-id={id}>
                <ListRow
                  title={info().name}
                  meta={`v${info().version}`}
                  description={<span class="settings-pre">{describe(id)}</span>}
                  action={
                    <div class="settings-actions">
                      <Badge tone={badge().tone} text={t(badge().key)} />
                      <Switch
                        testid="settings-plugin-switch"
                        on={!disabled().includes(id)}
                        disabled={!info().canDisable}
                        onChange={(on) => {
                          const rest = disabled().filter((d) => d !== id);
                          void settings.setDisabledPlugins(on ? rest : [...rest, id]);
                        }}
                      />
                    </div>
                  }
                />
              </div>
            );
          }}
        </For>
      </Show>
    </Page>
  );
}

export function AboutPage() {
  const [version] = createResource(() => appVersion().catch(() => null));
  return (
    <Page title={t("settings.about.title")} description={t("settings.about.description")} anchor="about">
      <MetricRow
        label={t("settings.about.metric.version")}
        value={version.loading ? t("settings.about.version.loading") : (version() ?? t("settings.about.version.unknown"))}
      />
    </Page>
  );
}

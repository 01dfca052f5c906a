// The settings section "AI Chat": connection, Gemini key, model, guidance and the tool list.

import { createEffect, createSignal, For, on, Show, untrack } from "solid-js";
import { t, type TextKey } from "../i18n";
import { tabStore } from "../editor/state";
import { openUrl } from "../platform/window";
import { Banner, Button, FieldRow, Page, Section, Select } from "../shell/settings/blocks";
import { useSettingsRefresh } from "../shell/settings/SettingsView";
import { modelDisplayName } from "./config";
import { aiChat, takeKeyFieldRequest } from "./plugin";
import { technicalToolId, toolLabels } from "./tools";
import type { Provider } from "./types";
import "./ai.css";

export const AI_STUDIO_URL = "https://aistudio.google.com/app/apikey";

const k = (key: string) => t(`settings.plugin.ai_chat.${key}` as TextKey);

export default function AiSettings() {
  const view = () => aiChat.state.config;
  const refresh = useSettingsRefresh();
  const [provider, setProvider] = createSignal<Provider>("gemini");
  const [apiKey, setApiKey] = createSignal("");
  const [serverUrl, setServerUrl] = createSignal("");
  const [reveal, setReveal] = createSignal(false);
  // The form shows once this page's first configuration load has answered, so nothing chosen or
  // typed is replaced by the stored values arriving late.
  const [ready, setReady] = createSignal(false);
  let base: { provider: Provider; apiKey: string; serverUrl: string } | null = null;

  createEffect(
    on(refresh, () => void Promise.all([aiChat.loadAiConfig().finally(() => setReady(true)), aiChat.loadToolList()])),
  );
  // Stored values reach the fields the user has not changed since they were last copied.
  createEffect(() => {
    const v = view();
    if (v.loading || v.saving || !ready()) return;
    const next = { provider: v.provider, apiKey: v.apiKey, serverUrl: v.serverUrl };
    untrack(() => {
      if (!base || provider() === base.provider) setProvider(next.provider);
      if (!base || apiKey() === base.apiKey) setApiKey(next.apiKey);
      if (!base || serverUrl() === base.serverUrl) setServerUrl(next.serverUrl);
      base = next;
      // "Open Settings" from the chat's set-up card asks for the key field.
      if (takeKeyFieldRequest()) setProvider("gemini");
    });
  });

  const dirty = () =>
    ready() && !view().loading && (provider() !== view().provider || apiKey() !== view().apiKey || serverUrl() !== view().serverUrl);
  const save = () => void aiChat.saveAiConfig(provider(), apiKey(), serverUrl());
  const tools = () => view().availableTools;

  return (
    <Page
      title={k("title")}
      description={k("description")}
      action={
        <span classList={{ "ai-settings-dirty": dirty() }} data-state={view().loading ? "loading" : "ready"}>
          <Button variant="primary" disabled={view().saving || !ready()} onClick={save} testid="ai-settings-save">
            {view().saving ? k("action.saving") : dirty() ? k("action.save_required") : k("action.save")}
          </Button>
        </span>
      }
    >
      <Show when={dirty()}>
        <Banner tone="warning" title={k("unsaved.title")} description={k("unsaved.description")} />
      </Show>
      <div class="settings-banner tone-info" role="status">
        <div>
          <div class="settings-banner-title">{k("guide.title")}</div>
          <ol class="ai-settings-guide">
            <li>
              <strong>{k("guide.connection_label")}</strong> {k("guide.connection_before_link")}{" "}
              <a
                class="ai-md-link"
                role="link"
                tabIndex={0}
                title={AI_STUDIO_URL}
                onClick={(e) => {
                  e.preventDefault();
                  void openUrl(AI_STUDIO_URL).catch((err) => console.error("Failed to open link:", err));
                }}
              >
                AI Studio
              </a>{" "}
              {k("guide.connection_after_link")}
            </li>
            <li>
              <strong>{k("guide.save_label")}</strong> {k("guide.save_text")}
            </li>
            <li>
              <strong>{k("guide.open_chat_label")}</strong> {k("guide.open_chat_text")}
            </li>
          </ol>
        </div>
      </div>
      <Banner
        title={k("account_banner.title")}
        description={k("account_banner.description")}
        action={
          <Button variant="primary" onClick={() => tabStore.openSettings({ kind: "plugin", fillId: "core-auth.settings", anchor: "session" })}>
            {k("account_banner.open_account")}
          </Button>
        }
      />
      <Show when={ready()} fallback={<p class="settings-section-description" data-testid="ai-settings-loading">{t("chat.loading")}</p>}>
      <Section>
        <FieldRow
          label={k("connection.label")}
          description={k("connection.description")}
          control={
            <Select<Provider>
              value={provider()}
              testid="ai-settings-provider"
              options={[
                { value: "remote", label: k("connection.option_remote") },
                { value: "gemini", label: k("connection.option_gemini") },
              ]}
              onChange={setProvider}
            />
          }
        />
        <Show
          when={provider() === "gemini"}
          fallback={
            <>
              <FieldRow label={k("model.label")} description={k("model.remote_description")} control={<span>{modelDisplayName(view().model)}</span>} />
              <Banner title={k("remote_banner.title")} description={k("remote_banner.description")} />
            </>
          }
        >
          <div class="settings-banner tone-info" role="status">
            <div>
              <div class="settings-banner-title">{k("gemini_banner.title")}</div>
              <ol class="ai-settings-guide">
                <li>{k("gemini_banner.step1")}</li>
                <li>{k("gemini_banner.step2")}</li>
                <li>{k("gemini_banner.step3")}</li>
              </ol>
            </div>
          </div>
          <FieldRow
            stacked
            anchor="api-key"
            label={k("api_key.label")}
            description={k("api_key.description")}
            control={
              <div class="ai-settings-key">
                <input
                  class="settings-input"
                  data-testid="ai-settings-api-key"
                  type={reveal() ? "text" : "password"}
                  value={apiKey()}
                  placeholder={k("api_key.placeholder")}
                  autocomplete="off"
                  spellcheck={false}
                  onInput={(e) => setApiKey(e.currentTarget.value)}
                />
                <button
                  type="button"
                  class="settings-button"
                  tabIndex={-1}
                  title={reveal() ? k("api_key.hide") : k("api_key.show")}
                  aria-label={reveal() ? k("api_key.hide") : k("api_key.show")}
                  onClick={() => setReveal(!reveal())}
                >
                  👁
                </button>
              </div>
            }
          />
          <Show when={dirty() && apiKey().trim()}>
            <p class="ai-settings-warning">
              {k("unsaved.inline_prefix")} <strong>{k("action.save")}</strong> {k("unsaved.inline_suffix")}
            </p>
          </Show>
          <FieldRow label={k("model.label")} description={k("model.gemini_description")} control={<span>{modelDisplayName(view().model)}</span>} />
        </Show>
      </Section>
      </Show>
      <Show when={view().error}>{(e) => <Banner tone="error" description={e()} />}</Show>
      <Show when={view().toolsError}>{(e) => <Banner tone="error" description={e()} />}</Show>
      <Section title={k("tools.title")} description={k("tools.description")}>
        <Show
          when={!view().toolsLoading}
          fallback={<p class="settings-section-description">{k("tools.loading")}</p>}
        >
          <Show when={tools().length > 0} fallback={<Banner description={k("tools.empty")} />}>
            <p class="settings-section-description" data-testid="ai-settings-tool-count">
              {tools().length === 1 ? k("tools.count_one") : t("settings.plugin.ai_chat.tools.count_other", { count: tools().length })}
            </p>
            <details class="ai-settings-tools">
              <summary>
                {k("tools.summary_title")} <span class="settings-section-description">{k("tools.summary_hint")}</span>{" "}
                <span class="settings-badge">{k("tools.tap")}</span>
              </summary>
              <For each={tools()}>
                {(tool) => {
                  const labels = toolLabels(tool.name, tool.toolId);
                  const id = technicalToolId(tool.name, tool.toolId);
                  return (
                    <div class="settings-list-row">
                      <div class="settings-list-text">
                        <div class="settings-list-title">{labels.label}</div>
                        <div class="settings-list-description">{labels.description}</div>
                        <Show when={id !== labels.label}>
                          <code class="ai-settings-tool-id">{id}</code>
                        </Show>
                      </div>
                    </div>
                  );
                }}
              </For>
            </details>
          </Show>
        </Show>
      </Section>
    </Page>
  );
}

// The assistant's configuration: defaults and normalisation, load / save / clear through the
// plug-in settings (the key lives only in the credential store), the push to the native side,
// and the tool list.

import type { AiConfig, AiConfigView, Invoke, Provider, ToolDescriptor } from "./types";
import { errorText } from "./types";

declare const __TAVO_API_URL__: string | undefined;

export const PLUGIN_ID = "ai-chat";
export const SECURE_KEYS = ["apiKey"];
export const DEFAULT_MODEL = "gemini-3.1-flash-lite";
const PREVIEW_MODEL = "gemini-3.1-flash-lite-preview";
export const DEFAULT_ROUND_LIMIT = 12;
export const DEFAULT_PROXY_TIMEOUT_MS = 15000;
const MAX_ROUND_LIMIT = 4294967295;

/** The service base URL (build setting). */
export const SERVER_URL: string =
  (typeof __TAVO_API_URL__ === "string" ? __TAVO_API_URL__.trim() : "") || "https://api.tavo.invalid";

export function defaultAiConfig(): AiConfig {
  return {
    provider: "remote",
    apiKey: null,
    model: DEFAULT_MODEL,
    serverUrl: SERVER_URL,
    roundLimit: DEFAULT_ROUND_LIMIT,
    proxyToolTimeoutMs: DEFAULT_PROXY_TIMEOUT_MS,
  };
}

export function defaultConfigView(): AiConfigView {
  return {
    apiKey: "",
    provider: "remote",
    serverUrl: SERVER_URL,
    model: DEFAULT_MODEL,
    rawConfig: {},
    loading: false,
    saving: false,
    error: null,
    toolsLoading: false,
    toolsError: null,
    availableTools: [],
  };
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** An integer the native side accepts (1..max), else the fallback. */
function boundedInteger(value: unknown, max: number, fallback: number): number {
  return typeof value === "number" && Number.isInteger(value) && value >= 1 && value <= max ? value : fallback;
}

export const roundLimitOf = (v: unknown) => boundedInteger(v, MAX_ROUND_LIMIT, DEFAULT_ROUND_LIMIT);
export const proxyTimeoutOf = (v: unknown) => boundedInteger(v, Number.MAX_SAFE_INTEGER, DEFAULT_PROXY_TIMEOUT_MS);

/** The stored settings as a configuration; anything of the wrong shape takes its default. */
export function normalizeAiConfig(stored: unknown): AiConfig {
  const d = defaultAiConfig();
  if (!isObj(stored)) return d;
  const provider: Provider = stored.provider === "gemini" || stored.provider === "remote" ? stored.provider : d.provider;
  const apiKey = typeof stored.apiKey === "string" && stored.apiKey.trim() ? stored.apiKey : null;
  let model = typeof stored.model === "string" && stored.model.trim() ? stored.model.trim() : d.model;
  if (model === PREVIEW_MODEL) model = DEFAULT_MODEL;
  const serverUrl = typeof stored.serverUrl === "string" && stored.serverUrl.trim() ? stored.serverUrl : d.serverUrl;
  return {
    provider,
    apiKey,
    model,
    serverUrl,
    roundLimit: roundLimitOf(stored.roundLimit),
    proxyToolTimeoutMs: proxyTimeoutOf(stored.proxyToolTimeoutMs),
  };
}

/** The read-only model name shown in the settings. */
export function modelDisplayName(model: string): string {
  if (!model) return "—";
  if (model.includes("gemini-3.1-flash-lite")) return "Gemini 3.1 Flash Lite";
  if (model.includes("gemini-3.1-flash")) return "Gemini 3.1 Flash";
  if (model.includes("flash")) return "Gemini Flash";
  if (model.includes("pro")) return "Gemini Pro";
  return model;
}

export interface ConfigDeps {
  invoke: Invoke;
  view: () => AiConfigView;
  update: (patch: Partial<AiConfigView>) => void;
}

export function createConfigOps(deps: ConfigDeps) {
  const { invoke, update } = deps;

  async function readStored(): Promise<AiConfig> {
    const raw = await invoke("plugin_get_settings_with_secrets", { pluginId: PLUGIN_ID, secureKeys: SECURE_KEYS });
    const stored = isObj(raw) ? { ...raw } : {};
    delete stored.__secure;
    return normalizeAiConfig(stored);
  }

  const write = (config: AiConfig) =>
    invoke("plugin_save_settings_with_secrets", { pluginId: PLUGIN_ID, settings: { ...config }, secureKeys: SECURE_KEYS });

  return {
    async loadAiConfig(): Promise<void> {
      update({ loading: true, error: null });
      try {
        const config = { ...(await readStored()), serverUrl: SERVER_URL, model: DEFAULT_MODEL };
        await write(config);
        await invoke("plugin:tavo-ai|ai_set_config", { config });
        update({
          rawConfig: config,
          apiKey: config.apiKey ?? "",
          provider: config.provider ?? "remote",
          serverUrl: config.serverUrl,
          model: config.model,
        });
      } catch (err) {
        const d = defaultConfigView();
        update({ apiKey: d.apiKey, provider: d.provider, serverUrl: d.serverUrl, model: d.model, rawConfig: {}, error: errorText(err) });
      } finally {
        update({ loading: false });
      }
    },

    async saveAiConfig(provider: Provider, apiKey: string, serverUrl: string): Promise<void> {
      update({ saving: true, error: null });
      const raw = deps.view().rawConfig;
      const config: AiConfig = {
        provider,
        apiKey: apiKey.trim() ? apiKey : null,
        model: DEFAULT_MODEL,
        serverUrl: serverUrl || SERVER_URL,
        roundLimit: roundLimitOf(raw.roundLimit),
        proxyToolTimeoutMs: proxyTimeoutOf(raw.proxyToolTimeoutMs),
      };
      try {
        await write(config);
        await invoke("plugin:tavo-ai|ai_set_config", { config });
        update({ rawConfig: config, apiKey, provider, serverUrl: config.serverUrl, model: config.model });
      } catch (err) {
        update({ error: errorText(err) });
      } finally {
        update({ saving: false });
      }
    },

    clearAiConfig(): Promise<void> {
      return invoke("plugin_clear_settings_with_secrets", { pluginId: PLUGIN_ID, secureKeys: SECURE_KEYS });
    },

    async loadToolList(): Promise<void> {
      update({ toolsLoading: true, toolsError: null });
      try {
        const tools = await invoke<ToolDescriptor[]>("plugin:tavo-ai|ai_list_tools");
        update({ availableTools: Array.isArray(tools) ? tools : [] });
      } catch (err) {
        update({ availableTools: [], toolsError: errorText(err) });
      } finally {
        update({ toolsLoading: false });
      }
    },
  };
}

export type ConfigOps = ReturnType<typeof createConfigOps>;

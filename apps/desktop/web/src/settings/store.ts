// The reactive application settings: start value from defaults and the local cache, load from
// the native settings file, and write the whole object back after every change, in order.

import { createStore, reconcile, unwrap } from "solid-js/store";
import { invoke as bridgeInvoke, isCommandNotFound } from "../platform/bridge";
import { clearAll, readJson, removeKey, writeJson } from "../platform/local";
import {
  type AppSettings,
  type AppearanceSettings,
  type EditorSettings,
  type FilesSettings,
  type GeneralSettings,
  CACHE_KEY,
  LEGACY_KEY,
  defaultSettings,
  legacyAppearance,
  mergeSettings,
  readCache,
  readSettings,
  toCache,
  toFileForm,
} from "./model";

export type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

/** What the whole-application reset needs from the stores that are not the settings'. */
export interface ResetAllSteps {
  /** Closes the open vault and sets the configured-vault status to "none". */
  closeVault(): Promise<void>;
  /** Layout back to its defaults, keeping the fullscreen flag. */
  resetLayout(): void;
  /** Every tab replaced by one settings tab aimed at the "general" category. */
  resetTabs(): void;
  /** Forgets the open document, every diff entry and the typing indicator. */
  resetEditor(): void;
  /** Every plug-in's reset hook, in registration order. */
  resetPlugins(): Promise<void>;
}

/** Steps of the whole-application reset that failed; the others ran. */
export class ResetError extends Error {
  constructor(readonly failures: unknown[]) {
    super(failures.map(errorMessage).join("; "));
    this.name = "ResetError";
  }
}

function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  return JSON.stringify(err);
}

export type SettingsStore = ReturnType<typeof createSettingsStore>;

export function createSettingsStore(invoke: Invoke = bridgeInvoke) {
  const start = mergeSettings(
    defaultSettings(),
    readCache(readJson(CACHE_KEY)) ?? legacyAppearance(readSettings(readJson(LEGACY_KEY), "legacy")),
  );
  const [state, setState] = createStore<AppSettings>(start);
  let loading: Promise<void> | null = null;
  let loaded = false;
  let queue: Promise<void> = Promise.resolve();

  const snapshot = (): AppSettings => structuredClone(unwrap(state));
  const writeCache = () => writeJson(CACHE_KEY, toCache(state));

  function replace(next: AppSettings) {
    setState(reconcile(next, { merge: true }));
    writeCache();
  }

  /** Queues one write of the whole current object; writes reach the native side in order. */
  function persist(): Promise<void> {
    const settings = toFileForm(snapshot());
    writeCache();
    queue = queue
      .then(() => invoke("app_settings_set", { settings }))
      .then(
        () => undefined,
        (err) => console.error("[Settings] Failed to persist settings", err),
      );
    return queue;
  }

  async function load(): Promise<void> {
    const legacy = readSettings(readJson(LEGACY_KEY), "legacy");
    try {
      const file = readSettings(await invoke("app_settings_get"), "file");
      replace(mergeSettings(mergeSettings(defaultSettings(), file), legacy));
      if (legacy) {
        await invoke("app_settings_set", { settings: toFileForm(snapshot()) });
        removeKey(LEGACY_KEY);
      }
    } catch (err) {
      replace(mergeSettings(defaultSettings(), legacy));
      throw err;
    } finally {
      loaded = true;
    }
  }

  function section<K extends "general" | "appearance" | "editor" | "files">(name: K) {
    return <F extends keyof AppSettings[K]>(key: F, value: AppSettings[K][F]) => {
      (setState as (k: K, f: F, v: AppSettings[K][F]) => void)(name, key, value);
      return persist();
    };
  }

  const api = {
    state,
    get loaded() {
      return loaded;
    },
    /** Loads once; a call during the load shares it, a call after it does nothing. */
    initialize(): Promise<void> {
      if (loaded) return Promise.resolve();
      loading ??= load();
      return loading;
    },
    setGeneral: section("general") as <F extends keyof GeneralSettings>(k: F, v: GeneralSettings[F]) => Promise<void>,
    setAppearance: section("appearance") as <F extends keyof AppearanceSettings>(
      k: F,
      v: AppearanceSettings[F],
    ) => Promise<void>,
    setEditor: section("editor") as <F extends keyof EditorSettings>(k: F, v: EditorSettings[F]) => Promise<void>,
    setFiles: section("files") as <F extends keyof FilesSettings>(k: F, v: FilesSettings[F]) => Promise<void>,
    setLastOpenedVault(path: string | null) {
      setState("lastOpenedVault", path);
      return persist();
    },
    setDisabledPlugins(ids: string[]) {
      setState("disabledPlugins", [...ids]);
      return persist();
    },
    setOverride(commandId: string, key: string) {
      setState("keybindings", "overrides", reconcile({ ...unwrap(state.keybindings.overrides), [commandId]: key }));
      return persist();
    },
    removeOverride(commandId: string) {
      const next = { ...unwrap(state.keybindings.overrides) };
      delete next[commandId];
      setState("keybindings", "overrides", reconcile(next));
      return persist();
    },
    resetToDefaults() {
      setState(reconcile(defaultSettings()));
      return persist();
    },
    /**
     * The whole-application reset. Every step runs even when an earlier one failed, so nothing
     * is left half-reset; a native command this build does not have is skipped. Rejects with a
     * ResetError listing the failures once all steps have run.
     */
    async resetAll(steps: ResetAllSteps): Promise<void> {
      const failures: unknown[] = [];
      const step = async (run: () => unknown) => {
        try {
          await run();
        } catch (err) {
          failures.push(err);
        }
      };
      const command = (name: string) => async () => {
        try {
          await invoke(name);
        } catch (err) {
          if (!isCommandNotFound(err, name)) throw err;
        }
      };
      void api.setLastOpenedVault(null);
      await step(steps.closeVault);
      clearAll();
      await Promise.all([step(command("plugin_clear_all_settings")), step(command("auth_reset"))]);
      await step(api.resetToDefaults);
      await step(steps.resetLayout);
      await step(steps.resetTabs);
      await step(steps.resetEditor);
      await step(steps.resetPlugins);
      if (failures.length) throw new ResetError(failures);
    },
  };
  return api;
}

/** The application's settings store. */
export const settings = createSettingsStore();

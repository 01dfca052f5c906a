// Plug-in storage on the native side: data-root paths, the sandboxed file operations and the
// settings loader and saver.

import { Validator } from "@cfworker/json-schema";
import { invoke as bridgeInvoke } from "../platform/bridge";
import type { PluginFs } from "./types";

type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;
type Obj = Record<string, unknown>;

const NOT_INITIALIZED = "App paths not initialized. Call initAppPaths() first.";

export function createPluginStorage(invoke: Invoke = bridgeInvoke) {
  let root: string | null = null;
  let pending: Promise<void> | null = null;

  const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

  const api = {
    /** Asks the native side for the data root once; later calls share the first answer. */
    initAppPaths(): Promise<void> {
      pending ??= invoke<string>("plugin_ensure_root_dirs").then(
        (path) => {
          root = path;
        },
        (err) => {
          pending = null;
          throw err;
        },
      );
      return pending;
    },
    appRoot(): string {
      if (root === null) throw new Error(NOT_INITIALIZED);
      return root;
    },
    pluginDataPath: (id: string) => `${api.appRoot()}/plugins/${id}`,
    pluginSettingsPath: (id: string) => `${api.pluginDataPath(id)}/settings.json`,

    fs(pluginId: string): PluginFs {
      const call = <T>(name: string, args: Obj) => invoke<T>(name, { pluginId, ...args });
      return {
        readFile: (path) => call<string>("plugin_fs_read_text", { path }),
        writeFile: (path, content) => call<void>("plugin_fs_write_text", { path, content }),
        readBinary: (path) => call<number[]>("plugin_fs_read_binary", { path }),
        writeBinary: (path, bytes) => call<void>("plugin_fs_write_binary", { path, data: Array.from(bytes) }),
        exists: (path) => call<boolean>("plugin_fs_exists", { path }),
        mkdir: (path) => call<void>("plugin_fs_mkdir", { path }),
        readDir: (path) => call<string[]>("plugin_fs_read_dir", { path }),
        remove: (path) => call<void>("plugin_fs_remove", { path }),
      };
    },

    async loadSettings<T extends Obj>(d: SettingsDescriptor<T>): Promise<T> {
      const secure = d.secureKeys ?? [];
      const raw =
        secure.length > 0
          ? await invoke("plugin_get_settings_with_secrets", { pluginId: d.pluginId, secureKeys: secure })
          : await invoke("plugin_get_settings", { pluginId: d.pluginId });
      let stored: Obj = isObj(raw) ? { ...raw } : {};
      const target = d.version ?? 0;
      if (target > 0 && d.migrations) {
        const from = typeof stored.__version === "number" ? stored.__version : 0;
        if (from < target) {
          for (let v = from + 1; v <= target; v++) {
            const step = d.migrations[v];
            if (step) stored = { ...stored, ...step(stored) };
          }
          stored.__version = target;
        }
      }
      if (d.normalize) return d.normalize(stored, d.defaults);
      const merged = { ...d.defaults, ...stored } as T;
      if (d.schema === undefined) return merged;
      const result = new Validator(d.schema as object, "2019-09").validate(merged);
      return result.valid ? merged : { ...d.defaults };
    },

    saveSettings(pluginId: string, settings: Obj, secureKeys: string[] = []): Promise<void> {
      return secureKeys.length > 0
        ? invoke("plugin_save_settings_with_secrets", { pluginId, settings, secureKeys })
        : invoke("plugin_save_settings", { pluginId, settings });
    },
    clearSettings(pluginId: string, secureKeys: string[]): Promise<void> {
      return invoke("plugin_clear_settings_with_secrets", { pluginId, secureKeys });
    },
    clearAllSettings(): Promise<void> {
      return invoke("plugin_clear_all_settings");
    },
  };
  return api;
}

export interface SettingsDescriptor<T extends Obj = Obj> {
  pluginId: string;
  defaults: T;
  secureKeys?: string[];
  version?: number;
  migrations?: Record<number, (settings: Obj) => Obj>;
  normalize?: (stored: Obj, defaults: T) => T;
  schema?: unknown;
}

export const pluginStorage = createPluginStorage();

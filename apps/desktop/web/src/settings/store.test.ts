import { beforeEach, describe, expect, it, vi } from "vitest";
import { defaultSettings, readSettings, toFileForm } from "./model";
import { createSettingsStore, type ResetAllSteps } from "./store";

// Stands in for the native settings file behind app_settings_get / app_settings_set.
function nativeSide(file: unknown = {}, fail: Partial<Record<string, unknown>> = {}) {
  const calls: { name: string; args?: Record<string, unknown> }[] = [];
  let stored = file;
  const invoke = async <T,>(name: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push({ name, args });
    await Promise.resolve();
    if (name in fail) throw fail[name];
    if (name === "app_settings_get") return stored as T;
    if (name === "app_settings_set") stored = args!.settings;
    return null as T;
  };
  return { invoke, calls, stored: () => stored as Record<string, unknown> };
}

beforeEach(() => localStorage.clear());

describe("reading the settings file", () => {
  it.each([
    ["theme outside its values", { appearance: { theme: "blue" } }, (s: any) => s.appearance.theme, "system"],
    ["fractional tab size", { editor: { tab_size: 3.5 } }, (s: any) => s.editor.tabSize, 4],
    ["zero tab size", { editor: { tab_size: 0 } }, (s: any) => s.editor.tabSize, 4],
    ["blank font", { editor: { font_family: "   " } }, (s: any) => s.editor.fontFamily, "Norvi Sans"],
    ["untrimmed font kept", { appearance: { font_family: " Inter " } }, (s: any) => s.appearance.fontFamily, " Inter "],
    ["missing vault", {}, (s: any) => s.lastOpenedVault, null],
    ["infinite size", { editor: { font_size: 1e400 } }, (s: any) => s.editor.fontSize, 16],
  ])("%s", async (_name, file, pick, expected) => {
    const store = createSettingsStore(nativeSide(file).invoke);
    await store.initialize();
    expect(pick(store.state)).toEqual(expected);
  });

  it("drops non-text and duplicate plug-in ids and non-text overrides", () => {
    const p = readSettings(
      { disabled_plugins: ["a", 3, "b", "a"], keybindings: { overrides: { "tab.close": "$mod+KeyK", x: 1 } } },
      "file",
    );
    expect(p).toEqual({ disabledPlugins: ["a", "b"], keybindings: { overrides: { "tab.close": "$mod+KeyK" } } });
  });

  it("omits last_opened_vault when no vault is set", () => {
    expect(toFileForm(defaultSettings())).not.toHaveProperty("last_opened_vault");
    expect(toFileForm({ ...defaultSettings(), lastOpenedVault: "/v" }).last_opened_vault).toBe("/v");
  });
});

describe("settings store", () => {
  it("starts from the cache before any native call", () => {
    localStorage.setItem("settings-cache", JSON.stringify({ theme: "light", language: "ja", fontUi: "Inter" }));
    const native = nativeSide();
    const store = createSettingsStore(native.invoke);
    expect(store.state.appearance).toMatchObject({ theme: "light", language: "ja", fontFamily: "Inter" });
    expect(native.calls).toEqual([]);
  });

  it("lets a legacy entry win over the file, writes it and removes the entry", async () => {
    localStorage.setItem("app-settings", JSON.stringify({ appearance: { theme: "light" }, general: { typing_indicator: false } }));
    const native = nativeSide({ appearance: { theme: "dark" } });
    const store = createSettingsStore(native.invoke);
    await store.initialize();
    expect(store.state.appearance.theme).toBe("light");
    expect(store.state.general.typingIndicator).toBe(false);
    expect((native.stored().appearance as any).theme).toBe("light");
    expect(localStorage.getItem("app-settings")).toBeNull();
    expect(JSON.parse(localStorage.getItem("settings-cache")!).theme).toBe("light");
  });

  it("falls back to defaults plus legacy values when the file cannot be read", async () => {
    localStorage.setItem("app-settings", JSON.stringify({ editor: { fontSize: 20 } }));
    const native = nativeSide({}, { app_settings_get: "Invalid settings JSON: x" });
    const store = createSettingsStore(native.invoke);
    await expect(store.initialize()).rejects.toBe("Invalid settings JSON: x");
    expect(store.state.editor.fontSize).toBe(20);
    expect(store.loaded).toBe(true);
    expect(localStorage.getItem("settings-cache")).not.toBeNull();
    await store.initialize();
    expect(native.calls.filter((c) => c.name === "app_settings_get")).toHaveLength(1);
  });

  it("shares one load between concurrent calls", async () => {
    const native = nativeSide();
    const store = createSettingsStore(native.invoke);
    await Promise.all([store.initialize(), store.initialize()]);
    expect(native.calls.filter((c) => c.name === "app_settings_get")).toHaveLength(1);
  });

  it("writes quick changes in order, each carrying everything so far", async () => {
    const native = nativeSide();
    const store = createSettingsStore(native.invoke);
    await store.initialize();
    void store.setAppearance("theme", "dark");
    await store.setEditor("tabSize", 2);
    const sets = native.calls.filter((c) => c.name === "app_settings_set").map((c) => c.args!.settings as any);
    expect(sets).toHaveLength(2);
    expect(sets[0].appearance.theme).toBe("dark");
    expect(sets[0].editor.tab_size).toBe(4);
    expect(sets[1]).toMatchObject({ appearance: { theme: "dark" }, editor: { tab_size: 2 } });
  });

  it("keeps a change whose write failed and writes it with the next one", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const native = nativeSide();
    let failNext = true;
    const store = createSettingsStore(async (name, args) => {
      if (name === "app_settings_set" && failNext) {
        failNext = false;
        throw "disk full";
      }
      return native.invoke(name, args);
    });
    await store.setAppearance("language", "ko");
    expect(error).toHaveBeenCalledWith("[Settings] Failed to persist settings", "disk full");
    await store.setGeneral("autoSave", false);
    expect(native.stored()).toMatchObject({ appearance: { language: "ko" }, general: { auto_save: false } });
    error.mockRestore();
  });

  it("replaces the override map by copies", async () => {
    const store = createSettingsStore(nativeSide().invoke);
    const before = store.state.keybindings.overrides;
    await store.setOverride("tab.close", "$mod+KeyK");
    expect(store.state.keybindings.overrides).toEqual({ "tab.close": "$mod+KeyK" });
    await store.removeOverride("tab.close");
    expect(store.state.keybindings.overrides).toEqual({});
    expect(before).toEqual({});
  });

  describe("reset all", () => {
    const steps = (log: string[]): ResetAllSteps => ({
      closeVault: async () => void log.push("closeVault"),
      resetLayout: () => {
        log.push("layout");
        localStorage.setItem("layout-state", "{}");
      },
      resetTabs: () => {
        log.push("tabs");
        localStorage.setItem("tabs-state", "{}");
      },
      resetEditor: () => void log.push("editor"),
      resetPlugins: async () => void log.push("plugins"),
    });

    it("leaves a file of defaults and only the fresh local entries", async () => {
      const native = nativeSide({ last_opened_vault: "/v", editor: { font_size: 20 } });
      const store = createSettingsStore(native.invoke);
      await store.initialize();
      localStorage.setItem("tavo.graph_view.mode", "3d");
      const log: string[] = [];
      await store.resetAll(steps(log));
      expect(log).toEqual(["closeVault", "layout", "tabs", "editor", "plugins"]);
      expect(native.stored()).toEqual(toFileForm(defaultSettings()));
      expect(Object.keys(localStorage).sort()).toEqual(["layout-state", "settings-cache", "tabs-state"]);
      const names = native.calls.map((c) => c.name);
      expect(names).toContain("plugin_clear_all_settings");
      expect(names).toContain("auth_reset");
    });

    it.each([
      ["an absent command is skipped", { auth_reset: "Command auth_reset not found" }, null],
      ["a failing command is reported", { auth_reset: "keyring locked" }, "keyring locked"],
      ["a failing vault close is reported", { vault_close: "Busy" }, "Busy"],
    ])("%s and every other step still runs", async (_name, fail, reported) => {
      const native = nativeSide({ editor: { font_size: 20 } }, fail);
      const store = createSettingsStore(native.invoke);
      await store.initialize();
      const log: string[] = [];
      const run = store.resetAll({
        ...steps(log),
        closeVault: async () => {
          log.push("closeVault");
          await native.invoke("vault_close");
        },
      });
      if (reported) await expect(run).rejects.toMatchObject({ name: "ResetError", message: reported });
      else await run;
      expect(log).toEqual(["closeVault", "layout", "tabs", "editor", "plugins"]);
      expect(native.stored()).toEqual(toFileForm(defaultSettings()));
      expect(native.calls.map((c) => c.name)).toContain("plugin_clear_all_settings");
    });
  });
});

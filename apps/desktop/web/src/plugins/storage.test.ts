import { describe, expect, it } from "vitest";
import { createPluginStorage } from "./storage";

function native(stored: unknown) {
  const calls: { name: string; args?: Record<string, unknown> }[] = [];
  const invoke = async <T,>(name: string, args?: Record<string, unknown>) => {
    calls.push({ name, args });
    if (name === "plugin_ensure_root_dirs") return "/home/u/.tavo" as T;
    if (name.startsWith("plugin_get_settings")) return stored as T;
    return null as T;
  };
  return { storage: createPluginStorage(invoke), calls };
}

describe("plug-in settings", () => {
  const migrations = {
    1: (s: Record<string, unknown>) => ({ a: "from v1", seen: [...((s.seen as string[]) ?? []), 1] }),
    2: (s: Record<string, unknown>) => ({ seen: [...(s.seen as number[]), 2] }),
  };

  it("runs every migration above the stored version and records the version", async () => {
    const { storage } = native({ keep: true });
    const s = await storage.loadSettings({ pluginId: "p", defaults: { a: "", b: 1 }, version: 2, migrations });
    expect(s).toEqual({ a: "from v1", b: 1, keep: true, seen: [1, 2], __version: 2 });
  });

  it("leaves an object at a newer version alone", async () => {
    const { storage } = native({ __version: 3, a: "x" });
    const s = await storage.loadSettings({ pluginId: "p", defaults: { a: "" }, version: 2, migrations });
    expect(s).toEqual({ __version: 3, a: "x" });
  });

  it("gives exactly the defaults when the merged object breaks the schema", async () => {
    const schema = { type: "object", properties: { size: { type: "number" }, name: { type: "string" } } };
    const bad = native({ size: "big", name: "kept?" });
    expect(await bad.storage.loadSettings({ pluginId: "p", defaults: { size: 1, name: "n" }, schema })).toEqual({
      size: 1,
      name: "n",
    });
    const good = native({ size: 3 });
    expect(await good.storage.loadSettings({ pluginId: "p", defaults: { size: 1, name: "n" }, schema })).toEqual({
      size: 3,
      name: "n",
    });
  });

  it("reads a value that is not an object as empty and hands it to the normaliser", async () => {
    const { storage } = native([1, 2]);
    const s = await storage.loadSettings({
      pluginId: "p",
      defaults: { a: 1 },
      normalize: (stored, defaults) => ({ ...defaults, count: Object.keys(stored).length }),
    });
    expect(s).toEqual({ a: 1, count: 0 });
  });

  it("picks the secret commands only for a non-empty secure key list", async () => {
    const { storage, calls } = native({});
    await storage.loadSettings({ pluginId: "ai-chat", defaults: {}, secureKeys: ["apiKey"] });
    await storage.saveSettings("ai-chat", { apiKey: "k" }, ["apiKey"]);
    await storage.saveSettings("core-indexer", { x: 1 }, []);
    expect(calls.map((c) => c.name)).toEqual([
      "plugin_get_settings_with_secrets",
      "plugin_save_settings_with_secrets",
      "plugin_save_settings",
    ]);
    expect(calls[2].args).toEqual({ pluginId: "core-indexer", settings: { x: 1 } });
  });
});

describe("paths and files", () => {
  it("refuses paths before the data root is known, then builds them from it", async () => {
    const { storage, calls } = native({});
    expect(() => storage.pluginSettingsPath("p")).toThrow("App paths not initialized. Call initAppPaths() first.");
    await storage.initAppPaths();
    await storage.initAppPaths();
    expect(storage.pluginSettingsPath("graph-view")).toBe("/home/u/.tavo/plugins/graph-view/settings.json");
    expect(calls.filter((c) => c.name === "plugin_ensure_root_dirs")).toHaveLength(1);
  });

  it("sends bytes as an array of numbers under the plug-in's id", async () => {
    const { storage, calls } = native({});
    await storage.fs("graph-view").writeBinary("cache.bin", new Uint8Array([0, 127, 255]));
    expect(calls[0]).toEqual({
      name: "plugin_fs_write_binary",
      args: { pluginId: "graph-view", path: "cache.bin", data: [0, 127, 255] },
    });
  });
});

import { describe, expect, test } from "vitest";
import { createConfigOps, defaultConfigView, modelDisplayName, normalizeAiConfig, SERVER_URL } from "./config";
import type { AiConfigView } from "./types";

describe("configuration normaliser", () => {
  test.each([
    ["not an object", "text", {}],
    ["an array", [1], {}],
    ["unknown provider, preview model, zero rounds", { provider: "openai", model: "gemini-3.1-flash-lite-preview", roundLimit: 0 }, {}],
    ["a key of spaces", { provider: "gemini", apiKey: "   " }, { provider: "gemini" }],
    ["a key kept untrimmed", { apiKey: " k " }, { apiKey: " k " }],
    ["wrong types", { provider: 1, apiKey: 5, model: 3, serverUrl: false, roundLimit: "9", proxyToolTimeoutMs: null }, {}],
    ["fractional and huge numbers", { roundLimit: 2.5, proxyToolTimeoutMs: 2 ** 53 }, {}],
    ["numbers the native side refuses", { roundLimit: 4294967296, proxyToolTimeoutMs: -1 }, {}],
    ["largest accepted numbers", { roundLimit: 4294967295, proxyToolTimeoutMs: 2 ** 53 - 1 }, { roundLimit: 4294967295, proxyToolTimeoutMs: 2 ** 53 - 1 }],
    ["a trimmed model", { model: "  gemini-x  ", serverUrl: "http://s" }, { model: "gemini-x", serverUrl: "http://s" }],
  ])("%s", (_name, stored, expected) => {
    expect(normalizeAiConfig(stored)).toEqual({
      provider: "remote",
      apiKey: null,
      model: "gemini-3.1-flash-lite",
      serverUrl: SERVER_URL,
      roundLimit: 12,
      proxyToolTimeoutMs: 15000,
      ...expected,
    });
  });

  test.each([
    ["", "—"],
    ["gemini-3.1-flash-lite", "Gemini 3.1 Flash Lite"],
    ["gemini-3.1-flash", "Gemini 3.1 Flash"],
    ["gemini-2-flash", "Gemini Flash"],
    ["gemini-pro", "Gemini Pro"],
    ["other", "other"],
  ])("model %j shows as %s", (id, name) => expect(modelDisplayName(id)).toBe(name));
});

function harness(stored: unknown, fail: Record<string, string> = {}) {
  const calls: [string, any][] = [];
  let view: AiConfigView = defaultConfigView();
  const ops = createConfigOps({
    invoke: (async (name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      if (fail[name]) throw fail[name];
      if (name === "plugin_get_settings_with_secrets") return stored;
      if (name === "plugin:tavo-ai|ai_list_tools") return [{ toolId: "builtin.read_file", name: "read_file", description: "" }];
      return null;
    }) as any,
    view: () => view,
    update: (patch) => (view = { ...view, ...patch }),
  });
  return { ops, calls, view: () => view };
}

describe("load and save", () => {
  test("load normalises, writes back with the secret key and pushes the same record", async () => {
    const { ops, calls, view } = harness({ provider: "openai", model: "gemini-3.1-flash-lite-preview", roundLimit: 0, apiKey: "   ", __secure: {} });
    await ops.loadAiConfig();
    const written = calls.find(([n]) => n === "plugin_save_settings_with_secrets")![1];
    const pushed = calls.find(([n]) => n === "plugin:tavo-ai|ai_set_config")![1];
    expect(written).toEqual({ pluginId: "ai-chat", settings: pushed.config, secureKeys: ["apiKey"] });
    expect(pushed.config).toEqual({ provider: "remote", apiKey: null, model: "gemini-3.1-flash-lite", serverUrl: SERVER_URL, roundLimit: 12, proxyToolTimeoutMs: 15000 });
    expect([view().loading, view().error, view().apiKey]).toEqual([false, null, ""]);
  });

  test("a rejected push leaves the defaults and the error text", async () => {
    const { ops, view } = harness({ provider: "gemini", apiKey: "k" }, { "plugin:tavo-ai|ai_set_config": "Provider init failed: bad" });
    await ops.loadAiConfig();
    expect([view().provider, view().apiKey, view().error, view().rawConfig]).toEqual(["remote", "", "Provider init failed: bad", {}]);
  });

  test("save takes the numbers from the last push and sends an empty key as null", async () => {
    const { ops, calls, view } = harness({ roundLimit: 7 });
    await ops.loadAiConfig();
    await ops.saveAiConfig("gemini", "", "");
    const pushed = calls.filter(([n]) => n === "plugin:tavo-ai|ai_set_config").at(-1)![1].config;
    expect(pushed).toMatchObject({ provider: "gemini", apiKey: null, roundLimit: 7, proxyToolTimeoutMs: 15000, serverUrl: SERVER_URL });
    expect([view().provider, view().saving]).toEqual(["gemini", false]);
  });

  test("the tool list, and its failure", async () => {
    const ok = harness({});
    await ok.ops.loadToolList();
    expect(ok.view().availableTools.map((t) => t.name)).toEqual(["read_file"]);
    const bad = harness({}, { "plugin:tavo-ai|ai_list_tools": "offline" });
    await bad.ops.loadToolList();
    expect([bad.view().availableTools, bad.view().toolsError, bad.view().toolsLoading]).toEqual([[], "offline", false]);
  });
});

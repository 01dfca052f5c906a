import { describe, expect, test } from "vitest";
import { createProxyToolRegistry, type ProxyToolRecord } from "../plugins/builtin/tool-registry";
import { startProxyBridge } from "./bridge";

const tool = (name: string, extra: Partial<ProxyToolRecord> = {}): ProxyToolRecord => ({
  name,
  toolId: `p.${name}`,
  description: name,
  parameters: { type: "object" },
  category: "navigation",
  handler: async () => `${name} ok`,
  ...extra,
});

function harness(fail: (name: string, args: any) => string | null = () => null) {
  const registry = createProxyToolRegistry();
  const log: string[] = [];
  const submitted: any[] = [];
  let inFlight = 0;
  let most = 0;
  let emit: (p: unknown) => void = () => {};
  let synced = 0;
  const invoke = async (name: string, args?: any) => {
    if (name === "plugin:tavo-ai|ai_submit_proxy_tool_result") {
      submitted.push(args);
    } else {
      inFlight++;
      most = Math.max(most, inFlight);
      await new Promise((r) => setTimeout(r, 1));
      inFlight--;
      log.push(`${name.split("|")[1]}:${args.name ?? args.descriptor.name}`);
    }
    const err = fail(name, args);
    if (err) throw new Error(err);
    return null;
  };
  const bridge = startProxyBridge({
    registry,
    invoke: invoke as any,
    listenProxyCalls: (h) => {
      emit = h;
      return () => (emit = () => {});
    },
    onSynced: () => void synced++,
  });
  return { registry, bridge, log, submitted, emit: (p: unknown) => emit(p), synced: () => synced, most: () => most };
}

const settle = () => new Promise((r) => setTimeout(r, 20));

describe("mirroring", () => {
  test("runs one synchronisation after another, never sends aiEnabled false, unregisters what left", async () => {
    const h = harness();
    const off = h.registry.register(tool("a"));
    h.registry.register(tool("b", { aiEnabled: false }));
    h.registry.register(tool("c"));
    await h.bridge.idle();
    await settle();
    await h.bridge.idle();
    // Two kept tools: more calls at once would mean two synchronisations overlapped.
    expect(h.most()).toBe(2);
    expect(h.log).not.toContain("ai_register_proxy_tool:b");
    h.log.length = 0;
    off();
    await h.bridge.idle();
    expect(h.log).toEqual(["ai_unregister_proxy_tool:a", "ai_register_proxy_tool:c"]);
    expect(h.synced()).toBeGreaterThanOrEqual(4);
  });

  test("a failed registration is retried at the next synchronisation, not unregistered", async () => {
    let failA = true;
    const h = harness((name, args) => (failA && name.endsWith("ai_register_proxy_tool") && args.descriptor.name === "a" ? "no" : null));
    h.registry.register(tool("a"));
    await h.bridge.idle();
    failA = false;
    h.log.length = 0;
    h.registry.register(tool("z"));
    await h.bridge.idle();
    expect(h.log.sort()).toEqual(["ai_register_proxy_tool:a", "ai_register_proxy_tool:z"]);
  });

  test("disposal unregisters every mirrored name and stops following the registry", async () => {
    const h = harness();
    h.registry.register(tool("a"));
    h.registry.register(tool("b"));
    await h.bridge.idle();
    h.log.length = 0;
    h.bridge.dispose();
    h.registry.register(tool("c"));
    await settle();
    expect(h.log.sort()).toEqual(["ai_unregister_proxy_tool:a", "ai_unregister_proxy_tool:b"]);
  });
});

describe("proxy calls", () => {
  test.each([
    ["no handler", "missing", null, { output: "No handler registered for proxy tool: missing", isError: true }],
    ["a handler's text", "a", null, { output: "a ok", isError: false }],
    ["a throwing handler", "boom", null, { output: "path is required", isError: true }],
  ])("%s", async (_n, toolName, _x, expected) => {
    const h = harness();
    h.registry.register(tool("a"));
    h.registry.register(tool("boom", { handler: async () => { throw new Error("path is required"); } }));
    h.emit({ sessionId: "s", callId: "c1", toolName, arguments: { path: 1 } });
    await settle();
    expect(h.submitted).toEqual([{ callId: "c1", ...expected }]);
  });

  test("a failed submission is sent again once, as an error", async () => {
    const h = harness((name) => (name.endsWith("ai_submit_proxy_tool_result") ? "Proxy call c1 is no longer pending" : null));
    let seen: unknown;
    h.registry.register(tool("a", { handler: async (args) => ((seen = args), "late") }));
    h.emit({ sessionId: "s", callId: "c1", toolName: "a", arguments: { path: "x.md" } });
    await settle();
    expect(seen).toEqual({ path: "x.md" });
    expect(h.submitted).toEqual([
      { callId: "c1", output: "late", isError: false },
      { callId: "c1", output: "Proxy call c1 is no longer pending", isError: true },
    ]);
  });
});

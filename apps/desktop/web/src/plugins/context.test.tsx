import { createSignal } from "solid-js";
import { render } from "solid-js/web";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { createPluginContext } from "./context";
import { createEventBus } from "./events";
import { createServiceRegistry } from "./services";
import { PluginView, createViewSlots, type SlotFill } from "./slots";
import { pluginStorage } from "./storage";

const listeners = new Map<number, { event: string; fn: (p: unknown) => void }>();

beforeAll(() => {
  // The page's native bridge, answered in-process.
  window.__TAVO_BRIDGE__ = {
    invoke: async (name) => (name === "plugin_ensure_root_dirs" ? "/home/u/.tavo" : null),
    listen: (event, fn) => {
      const id = listeners.size + 1;
      listeners.set(id, { event, fn });
      return id;
    },
    unlisten: (id) => void listeners.delete(id),
  };
});
afterEach(() => vi.restoreAllMocks());

describe("plug-in context", () => {
  it("cannot be built before the data root is known", () => {
    expect(() => createPluginContext("p", () => {})).toThrow("App paths not initialized. Call initAppPaths() first.");
  });

  it("prefixes what it sets and registers, not what it reads", async () => {
    await pluginStorage.initAppPaths();
    const tracked: (() => void)[] = [];
    const indexer = createPluginContext("core-indexer", (d) => tracked.push(d));
    const other = createPluginContext("search", () => {});
    expect(indexer.paths).toEqual({
      appRoot: "/home/u/.tavo",
      pluginData: "/home/u/.tavo/plugins/core-indexer",
      pluginSettings: "/home/u/.tavo/plugins/core-indexer/settings.json",
    });
    indexer.context.set("busy", true);
    expect(indexer.context.get("busy")).toBeUndefined();
    expect(indexer.context.get("core-indexer.busy")).toBe(true);
    const service = { query: () => [] };
    indexer.services.register("search", service);
    expect(other.services.get("search")).toBeUndefined();
    expect(other.services.get("core-indexer.search")).toBe(service);
    expect(tracked).toHaveLength(1);
    tracked[0]();
    expect(other.services.get("core-indexer.search")).toBeUndefined();
  });

  it("stops a native listener through the tracked disposer", async () => {
    const tracked: (() => void)[] = [];
    const ctx = createPluginContext("p", (d) => tracked.push(d));
    const seen: unknown[] = [];
    ctx.vault.onFileChanged((p) => seen.push(p));
    await Promise.resolve();
    const [entry] = [...listeners.values()].filter((l) => l.event === "vault:file-changed");
    entry.fn({ kind: "modify", path: "a.md", is_dir: false });
    tracked.forEach((d) => d());
    expect(seen).toEqual([{ kind: "modify", path: "a.md", is_dir: false }]);
    expect([...listeners.values()].some((l) => l.event === "vault:file-changed")).toBe(false);
  });
});

describe("services and events", () => {
  it("overwrites a duplicate key with a warning; an old remover leaves the new service", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const services = createServiceRegistry();
    const dropFirst = services.register("a.s", 1);
    services.register("a.s", 2);
    expect(console.warn).toHaveBeenCalledWith('[ServiceRegistry] Service "a.s" already registered, overwriting');
    dropFirst();
    expect(services.get("a.s")).toBe(2);
  });

  it("runs every handler even when one throws", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bus = createEventBus();
    const seen: string[] = [];
    bus.on("vault:opened", () => seen.push("first"));
    bus.on("vault:opened", () => {
      throw new Error("bad");
    });
    const off = bus.on("vault:opened", () => seen.push("third"));
    bus.emit("vault:opened", { rootPath: "/v" });
    off();
    bus.emit("vault:opened");
    expect(seen).toEqual(["first", "third", "first"]);
    expect(console.error).toHaveBeenCalledWith('[EventBus] Handler error for "vault:opened":', expect.any(Error));
  });
});

describe("view slots", () => {
  const fill = (id: string, order: number, extra: Partial<SlotFill> = {}): SlotFill => ({
    id,
    pluginId: "p",
    slot: "rightPanel",
    label: id,
    component: () => null,
    order,
    isActive: () => true,
    ...extra,
  });

  it("keeps fills sorted by order and replaces one in place by id", () => {
    const slots = createViewSlots();
    slots.register(fill("chat", 20));
    slots.register(fill("graph", 10));
    slots.register(fill("knowledge", 30));
    slots.register(fill("late", 20));
    slots.register(fill("chat", 20, { label: "AI Chat" }));
    expect(slots.fills.rightPanel.map((f) => f.id)).toEqual(["graph", "late", "chat", "knowledge"]);
    expect(slots.rightPanelView("chat")?.label).toBe("AI Chat");
    slots.register(fill("graph", 10, { isActive: () => false }));
    expect(slots.rightPanelView("graph")).toBeUndefined();
    expect(slots.active("rightPanel").map((f) => f.id)).toEqual(["late", "chat", "knowledge"]);
  });

  it("shows a crash box for a throwing view and renders it again on Retry", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const [broken, setBroken] = createSignal(true);
    const View = () => {
      if (broken()) throw new Error("render failed");
      return <p>recovered</p>;
    };
    const host = document.body.appendChild(document.createElement("div"));
    const dispose = render(() => <PluginView fill={fill("v", 1, { pluginId: "graph-view", component: View })} />, host);
    expect(host.textContent).toContain('Plugin "graph-view" crashed');
    expect(host.textContent).toContain("render failed");
    setBroken(false);
    host.querySelector("button")!.click();
    expect(host.textContent).toBe("recovered");
    dispose();
    host.remove();
  });
});

import { afterEach, describe, expect, it, vi } from "vitest";
import { createCommandRegistry } from "../commands/registry";
import { createFontRegistry, createThemeRegistry } from "../theme/registry";
import { createEditorHost } from "./editor-host";
import { createEventBus } from "./events";
import { createPluginRegistry, pluginStatus, startPlugins } from "./registry";
import { createServiceRegistry } from "./services";
import { createViewSlots } from "./slots";
import type { PluginContext, PluginManifest } from "./types";

// A host wired to fresh registries; the context carries the parts these tests use.
function host() {
  const commands = createCommandRegistry();
  const services = createServiceRegistry();
  const events = createEventBus();
  const slots = createViewSlots();
  const registry = createPluginRegistry({
    commands,
    slots,
    themes: createThemeRegistry(),
    fonts: createFontRegistry(),
    editor: createEditorHost(),
    buildContext: async (pluginId, track) =>
      ({
        pluginId,
        services: {
          register: (name: string, s: unknown) => {
            const d = services.register(`${pluginId}.${name}`, s);
            track(d);
            return d;
          },
          get: (key: string) => services.get(key),
        },
        events: {
          emit: events.emit,
          on: (name: string, h: (p: unknown) => void) => {
            const d = events.on(name, h);
            track(d);
            return d;
          },
        },
        track,
      }) as unknown as PluginContext,
  });
  return { registry, commands, services, events, slots };
}

const plugin = (id: string, extra: Partial<PluginManifest> = {}): PluginManifest => ({
  id,
  name: id,
  version: "0.1.0",
  ...extra,
});

const quiet = () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "debug").mockImplementation(() => {});
};
afterEach(() => vi.restoreAllMocks());

describe("dependency order", () => {
  it("puts dependencies first and keeps registration order otherwise", () => {
    const { registry } = host();
    registry.register(plugin("c", { dependencies: ["b"] }));
    registry.register(plugin("a"));
    registry.register(plugin("b", { dependencies: ["a"] }));
    expect(registry.dependencyOrder()).toEqual({ order: ["a", "b", "c"], errors: [] });
  });

  it("names missing dependencies and circular paths", () => {
    const { registry } = host();
    registry.register(plugin("x", { dependencies: ["y", "ghost"] }));
    registry.register(plugin("y", { dependencies: ["z"] }));
    registry.register(plugin("z", { dependencies: ["x"] }));
    const { order, errors } = registry.dependencyOrder();
    expect(errors).toEqual(['Plugin "x": missing dependency "ghost"', "Circular dependency: x → y → z → x"]);
    expect(order).toEqual(["z", "y", "x"]);
  });

  it("reports the activation chain of a cycle", async () => {
    quiet();
    const { registry } = host();
    registry.register(plugin("a", { dependencies: ["b"] }));
    registry.register(plugin("b", { dependencies: ["a"] }));
    await expect(registry.activate("a")).rejects.toThrow(
      'Circular dependency detected: "a" is already being activated. Chain: a → b → a',
    );
  });

  it("lists required plug-ins first, each after what it depends on", () => {
    const { registry } = host();
    registry.register(plugin("opt", { canDisable: true }));
    registry.register(plugin("req"));
    registry.register(plugin("opt2", { canDisable: true, dependencies: ["opt"] }));
    registry.register(plugin("req2", { dependencies: ["opt"] }));
    expect(registry.displayOrder()).toEqual(["req", "req2", "opt", "opt2"]);
  });
});

describe("activation", () => {
  it("rolls back everything a throwing activation registered", async () => {
    quiet();
    const { registry, commands, services, events, slots } = host();
    const handler = vi.fn();
    registry.register(
      plugin("bad", {
        commands: [{ id: "bad.run", label: "Run", execute: () => {} }],
        views: [{ id: "bad.view", label: "View", location: { slot: "rightPanel" }, component: () => null }],
        activate(ctx) {
          ctx.services.register("thing", {});
          ctx.events.on("vault:opened", handler);
          throw new Error("boom");
        },
      }),
    );
    await expect(registry.activate("bad")).rejects.toThrow("boom");
    expect(commands.list()).toEqual([]);
    expect(services.get("bad.thing")).toBeUndefined();
    expect(slots.fills.rightPanel).toEqual([]);
    events.emit("vault:opened", {});
    expect(handler).not.toHaveBeenCalled();
    expect(registry.state.activated).toEqual([]);
  });

  it("keeps a returned disposer and records the order of completion", async () => {
    const { registry } = host();
    const dispose = vi.fn();
    registry.register(plugin("b", { dependencies: ["a"], activate: async () => dispose }));
    registry.register(plugin("a"));
    await registry.activate("b");
    expect(registry.state.activated).toEqual(["a", "b"]);
    expect(dispose).not.toHaveBeenCalled();
  });

  it("skips a duplicate registration with a warning", () => {
    quiet();
    const { registry } = host();
    registry.register(plugin("a", { name: "first" }));
    registry.register(plugin("a", { name: "second" }));
    expect(console.warn).toHaveBeenCalledWith('[PluginRegistry] Plugin "a" already registered, skipping');
    expect(registry.state.plugins.a.name).toBe("first");
  });
});

describe("start-up loop", () => {
  it("skips only switchable disabled plug-ins and fails their dependants", async () => {
    quiet();
    const { registry } = host();
    await startPlugins(registry, {
      manifests: [
        plugin("core-auth"),
        plugin("graph-view", { canDisable: true }),
        plugin("uses-graph", { dependencies: ["graph-view"] }),
        plugin("uses-ghost", { dependencies: ["ghost"] }),
        plugin("after-failed", { dependencies: ["uses-ghost"] }),
      ],
      disabledPlugins: ["core-auth", "graph-view"],
      initAppPaths: async () => {},
      buildMarkdownBridge: () => {},
    });
    const s = registry.state;
    expect(s.disabled).toEqual(["graph-view"]);
    expect(s.activated).toEqual(["core-auth"]);
    expect(s.failed["uses-graph"].error).toBe('Plugin "graph-view" is disabled.');
    expect(s.failed["uses-ghost"].error).toBe('Plugin "ghost" not registered');
    expect(s.failed["after-failed"].error).toBe(
      'Cannot activate plugin "uses-ghost" because it previously failed to load.',
    );
    expect(console.debug).toHaveBeenCalledWith("[Bootstrap] Done. Activated: 1/5 plugins");
    expect(pluginStatus(s, "graph-view", ["core-auth", "graph-view"])).toBe("disabled_next_launch");
    expect(pluginStatus(s, "core-auth", ["core-auth"])).toBe("required");
    expect(pluginStatus(s, "uses-ghost", [])).toBe("failed");
  });

  it("registers nothing when the data root cannot be ensured", async () => {
    const { registry } = host();
    const bridge = vi.fn();
    await expect(
      startPlugins(registry, {
        manifests: [plugin("a")],
        disabledPlugins: [],
        initAppPaths: async () => Promise.reject("Failed to create root dirs: denied"),
        buildMarkdownBridge: bridge,
      }),
    ).rejects.toBe("Failed to create root dirs: denied");
    expect(registry.state.plugins).toEqual({});
    expect(bridge).not.toHaveBeenCalled();
  });

  it("runs every reset hook even when one throws", async () => {
    quiet();
    const { registry } = host();
    const later = vi.fn();
    registry.register(plugin("a", { reset: () => Promise.reject(new Error("nope")) }));
    registry.register(plugin("b", { reset: later }));
    await registry.resetAll();
    expect(later).toHaveBeenCalled();
    expect(console.error).toHaveBeenCalledWith('[PluginRegistry] Plugin "a" reset() threw:', expect.any(Error));
  });
});

import { render } from "solid-js/web";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { settings } from "../settings/store";
import { KeybindingsPage, groupCommands } from "./KeybindingsPage";
import { createCommandRegistry } from "./registry";

const written: Record<string, unknown>[] = [];

beforeAll(() => {
  window.__TAVO_BRIDGE__ = {
    invoke: async (name, args) => {
      if (name === "app_settings_set") written.push((args as { settings: Record<string, unknown> }).settings);
      return name === "app_settings_get" ? {} : null;
    },
    listen: () => 0,
    unlisten: () => {},
  };
});

function mount() {
  const registry = createCommandRegistry(() => settings.state.keybindings.overrides);
  const close = vi.fn();
  registry.register("core-commands", { id: "tab.close", label: "Close Tab", category: "Tab", defaultKeys: ["$mod+KeyW"], global: true, execute: close });
  registry.register("core-commands", { id: "app.toggleTheme", label: "Toggle Theme", defaultKeys: ["$mod+Shift+KeyT"], execute: () => {} });
  registry.register("x", { id: "zz.thing", label: "Thing" });
  const host = document.body.appendChild(document.createElement("div"));
  const dispose = render(() => <KeybindingsPage registry={registry} />, host);
  return {
    registry,
    close,
    host,
    row: (id: string) => host.querySelector<HTMLElement>(`[data-command-id="${id}"]`)!,
    teardown() {
      dispose();
      host.remove();
      registry.unbindAll();
    },
  };
}

const key = (target: EventTarget, init: KeyboardEventInit) =>
  target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
const flush = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  written.length = 0;
});

describe("keybindings page", () => {
  it("records a key, persists and binds it, and resets it to the default", async () => {
    const page = mount();
    page.row("tab.close").click();
    await flush();
    const field = page.row("tab.close").querySelector("input")!;
    expect(document.activeElement).toBe(field);
    key(document.body, { code: "KeyW", key: "w", ctrlKey: true });
    expect(page.close).not.toHaveBeenCalled();

    key(field, { code: "KeyK", key: "k" });
    expect(page.row("tab.close").querySelector("input")).not.toBeNull();
    key(field, { code: "KeyK", key: "k", ctrlKey: true });
    await flush();
    expect(settings.state.keybindings.overrides).toEqual({ "tab.close": "$mod+KeyK" });
    expect(written.at(-1)).toMatchObject({ keybindings: { overrides: { "tab.close": "$mod+KeyK" } } });
    expect([...page.row("tab.close").querySelectorAll("kbd")].map((k) => k.textContent)).toEqual(["Ctrl", "K"]);
    key(document.body, { code: "KeyK", key: "k", ctrlKey: true });
    expect(page.close).toHaveBeenCalledTimes(1);

    page.row("tab.close").querySelector<HTMLButtonElement>("button[title]")!.click();
    await flush();
    expect(settings.state.keybindings.overrides).toEqual({});
    expect(page.registry.effectiveKeys("tab.close")).toEqual(["$mod+KeyW"]);
    expect(page.row("tab.close").querySelector("button[title]")).toBeNull();
    page.teardown();
  });

  it("cancels with Escape and restores the bindings unchanged", async () => {
    const page = mount();
    page.row("tab.close").click();
    await flush();
    key(page.row("tab.close").querySelector("input")!, { code: "Escape", key: "Escape" });
    await flush();
    expect(page.row("tab.close").querySelector("input")).toBeNull();
    expect(written).toEqual([]);
    key(document.body, { code: "KeyW", key: "w", ctrlKey: true });
    expect(page.close).toHaveBeenCalledTimes(1);
    page.teardown();
  });

  it("filters by label or first key and groups by category or id", () => {
    const page = mount();
    const names = (q: string) => groupCommands(page.registry, q, "en").map((g) => [g.name, g.entries.map((e) => e.contribution.id)]);
    expect(names("")).toEqual([
      ["Application", ["app.toggleTheme"]],
      ["Other", ["zz.thing"]],
      ["Tab", ["tab.close"]],
    ]);
    expect(names(" SHIFT+keyt ")).toEqual([["Application", ["app.toggleTheme"]]]);
    expect(names("nothing")).toEqual([]);
    expect(page.row("zz.thing").textContent).toContain("—");
    page.teardown();
  });
});

import { describe, expect, it } from "vitest";
import { percentOf } from "./blocks";
import { anchorFor, entryFor, orderSections, reachableIds, readTarget } from "./navigation";

describe("settings navigation", () => {
  const reachable = reachableIds(["core-auth.settings"]);

  it.each([
    [{ kind: "category", categoryId: "editor" }, "editor", "editor"],
    [{ kind: "category", categoryId: "nope" }, null, "nope"],
    [{ kind: "plugin", fillId: "core-auth.settings", anchor: "session" }, "plugin:core-auth.settings", "session"],
    [{ kind: "plugin", fillId: "ai-chat.settings", anchor: "api-key" }, "plugins", "api-key"],
    [{ kind: "plugin", fillId: "ai-chat.settings" }, "plugins", "plugins"],
  ] as const)("%j lands on %s", (target, entry, anchor) => {
    expect(entryFor(target, reachable)).toBe(entry);
    expect(anchorFor(target, entryFor(target, reachable))).toBe(anchor);
  });

  it("reads stored targets in either form", () => {
    expect(readTarget("keybindings")).toEqual({ kind: "category", categoryId: "keybindings" });
    expect(readTarget("plugin:x.settings")).toEqual({ kind: "plugin", fillId: "x.settings" });
    expect(readTarget({ kind: "plugin", fillId: 3 })).toBeNull();
  });

  it("orders sections by plug-in, then order, then label, each id once", () => {
    const f = (id: string, pluginId: string, order: number, label = id) => ({ id, pluginId, order, label });
    const out = orderSections([f("b", "p2", 1), f("a", "p1", 5), f("c", "p1", 5, "0"), f("a", "p1", 5)], ["p1", "p2"]);
    expect(out.map((x) => x.id)).toEqual(["c", "a", "b"]);
  });

  it.each([
    [5, 10, 50],
    [1, 3, 33],
    [12, 10, 100],
    [-1, 10, 0],
    [3, 0, 0],
  ])("progress %i of %i is %i%%", (v, m, p) => expect(percentOf(v, m)).toBe(p));
});

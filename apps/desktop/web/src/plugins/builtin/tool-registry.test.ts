import { describe, expect, it, vi } from "vitest";
import { normalizeToolPath, openFileTool } from "./core-commands";
import { createProxyToolRegistry, type ProxyToolRecord } from "./tool-registry";

const tool = (name: string, text = name): ProxyToolRecord => ({
  name,
  toolId: `p.${name}`,
  description: "",
  parameters: { type: "object" },
  category: "graph",
  handler: async () => text,
});

describe("proxy tool registry", () => {
  it("keeps first-registration order, replaces in place and notifies", async () => {
    const r = createProxyToolRegistry();
    const changes = vi.fn();
    const unsubscribe = r.subscribe(changes);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const disposeA = r.register(tool("a"));
    r.register(tool("b"));
    const replacement = tool("a", "second");
    const disposeA2 = r.register(replacement);
    expect(warn).toHaveBeenCalledWith('[core-tool-registry] overwriting existing tool "a"');
    expect(r.list().map((t) => t.name)).toEqual(["a", "b"]);
    expect(await r.getHandler("a")?.({})).toBe("second");
    expect(changes).toHaveBeenCalledTimes(3);

    // The replaced record's disposer leaves its successor alone.
    disposeA();
    expect(r.list().map((t) => t.name)).toEqual(["a", "b"]);
    expect(changes).toHaveBeenCalledTimes(3);
    disposeA2();
    expect(r.list().map((t) => t.name)).toEqual(["b"]);
    expect(r.getHandler("a")).toBeUndefined();
    unsubscribe();
    r.register(tool("c"));
    expect(changes).toHaveBeenCalledTimes(4);
    warn.mockRestore();
  });

  it("lists the descriptor fields without the handler", () => {
    const r = createProxyToolRegistry();
    r.register({ ...tool("x"), aiEnabled: false });
    expect(r.list()).toEqual([
      { name: "x", toolId: "p.x", description: "", parameters: { type: "object" }, category: "graph", aiEnabled: false },
    ]);
  });
});

describe("open_file tool", () => {
  it.each([
    [" Notes/a.md ", "Notes/a.md"],
    ["./Notes/a.md", "Notes/a.md"],
    ["///Notes/a.md//", "Notes/a.md"],
    ["././a.md", "./a.md"],
    [".", ""],
    ["./", ""],
    [42, ""],
  ])("normalises %j to %j", (raw, want) => {
    expect(normalizeToolPath(raw)).toBe(want);
  });

  it("opens an existing file and refuses a missing or empty path", async () => {
    const open = vi.fn();
    const exists = vi.fn(async (p: string) => p === "Notes/a.md");
    const t = openFileTool({ vault: { exists } as never, tabs: { open } as never });
    expect(await t.handler({ path: "/Notes/a.md" })).toBe('{\n  "ok": true,\n  "path": "Notes/a.md"\n}');
    expect(open).toHaveBeenCalledWith("a.md", "Notes/a.md", "editor");
    await expect(t.handler({ path: "Notes/b.md" })).rejects.toThrow("File does not exist: Notes/b.md");
    await expect(t.handler({})).rejects.toThrow("path is required");
    expect(open).toHaveBeenCalledTimes(1);
  });
});

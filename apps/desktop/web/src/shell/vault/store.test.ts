import { describe, expect, it, vi } from "vitest";
import { createVaultClient, checkVaultPath, type FileEntry } from "./client";
import { createRefreshScheduler } from "./scheduler";
import { EDITS_KEPT, createVaultStore, statusFromError, type VaultDeps } from "./store";
import { sortTree, untitledPath } from "./tree";

/** An in-memory vault answering the vault commands the store sends (case-sensitive names). */
function fakeVault(paths: string[]) {
  const files = new Set(paths);
  let unreadable = false;
  const calls: [string, Record<string, unknown>][] = [];
  const list = (prefix: string): FileEntry[] => {
    const names = new Map<string, boolean>();
    for (const p of files) {
      if (prefix && !p.startsWith(prefix + "/")) continue;
      const rest = prefix ? p.slice(prefix.length + 1) : p;
      const [head, ...tail] = rest.split("/");
      names.set(head, (names.get(head) ?? false) || tail.length > 0 || p.endsWith("/"));
    }
    return [...names].map(([name, dir]) => {
      const path = prefix ? `${prefix}/${name.replace(/\/$/, "")}` : name.replace(/\/$/, "");
      return { name: baseOf(path), path, is_directory: dir, ...(dir ? { children: list(path) } : {}) };
    });
  };
  const baseOf = (p: string) => p.slice(p.lastIndexOf("/") + 1);
  const invoke = async (name: string, args: Record<string, unknown> = {}): Promise<any> => {
    calls.push([name, args]);
    switch (name) {
      case "vault_open":
        if (args.path === "/gone") throw { message: "Vault path must be an existing directory" };
        unreadable = args.path === "/unreadable";
        return;
      case "vault_choose_directory":
        return "/w";
      case "vault_list_dir":
        if (unreadable) throw "Permission denied (os error 13)";
        return list("").filter((e) => e.name !== "");
      case "vault_write_text":
        files.add(args.path as string);
        return;
      case "vault_mkdir":
        files.add(`${args.path}/`);
        return;
      case "vault_rename": {
        const from = args.from as string;
        const to = args.to as string;
        for (const p of [...files])
          if (p === from || p.startsWith(from + "/")) {
            files.delete(p);
            files.add(to + p.slice(from.length));
          }
        return;
      }
      case "vault_delete":
        for (const p of [...files]) if (p === args.path || p.startsWith(args.path + "/")) files.delete(p);
        return;
      default:
        return;
    }
  };
  return { files, calls, invoke };
}

function setup(
  paths: string[],
  opts: { location?: string; tabs?: { filePath: string }[]; active?: string; keepEdits?: boolean } = {},
) {
  const fs = fakeVault(paths);
  const opened: string[] = [];
  const renamed: [string, string][] = [];
  const deps: VaultDeps = {
    client: createVaultClient(fs.invoke),
    listen: async () => () => {},
    tabs: {
      tabs: (opts.tabs ?? []).map((t, i) => ({ id: String(i), type: "editor", filePath: t.filePath })),
      open: (_name, path) => (opened.push(path ?? "<none>"), "t"),
      markForFocus: () => {},
      activeFolder: () => opts.active ?? "",
      closeAllDocuments: () => {},
      renamePaths: (a, b) => void renamed.push([a, b]),
      closeForDeletedPath: () => {},
    },
    settings: { deletedFiles: () => "trash", newFileLocation: () => opts.location ?? "root", setLastOpenedVault: () => {} },
    setTree: () => {},
    onFileChanged: () => {},
    emit: () => {},
    reveal: async () => {},
    flushEdits: async () => !opts.keepEdits,
  };
  return { fs, opened, renamed, store: createVaultStore(deps) };
}

describe("path check", () => {
  it.each([
    ["a\0b", 'Invalid vault path (null byte): "a\\u0000b"'],
    ["/etc/passwd", "Invalid vault path (absolute): /etc/passwd"],
    ["\\x", "Invalid vault path (absolute): \\x"],
    ["C:\\x", "Invalid vault path (absolute): C:\\x"],
    ["a/../b", "Invalid vault path (traversal): a/../b"],
    ["a\\..\\b", "Invalid vault path (traversal): a\\..\\b"],
  ])("refuses %j", (path, message) => expect(() => checkVaultPath(path)).toThrow(message));

  it("passes the empty path and dotted names, and sends nothing on failure", async () => {
    expect(() => checkVaultPath("")).not.toThrow();
    expect(() => checkVaultPath("..notes/a..b.md")).not.toThrow();
    const invoke = vi.fn();
    await expect(createVaultClient(invoke).rename("a.md", "../b.md")).rejects.toThrow("traversal");
    expect(invoke).not.toHaveBeenCalled();
  });
});

describe("tree order and naming", () => {
  it("puts folders first and sorts names naturally, ignoring case and punctuation", () => {
    const e = (name: string, dir = false): FileEntry => ({ name, path: name, is_directory: dir });
    const names = sortTree([e("note10.md"), e("Note2.md"), e("zeta", true), e("_alpha.md"), e("beta.md"), e("Alpha", true)]);
    expect(names.map((x) => x.name)).toEqual(["Alpha", "zeta", "_alpha.md", "beta.md", "Note2.md", "note10.md"]);
  });

  it("orders names alike whatever the page's locale: accents, digits, equal names", () => {
    const e = (name: string): FileEntry => ({ name, path: `d/${name}`, is_directory: false });
    const given = ["Zürich.md", "zulu.md", "ärger.md", "Apfel.md", "2024-10.md", "2024-9.md", "item 007.md", "item 7b.md", "Note.md", "note.md", "Ödland.md", "中文.md"];
    const want = ["2024-9.md", "2024-10.md", "Apfel.md", "ärger.md", "item 7b.md", "item 007.md", "Note.md", "note.md", "Ödland.md", "zulu.md", "Zürich.md", "中文.md"];
    expect(sortTree(given.map(e)).map((x) => x.name)).toEqual(want);
    expect(sortTree([...given].reverse().map(e)).map((x) => x.name)).toEqual(want);
  });

  it("picks the first free Untitled name", () => {
    const taken = new Set(["notes/Untitled.md", "notes/Untitled 1.md"]);
    expect(untitledPath("notes", (p) => taken.has(p))).toBe("notes/Untitled 2.md");
    expect(untitledPath("", () => false)).toBe("Untitled.md");
  });

  it("classifies open failures", () => {
    expect(statusFromError("/v", new Error("No such file or directory")).kind).toBe("missing");
    expect(statusFromError("/v", "permission denied")).toEqual({ kind: "unavailable", path: "/v", message: "permission denied" });
    expect(statusFromError(null, {}).message).toBe("Vault is unavailable.");
  });
});

describe("vault store", () => {
  it("creates a note only where no such file exists", async () => {
    const { fs, store } = setup(["f/Note.md"]);
    await store.open("/v");
    store.select("f");
    for (const name of ["Note", "Other"]) {
      store.beginCreate(false);
      store.setEditName(name);
      await store.commitEdit();
    }
    expect([...fs.files].sort()).toEqual(["f/Note.md", "f/Other.md"]);
    expect(fs.calls.filter(([n]) => n === "vault_write_text")).toHaveLength(1);
  });

  it("renames keeping the extension, by case only, and refuses slashes and taken names", async () => {
    const { fs, store, renamed } = setup(["Plan.md", "Other.md"]);
    await store.open("/v");
    const rename = async (from: string, name: string) => {
      store.beginRename(from);
      expect(store.state.editState?.preservedExtension).toBe(".md");
      store.setEditName(name);
      await store.commitEdit();
    };
    store.beginRename("Plan.md");
    expect(store.state.editState?.name).toBe("Plan");
    await rename("Plan.md", "a/b");
    await rename("Plan.md", "other");
    expect(renamed).toEqual([]);
    await rename("Plan.md", "Plan 2");
    await rename("Plan 2.md", "plan 2");
    expect(renamed).toEqual([
      ["Plan.md", "Plan 2.md"],
      ["Plan 2.md", "plan 2.md"],
    ]);
    expect([...fs.files].sort()).toEqual(["Other.md", "plan 2.md"]);
  });

  it("puts the extension back once when the new name is typed with it", async () => {
    const { fs, store, renamed } = setup(["Walk note.md"]);
    await store.open("/v");
    for (const [from, name] of [
      ["Walk note.md", "Walk renamed.md"],
      ["Walk renamed.md", "Walk again.MD"],
    ]) {
      store.beginRename(from);
      store.setEditName(name);
      await store.commitEdit();
    }
    expect(renamed).toEqual([
      ["Walk note.md", "Walk renamed.md"],
      ["Walk renamed.md", "Walk again.MD"],
    ]);
    expect([...fs.files]).toEqual(["Walk again.MD"]);
  });

  it("refuses a case-only rename onto a different file spelled exactly that way", async () => {
    const { store, renamed } = setup(["plan.md", "Plan.md"]);
    await store.open("/v");
    store.beginRename("plan.md");
    store.setEditName("Plan");
    await store.commitEdit();
    expect(renamed).toEqual([]);
    expect(store.state.editState).toBeNull();
  });

  it("moves entries but never a folder into itself", async () => {
    const { store } = setup(["a/b/x.md", "c.md"]);
    await store.open("/v");
    expect(store.canMove("a", "a/b")).toBe(false);
    expect(store.canMove("a", "a")).toBe(false);
    expect(store.canMove("a/b/x.md", "a/b")).toBe(false);
    expect(await store.move("c.md", "a/b")).toBe(true);
    expect(store.state.selectedPath).toBe("a/b/c.md");
    expect(store.isExpanded("a/b")).toBe(true);
    expect(store.canMove("a/b/c.md", " ")).toBe(true);
  });

  it("names new notes in the current folder around files and open tabs", async () => {
    const { store, opened } = setup(["notes/a.md", "notes/Untitled.md"], {
      location: "current",
      active: "notes",
      tabs: [{ filePath: "notes/untitled 1.md" }],
    });
    await store.open("/v");
    await store.newNote();
    expect(opened).toEqual(["notes/Untitled 2.md"]);
  });

  it("a failed open closes the vault and reports why", async () => {
    const { fs, store } = setup([]);
    await expect(store.open("/gone")).rejects.toBeTruthy();
    expect(store.state.configuredVaultStatus).toMatchObject({ kind: "missing", path: "/gone" });
    expect(store.state.rootPath).toBeNull();
    expect(fs.calls.map(([n]) => n)).toEqual(["vault_open", "vault_close"]);
  });

  it("an open whose first listing fails is a failed open", async () => {
    const { fs, store } = setup(["a.md"]);
    await expect(store.open("/unreadable")).rejects.toBe("Permission denied (os error 13)");
    expect(store.state.configuredVaultStatus).toMatchObject({ kind: "unavailable", path: "/unreadable" });
    expect(store.state.rootPath).toBeNull();
    expect(fs.calls.map(([n]) => n)).toEqual(["vault_open", "vault_list_dir", "vault_close"]);
  });
});

describe("unsaved edits", () => {
  it("keeping them refuses switching, closing and forgetting the vault, before any command", async () => {
    const { fs, store } = setup(["a.md"], { keepEdits: true });
    await store.open("/v");
    fs.calls.length = 0;
    await expect(store.open("/w")).rejects.toThrow(EDITS_KEPT);
    await expect(store.close()).rejects.toThrow(EDITS_KEPT);
    await store.forget();
    expect(await store.chooseAndOpen()).toBe(false);
    expect(fs.calls.map(([name]) => name)).toEqual(["vault_choose_directory"]);
    expect(store.state.rootPath).toBe("/v");
  });
});

describe("refresh scheduler", () => {
  it("coalesces a burst into one run and serves a request made during a run", async () => {
    vi.useFakeTimers();
    try {
      let release: () => void = () => {};
      const runs: number[] = [];
      const s = createRefreshScheduler(async () => {
        runs.push(Date.now());
        await new Promise<void>((r) => (release = r));
      });
      const t0 = Date.now();
      for (let i = 0; i < 20; i++) {
        s.schedule();
        await vi.advanceTimersByTimeAsync(10);
      }
      expect(runs).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(120);
      expect(runs).toEqual([t0 + 200 + 110 - 10 + 10]);
      s.schedule(); // during the run
      await vi.advanceTimersByTimeAsync(500);
      expect(runs).toHaveLength(1); // never overlaps
      release();
      await vi.advanceTimersByTimeAsync(0);
      expect(runs).toHaveLength(2);
      release();
      s.cancel();
      await vi.advanceTimersByTimeAsync(500);
      expect(runs).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });
});

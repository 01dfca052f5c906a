import { beforeEach, describe, expect, test } from "vitest";
import { createTabStore, STORAGE_KEY } from "./store";

let seq = 0;
const newId = () => `t${++seq}`;

beforeEach(() => {
  localStorage.clear();
  seq = 0;
});

function store(dropped: string[] = []) {
  return createTabStore({
    newId,
    diffEntries: { drop: (k) => dropped.push(k), rename: () => {}, clear: () => {} },
  });
}

const names = (s: ReturnType<typeof store>) => s.tabs.map((t) => t.fileName);
const active = (s: ReturnType<typeof store>) => s.activeTab?.fileName ?? null;

describe("opening and closing", () => {
  test("an equal path (any case) activates the existing tab; graph and search are single-instance", () => {
    const s = store();
    const a = s.open("a", "Notes/A.md");
    s.open("b", "b.md");
    expect(s.open("A again", "notes/a.md")).toBe(a);
    s.open("Graph", null, "graph");
    s.open("Graph 2", null, "graph");
    expect(names(s)).toEqual(["a", "b", "Graph"]);
    expect(active(s)).toBe("Graph");
  });

  test.each([
    ["middle active tab hands over to its right neighbour", 1, "c"],
    ["last active tab hands over to its left neighbour", 2, "b"],
  ])("%s", (_n, index, expected) => {
    const s = store();
    ["a", "b", "c"].forEach((n) => s.open(n, `${n}.md`));
    s.activate(s.tabs[index].id);
    s.close(s.tabs[index].id);
    expect(active(s)).toBe(expected);
  });

  test("closing the only tab leaves none active and drops its caches", () => {
    const s = store();
    const id = s.open("a", "a.md");
    s.setCachedChecksum(id, "c1");
    s.close(id);
    expect(s.activeTabId).toBeNull();
    expect(s.getCachedChecksum(id)).toBeUndefined();
  });

  test("move clamps the target and ignores out-of-range sources", () => {
    const s = store();
    ["a", "b", "c"].forEach((n) => s.open(n, `${n}.md`));
    s.move(0, 99);
    expect(names(s)).toEqual(["b", "c", "a"]);
    s.move(5, 0);
    s.move(1, 1);
    expect(names(s)).toEqual(["b", "c", "a"]);
  });

  test("next and previous wrap around, only with more than one tab", () => {
    const s = store();
    s.open("a", "a.md");
    s.next();
    expect(active(s)).toBe("a");
    s.open("b", "b.md");
    s.next();
    expect(active(s)).toBe("a");
    s.previous();
    expect(active(s)).toBe("b");
  });
});

describe("paths changing on disk", () => {
  function vault(dropped: string[] = []) {
    const s = store(dropped);
    s.open("x.md", "docs/x.md");
    s.open("Diff: y.md", "diff://docs/sub/y.md", "diff");
    s.open("z.md", "other/z.md");
    s.open("Settings", null, "settings");
    return s;
  }

  test("renaming a folder retargets editor and diff tabs under it", () => {
    const s = vault();
    s.renamePaths("Docs", "Archive/docs2", true);
    expect(s.tabs.map((t) => [t.fileName, t.filePath])).toEqual([
      ["x.md", "Archive/docs2/x.md"],
      ["Diff: y.md", "diff://Archive/docs2/sub/y.md"],
      ["z.md", "other/z.md"],
      ["Settings", null],
    ]);
  });

  test("deleting a folder closes every document tab under it; the active one hands over to the right", () => {
    const dropped: string[] = [];
    const s = vault(dropped);
    s.activate(s.tabs[1].id);
    s.closeForDeletedPath("docs", true);
    expect(names(s)).toEqual(["z.md", "Settings"]);
    expect(active(s)).toBe("z.md");
    expect(dropped).toEqual(["diff://docs/sub/y.md"]);
  });

  test("a file deletion does not close a sibling whose name starts the same", () => {
    const s = store();
    s.open("a.md", "a.md");
    s.open("a.md.bak", "a.md.bak");
    s.closeForDeletedPath("a.md", false);
    expect(names(s)).toEqual(["a.md.bak"]);
  });

  test("reconcile closes document tabs missing from the tree", () => {
    const s = vault();
    s.reconcileWithTree([{ path: "docs", children: [{ path: "DOCS/X.md" }] }, { path: "other" }]);
    expect(names(s)).toEqual(["x.md", "Settings"]);
  });

  test("activeFolder follows the active document", () => {
    const s = vault();
    s.activate(s.tabs[1].id);
    expect(s.activeFolder()).toBe("docs/sub");
    s.activate(s.tabs[3].id);
    expect(s.activeFolder()).toBe("");
  });
});

describe("persistence", () => {
  test("diff tabs are never written, and an active diff tab is written as no active file", () => {
    const s = store();
    s.open("a", "a.md");
    s.open("Diff: a", "diff://a.md", "diff");
    expect(JSON.parse(localStorage.getItem(STORAGE_KEY)!)).toEqual({
      tabs: [{ fileName: "a", filePath: "a.md", type: "editor" }],
      activeFilePath: null,
    });
  });

  test("restoring gives new ids, empty paths as none, missing types as editor, and the saved active tab", () => {
    localStorage.setItem(
      STORAGE_KEY,
      JSON.stringify({
        tabs: [
          { fileName: "Settings", filePath: "", type: "settings", state: { settingsTarget: "keys" } },
          { fileName: "b", filePath: "b.md" },
          { fileName: "d", filePath: "diff://b.md", type: "diff" },
        ],
        activeFilePath: "b.md",
      }),
    );
    const s = store();
    expect(s.tabs).toEqual([
      { id: "t1", fileName: "Settings", filePath: null, type: "settings", isDirty: false, state: { settingsTarget: "keys" } },
      { id: "t2", fileName: "b", filePath: "b.md", type: "editor", isDirty: false },
    ]);
    expect(active(s)).toBe("b");
  });

  test.each([["not json", "{"], ["empty list", JSON.stringify({ tabs: [] })]])("%s gives an empty store", (_n, raw) => {
    localStorage.setItem(STORAGE_KEY, raw);
    expect(store().tabs).toEqual([]);
  });

  test("settings target is set and removed, dropping an empty state", () => {
    const s = store();
    s.openSettings({ kind: "category", categoryId: "keybindings" });
    expect(s.activeTab?.state).toEqual({ settingsTarget: { kind: "category", categoryId: "keybindings" } });
    s.setSettingsTarget();
    expect(s.activeTab?.state).toBeUndefined();
  });
});

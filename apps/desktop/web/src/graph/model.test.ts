import { describe, expect, it } from "vitest";
import { node, smallVault } from "./fixtures";
import { clusterAreaColor, clusterBase, clusterColor, compareCodePoints, densityClass, filterGraph, graphStats, sortedFolders } from "./model";
import { formatSliderValue, normalizeGraphSettings, GRAPH_SETTINGS_DEFAULTS } from "./settings";

describe("folder order", () => {
  it("sorts by code point, not by UTF-16 unit: astral folders come after U+E000..U+FFFF", () => {
    // "\u{1F600}" is the surrogate pair D83D DE00; UTF-16 order would put it before "\uFF21".
    const folders = ["\u{1F600}", "\uFF21", "b", "Root", "B"];
    expect([...folders].sort()).toEqual(["B", "Root", "b", "\u{1F600}", "\uFF21"]);
    expect(sortedFolders(folders.map((f, i) => node(`n${i}.md`, 0, f)))).toEqual(["B", "Root", "b", "\uFF21", "\u{1F600}"]);
    expect(compareCodePoints("ab", "a")).toBeGreaterThan(0);
    expect(compareCodePoints("a", "a")).toBe(0);
  });
});

describe("statistics and density", () => {
  it("counts only links whose ends are both nodes", () => {
    const g = smallVault();
    g.links.push({ source: "gone.md", target: "a/hub.md" });
    expect(graphStats(g)).toEqual({ nodeCount: 6, linkCount: 4, orphanCount: 1, clusterCount: 3 });
    expect(graphStats(null)).toEqual({ nodeCount: 0, linkCount: 0, orphanCount: 0, clusterCount: 0 });
  });

  it.each([
    [100, 100, "normal"],
    [100, 220, "normal"],
    [100, 221, "dense"],
    [500, 1200, "dense"],
    [499, 0, "normal"],
    [100, 301, "large"],
    [1000, 2000, "large"],
    [100, 401, "huge"],
    [1500, 0, "huge"],
    [0, 0, "normal"],
  ] as const)("%i notes, %i links is %s", (nodeCount, linkCount, expected) => {
    expect(densityClass({ nodeCount, linkCount })).toBe(expected);
  });
});

describe("filter", () => {
  it("keeps accepted nodes and links between them, rebuilding adjacency, clusters and counts", () => {
    const out = filterGraph(smallVault(), (n) => n.folder !== "a");
    expect(out.nodes.map((n) => n.id)).toEqual(["b/two.md", "b/three.md", "c/four.md", "c/lonely.md"]);
    expect(out.links).toEqual([{ source: "b/two.md", target: "b/three.md" }]);
    expect(out.clusters).toEqual(["b", "c"]);
    expect(out.adjacencyMap).toEqual({ "b/two.md": ["b/three.md"], "b/three.md": ["b/two.md"], "c/four.md": [], "c/lonely.md": [] });
    const four = out.nodes.find((n) => n.id === "c/four.md")!;
    expect(four).toMatchObject({ clusterIndex: 1, linkCount: 0, isOrphan: true });
    const g = smallVault();
    expect(filterGraph(g)).toBe(g);
  });
});

describe("cluster colours", () => {
  it.each([
    [0, false, [216, 100, 78]],
    [32, false, [216, 100, 78]],
    [0, true, [216, 82, 55]],
    [18, true, [155, 44, 39]],
    [31, true, [265, 56, 49]],
  ] as const)("index %i light=%s", (index, light, hsl) => {
    expect(clusterBase(index, light)).toEqual(hsl);
  });

  it("writes hsl, hsla and area colours per theme", () => {
    expect(clusterColor(1, undefined, false)).toBe("hsl(258, 100%, 81%)");
    expect(clusterColor(1, 0.5, false)).toBe("hsla(258, 100%, 81%, 0.5)");
    expect(clusterColor(1, undefined, true)).toBe("hsl(258, 82%, 58%)");
    expect(clusterAreaColor(2, false)).toBe("hsla(168, 53%, 67%, 0.12)");
    expect(clusterAreaColor(2, true)).toBe("hsla(168, 55%, 44%, 0.16)");
  });
});

describe("graph settings", () => {
  it("keeps stored values of the default's type, unclamped; others fall back", () => {
    const s = normalizeGraphSettings({ showClusters: "yes", chargeStrength: -9999, nodeMinSize: "4", showBacklinks: false, extra: 1 });
    expect(s).toEqual({ ...GRAPH_SETTINGS_DEFAULTS, chargeStrength: -9999, showBacklinks: false });
    expect(normalizeGraphSettings([1, 2])).toEqual(GRAPH_SETTINGS_DEFAULTS);
  });

  it.each([
    [-255, 10, "-255"],
    [0.016, 0.005, "0.016"],
    [0.12, 0.01, "0.12"],
    [3.5, 0.5, "3.5"],
    [0.7, 0.1, "0.7"],
  ])("value %d with step %d shows %s", (value, step, shown) => {
    expect(formatSliderValue(value, step)).toBe(shown);
  });
});

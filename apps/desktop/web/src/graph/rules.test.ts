import { describe, expect, it } from "vitest";
import { convexHull, drawingResolution, fitLabels, linkStyle, defaultLinkColor } from "./draw-rules";
import { node, smallVault } from "./fixtures";
import { componentData, linkVisible3D, nodeValue3D, ownObject, simParams } from "./rules3d";
import { GRAPH_SETTINGS_DEFAULTS as D } from "./settings";
import { legendFit, readViewMode } from "./view-mode";

describe("2D drawing rules", () => {
  const none = { emphasis: null, hoverOnly: false, currentFile: null, highlighted: new Set<string>() };
  it.each([
    ["plain normal link", "normal", none, { color: "default", alpha: 0.46, width: 0.95, curved: true }],
    ["dense link is straight", "dense", none, { color: "default", alpha: 0.42, width: 0.58, curved: false }],
    ["current-file link", "normal", { ...none, currentFile: "a.md" }, { color: "current", alpha: 0.75 }],
    ["emphasised link in huge class keeps its curve", "huge", { ...none, emphasis: "a.md", highlighted: new Set(["a.md"]) }, { color: "cluster", alpha: 0.92, width: 2.4, curved: true }],
    ["other link under hover only", "normal", { ...none, emphasis: "x.md", hoverOnly: true }, { alpha: 0.18, width: 0.32 }],
  ] as const)("%s", (_n, density, e, expected) => {
    const style = linkStyle("a.md", "b.md", density, e, D);
    expect(style).toMatchObject(expected);
  });

  it("caps alpha at 1 and keeps emphasised links at 0.78 or more", () => {
    const e = { emphasis: "a.md", hoverOnly: false, currentFile: null, highlighted: new Set<string>() };
    expect(linkStyle("a.md", "b.md", "normal", e, { linkOpacity: 0.2, linkWidthScale: 1 }).alpha).toBe(0.78);
    expect(linkStyle("c.md", "b.md", "normal", { ...e, emphasis: null }, { linkOpacity: 1.8, linkWidthScale: 1 }).alpha).toBeCloseTo(0.828);
  });

  it("the light theme draws default links in a fixed grey", () => {
    expect(defaultLinkColor(true, "#123456")).toBe("#d2d6dd");
    expect(defaultLinkColor(false, "#123456")).toBe("#123456");
    expect(defaultLinkColor(false, "")).toBe("#b8bdc4");
  });

  it.each([
    [3, "normal", 2],
    [undefined, "normal", 1],
    [3, "dense", 1.75],
    [3, "huge", 1.5],
  ] as const)("resolution for ratio %s in %s is %d", (dpr, density, r) => {
    expect(drawingResolution(dpr, density)).toBe(r);
  });

  it("gift-wraps the hull and drops inner points", () => {
    const pts = [{ x: 0, y: 0 }, { x: 10, y: 0 }, { x: 5, y: 2 }, { x: 10, y: 10 }, { x: 0, y: 10 }, { x: 5, y: 10 }];
    const hull = convexHull(pts);
    expect(hull[0]).toEqual({ x: 0, y: 0 });
    expect(hull).toHaveLength(4);
    expect(hull).not.toContainEqual({ x: 5, y: 2 });
  });
});

describe("label fitting", () => {
  const box = (x0: number, y0: number, priority: number, w = 60, h = 16) => ({ x0, y0, x1: x0 + w, y1: y0 + h, priority });
  it("keeps the larger of two overlapping names and every name with room of its own", () => {
    expect(fitLabels([box(0, 0, 3), box(30, 5, 9), box(200, 0, 1), box(0, 40, 2)])).toEqual([false, true, true, true]);
  });
  it("thins a pile of equal names at one spot down to the first, and a row of touching ones to every other", () => {
    expect(fitLabels(Array.from({ length: 58 }, () => box(10, 10, 1))).filter(Boolean)).toHaveLength(1);
    expect(fitLabels(Array.from({ length: 6 }, (_, i) => box(i * 61, 0, 1)))).toEqual([true, false, true, false, true, false]);
  });
});

describe("3D rules", () => {
  it("drops dangling links from the component's data", () => {
    const g = smallVault();
    g.links.push({ source: "deleted.md", target: "a/hub.md" });
    const { nodes, links } = componentData(g.nodes, g.links);
    expect(nodes).toHaveLength(6);
    expect(links).toHaveLength(4);
    expect(links.some((l) => l.source === "deleted.md")).toBe(false);
    expect(nodes[0]).not.toBe(g.nodes[0]);
  });

  it("node values and simulation parameters use the defaults only", () => {
    expect(nodeValue3D(node("o.md"))).toBeCloseTo(3.6);
    expect(nodeValue3D(node("l.md", 1))).toBeCloseTo(4.2);
    expect(nodeValue3D(node("h.md", 100))).toBe(11);
    expect(simParams("normal")).toMatchObject({ alphaDecay: 0.03, velocityDecay: 0.38, warmupTicks: 40, cooldownTicks: 120 });
    expect(simParams("huge")).toMatchObject({ alphaDecay: 0.18, velocityDecay: 0.74, warmupTicks: 1, cooldownTicks: 6, chargeMaxDistance: 220 });
  });

  it("above 1,500 notes only highlighted notes get their own object, and links thin by hash", () => {
    expect(ownObject("huge", false, true)).toBe(false);
    expect(ownObject("huge", true, true)).toBe(true);
    expect(ownObject("dense", false, true)).toBe(true);
    expect(ownObject("normal", false, false)).toBe(true);
    expect(linkVisible3D("a.md", "b.md", "large", null)).toBe(true);
    expect(linkVisible3D("a.md", "b.md", "huge", "a.md")).toBe(true);
    const shown = Array.from({ length: 1000 }, (_, i) => linkVisible3D(`n${i}.md`, "hub.md", "huge", null)).filter(Boolean).length;
    expect(shown).toBeGreaterThan(120);
    expect(shown).toBeLessThan(280);
  });
});

describe("view mode and legend", () => {
  it.each([
    ["3d", "3d"],
    ["3D", "2d"],
    [null, "2d"],
  ])("stored %s reads as %s", (stored, mode) => {
    expect(readViewMode({ getItem: () => stored })).toBe(mode);
  });

  it("reads 2d when storage throws", () => {
    expect(
      readViewMode({
        getItem: () => {
          throw new Error("denied");
        },
      }),
    ).toBe("2d");
  });

  it("fits the first clusters into the width and reserves room for the more text", () => {
    const labels = Array.from({ length: 40 }, (_, i) => `folder-${i}`);
    // each entry needs 16 + 7 × 8 = 72 (+12 gap after the first); 84 reserved for "more"
    expect(legendFit(labels, 400)).toBe(3);
    expect(legendFit(labels, 0)).toBe(40);
    expect(legendFit(["a-very-long-folder-name-indeed"], 10)).toBe(1);
    expect(legendFit(Array.from({ length: 3 }, () => "x".repeat(40)), 50)).toBe(1);
    expect(legendFit(["ab", "cd"], 400)).toBe(2);
  });
});

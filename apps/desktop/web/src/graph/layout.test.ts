import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { node, smallVault } from "./fixtures";
import { computeLayout, fitTransform, hash01, hash32, hitTest, nodeRadius, pairKey, settleTick, simulatesLink, type LayoutLink } from "./layout";
import { densityClass, graphStats } from "./model";
import { GRAPH_SETTINGS_DEFAULTS as D } from "./settings";

const GOLDEN = join(process.cwd(), "src/graph/layout.golden.json");
const round = (v: number) => Math.round(v * 1e6) / 1e6;

describe("hashes", () => {
  it.each([
    ["", 2166136261],
    ["a", 0xe40c292c],
    ["foobar", 0xbf9cf968],
  ])("hash32(%j)", (text, expected) => {
    expect(hash32(text)).toBe(expected);
  });

  it("hashes UTF-16 units and orders pair keys by plain text order", () => {
    expect(hash32("\u{1F600}")).toBe(hash32("\uD83D\uDE00"));
    expect(hash01("")).toBeCloseTo(2166136261 / 4294967295, 12);
    expect(pairKey("b.md", "a.md")).toBe("a.md\nb.md");
    expect(pairKey("a.md", "b.md")).toBe("a.md\nb.md");
  });
});

describe("node radius", () => {
  it.each([
    ["unlinked", 0, false, 4],
    ["unlinked compact", 0, true, 10],
    ["one link", 1, false, 3.5 + 0.7 * 1.65],
    ["capped", 10000, false, 16],
    ["compact cap is 2.8 x 10", 10000, true, 28],
  ])("%s", (_n, linkCount, compact, r) => {
    expect(nodeRadius(node("x.md", linkCount), D, compact)).toBeCloseTo(r, 10);
  });
});

describe("2D layout", () => {
  it("seeds a lone note on the spiral with its hashed jitter", () => {
    const { nodes } = computeLayout({ nodes: [node("solo.md")], links: [], clusterCount: 1 }, D, "normal");
    const u = 11 * 2.25 + 3; // max(nodeMaxSize × 2.25 + 3, 15)
    const rho = u * 1.012;
    const c = (hash01("solo.md") - 0.5) * 0.72 * u;
    const l = (hash01("solo.md:t") - 0.5) * 0.48 * u;
    expect(nodes[0].x).toBeCloseTo(rho + c, 10);
    expect(nodes[0].y).toBeCloseTo(l, 10);
    expect([nodes[0].homeX, nodes[0].homeY]).toEqual([nodes[0].x, nodes[0].y]);
  });

  it("matches the golden positions and is identical across loads", () => {
    const g = smallVault();
    g.links.push({ source: "gone.md", target: "a/hub.md" });
    const run = () => computeLayout({ nodes: g.nodes, links: g.links, clusterCount: 3 }, D, "normal");
    const a = run();
    expect(a.links).toHaveLength(4);
    const positions = Object.fromEntries(a.nodes.map((n) => [n.id, [round(n.x), round(n.y)]]));
    if (process.env.UPDATE_GOLDEN) writeFileSync(GOLDEN, `${JSON.stringify(positions, null, 2)}\n`);
    expect(positions).toEqual(JSON.parse(readFileSync(GOLDEN, "utf8")));
    expect(run().nodes.map((n) => [n.x, n.y])).toEqual(a.nodes.map((n) => [n.x, n.y]));
  });

  it("settles deterministically, pushing coincident notes apart and holding the held note", () => {
    const nodes = [node("p.md", 1), node("q.md", 1)];
    const links = [{ source: "p.md", target: "q.md" }];
    const settle = () => {
      const layout = computeLayout({ nodes, links, clusterCount: 1 }, D, "normal");
      for (const n of layout.nodes) Object.assign(n, { x: 0, y: 0, homeX: 0, homeY: 0 });
      const ctx = { ...layout, settings: D, density: "normal" as const, compact: false, focus: null, held: "p.md" };
      let speed = 0;
      for (let i = 0; i < 20; i++) speed = settleTick(ctx, 1);
      return { layout, speed };
    };
    const { layout, speed } = settle();
    const p = layout.byId.get("p.md")!;
    const q = layout.byId.get("q.md")!;
    expect([p.x, p.y, p.vx, p.vy]).toEqual([0, 0, 0, 0]);
    expect(Math.hypot(q.x, q.y)).toBeGreaterThan(1);
    expect(speed).toBeGreaterThan(0);
    expect([q.x, q.y]).toEqual((() => {
      const again = settle().layout.byId.get("q.md")!;
      return [again.x, again.y];
    })());
  });

  it("thins simulated links by hash in large and huge vaults, never the focus's", () => {
    const mk = (hash: number, id = "s.md"): LayoutLink => ({
      source: { id } as never,
      target: { id: "t.md" } as never,
      key: "",
      hash,
    });
    const cases: [LayoutLink, Parameters<typeof simulatesLink>[1], string | null, boolean][] = [
      [mk(7), "normal", null, true],
      [mk(7), "dense", null, true],
      [mk(16), "large", null, true],
      [mk(12), "large", null, false],
      [mk(36), "huge", null, true],
      [mk(16), "huge", null, false],
      [mk(16), "huge", "s.md", true],
    ];
    for (const [link, density, focus, expected] of cases) expect(simulatesLink(link, density, focus)).toBe(expected);
  });

  it("classifies a generated 1,000-note vault with 2,000 links as large", () => {
    const nodes = Array.from({ length: 1000 }, (_, i) => node(`n${i}.md`, 4));
    const links = Array.from({ length: 2000 }, (_, i) => ({ source: `n${i % 1000}.md`, target: `n${(i * 7 + 1) % 1000}.md` }));
    expect(densityClass(graphStats({ nodes, links, adjacencyMap: {}, clusters: ["Root"] }))).toBe("large");
  });
});

describe("hit test and fit", () => {
  it("at zoom 0.5 a note is hit up to 18 world units plus its radius away", () => {
    const n = { ...node("a.md"), x: 0, y: 0, vx: 0, vy: 0, homeX: 0, homeY: 0 };
    const r = nodeRadius(n, D, false);
    expect(hitTest([n], 18 + r, 0, 0.5, () => r)).toBe(n);
    expect(hitTest([n], 18.01 + r, 0, 0.5, () => r)).toBeNull();
  });

  it("fits bounds with the margin and the scale bounds", () => {
    expect(fitTransform([], 400, 300, false)).toBeNull();
    expect(fitTransform([{ x: 0, y: 0 }, { x: 100, y: 50 }], 496, 396, false)).toEqual({ x: 48, y: 98, scale: 4 });
    const wide = fitTransform([{ x: -1000, y: 0 }, { x: 1000, y: 0 }], 496, 396, false)!;
    expect(wide.scale).toBeCloseTo(0.2, 10);
  });
});

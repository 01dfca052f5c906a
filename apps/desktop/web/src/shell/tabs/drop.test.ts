import { describe, expect, it } from "vitest";
import { autoScrollStep, dropIndex, scrollToReveal, tabLabel, targetIndex } from "./drop";

const rects = [0, 100, 200].map((left) => ({ left, width: 100 }));

describe("tab strip arithmetic", () => {
  it.each([
    [10, 0],
    [60, 1],
    [249, 2],
    [251, 3],
  ])("pointer at %i drops at %i", (x, index) => expect(dropIndex(rects, x)).toBe(index));

  it("moves the first of three past the third's middle to the end, and its own place changes nothing", () => {
    expect(targetIndex(dropIndex(rects, 260), 0)).toBe(2);
    expect(targetIndex(dropIndex(rects, 20), 0)).toBe(0);
    expect(targetIndex(dropIndex(rects, 60), 0)).toBe(0);
    expect(targetIndex(null, 1)).toBe(1);
    expect(targetIndex(0, 2)).toBe(0);
  });

  it("scrolls between 2 and 14 px per frame near the edges", () => {
    expect(autoScrollStep(0, 0, 500)).toBe(-14);
    expect(autoScrollStep(39, 0, 500)).toBe(-2);
    expect(autoScrollStep(480, 0, 500)).toBe(7);
    expect(autoScrollStep(250, 0, 500)).toBe(0);
  });

  it("reveals the active tab with 48 px to spare", () => {
    expect(scrollToReveal(900, 1000, 0, 600)).toBe(448);
    expect(scrollToReveal(100, 200, 300, 600)).toBe(52);
    expect(scrollToReveal(20, 100, 10, 600)).toBe(0);
    expect(scrollToReveal(100, 200, 0, 600)).toBeNull();
  });

  it.each([
    ["notes.backup.md", "notes.backup"],
    [".hidden", ".hidden"],
    ["Plan", "Plan"],
    ["a.", "a"],
  ])("%s shows as %s", (name, label) => expect(tabLabel(name)).toBe(label));
});

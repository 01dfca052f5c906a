import { describe, expect, it } from "vitest";
import { createLayoutStore, readLayout, type LayoutEnv, type LayoutState } from "./store";

function env(width: number, height = 800, stored?: unknown) {
  const saved: LayoutState[] = [];
  const timers = new Map<number, () => void>();
  let next = 1;
  const size = { width, height };
  const stateHandlers = new Set<(s: { fullscreen: boolean; maximized: boolean; minimized: boolean }) => void>();
  const e: LayoutEnv & { size: typeof size; saved: LayoutState[]; flush(): void; windowState(fullscreen: boolean): void } = {
    size,
    saved,
    windowSize: () => ({ ...size }),
    setTimeout: (fn) => (timers.set(next, fn), next++),
    clearTimeout: (h) => void timers.delete(h as number),
    load: () => stored,
    save: (s) => void saved.push({ ...s }),
    isFullscreen: async () => false,
    onWindowState: async (handler) => {
      stateHandlers.add(handler);
      return () => void stateHandlers.delete(handler);
    },
    windowState: (fullscreen) => stateHandlers.forEach((h) => h({ fullscreen, maximized: false, minimized: false })),
    onResize: () => () => {},
    flush() {
      const fns = [...timers.values()];
      timers.clear();
      fns.forEach((f) => f());
    },
  };
  return e;
}

describe("layout store", () => {
  it("caps stored sizes at their defaults and never restores fullscreen", () => {
    const s = readLayout({ leftPanelWidth: 500, rightPanelWidth: 300, bottomPanelHeight: "x", isFullscreen: true });
    expect([s.leftPanelWidth, s.rightPanelWidth, s.bottomPanelHeight, s.isFullscreen]).toEqual([280, 300, 160, false]);
    expect(readLayout({ leftPanelWidth: 220 }).leftPanelWidth).toBe(220);
    expect(readLayout(undefined).leftPanelOpen).toBe(true);
  });

  it("opening the right panel in a 1000 px window shrinks the left panel to 218", () => {
    const e = env(1000);
    const l = createLayoutStore(e);
    l.toggleRight();
    expect([l.state.leftPanelWidth, l.state.rightPanelWidth]).toEqual([218, 328]);
    expect(l.state.activeRightPanelViewId).toBe("graph-view.panel");
    expect(e.saved.at(-1)?.rightPanelOpen).toBe(true);
  });

  it("shrinks the opened panel once the other is at its minimum", () => {
    const e = env(900, 800, { leftPanelWidth: 200 });
    const l = createLayoutStore(e);
    l.toggleRight(); // available 900 - 405 - 4 = 491; 200 + 328 overflows by 37
    expect([l.state.leftPanelWidth, l.state.rightPanelWidth]).toEqual([200, 291]);
  });

  it.each([
    [90, false, 280],
    [150, true, 200],
    [400, true, 400],
    [900, true, 548], // 1000 - 2 - 450
  ])("dragging the left handle to %i", (width, open, expected) => {
    const e = env(1000);
    const l = createLayoutStore(e);
    l.resizeLeft(width);
    expect(l.state.leftPanelOpen).toBe(open);
    expect(l.state.leftPanelWidth).toBe(expected);
  });

  it("a wide left drag closes or squeezes the right panel", () => {
    const l = createLayoutStore(env(1000, 800, { rightPanelOpen: true, leftPanelWidth: 218 }));
    l.resizeLeft(300); // room for right: 996 - 300 - 450 = 246 < 328, kept at 250
    expect([l.state.leftPanelWidth, l.state.rightPanelWidth, l.state.rightPanelOpen]).toEqual([296, 250, true]);
    l.resizeLeft(450); // 996 - 450 - 450 = 96 < 125 closes the right panel
    expect(l.state.rightPanelOpen).toBe(false);
    expect(l.state.leftPanelWidth).toBe(450);
  });

  it("writes size changes 300 ms after the last one and panel changes at once", () => {
    const e = env(1000);
    const l = createLayoutStore(e);
    l.resizeLeft(230);
    l.resizeLeft(240);
    expect(e.saved).toHaveLength(0);
    e.flush();
    expect(e.saved.map((s) => s.leftPanelWidth)).toEqual([240]);
    l.resizeLeft(250);
    l.toggleBottom();
    e.flush();
    expect(e.saved).toHaveLength(2);
  });

  it("bottom panel keeps the centre's 60 %", () => {
    const e = env(1000, 400); // limit 400 - 34 - floor(366 * 0.6) = 147
    const l = createLayoutStore(e);
    l.toggleBottom();
    expect(l.state.bottomPanelHeight).toBe(147);
    l.resizeBottom(39);
    expect(l.state.bottomPanelOpen).toBe(false);
    l.toggleBottom();
    l.resizeBottom(60);
    expect(l.state.bottomPanelHeight).toBe(80);
  });

  it("shrinking the window from 1600 to 800 halves both side panels within their minimums", () => {
    const e = env(1600, 900, { rightPanelOpen: true, leftPanelWidth: 280, rightPanelWidth: 328 });
    const l = createLayoutStore(e);
    e.size.width = 800;
    l.windowResized();
    expect([l.state.leftPanelWidth, l.state.rightPanelWidth]).toEqual([200, 250]);
    e.size.width = 1600;
    l.windowResized();
    expect([l.state.leftPanelWidth, l.state.rightPanelWidth]).toEqual([200, 250]);
  });

  it("reset keeps the fullscreen flag and writes at once", async () => {
    const e = env(1000);
    e.isFullscreen = async () => true;
    const l = createLayoutStore(e);
    await l.registerWindowListeners();
    l.toggleLeft();
    l.reset();
    expect(l.state.isFullscreen).toBe(true);
    expect(l.state.leftPanelOpen).toBe(true);
    expect(e.saved.at(-1)?.isFullscreen).toBe(false);
  });

  it("follows the window's state events until the listeners are removed", async () => {
    const e = env(1000);
    const l = createLayoutStore(e);
    await l.registerWindowListeners();
    e.windowState(true);
    expect(l.state.isFullscreen).toBe(true);
    e.windowState(false);
    expect(l.state.isFullscreen).toBe(false);
    l.removeWindowListeners();
    e.windowState(true);
    expect(l.state.isFullscreen).toBe(false);
  });
});

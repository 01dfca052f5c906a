// The window layout: which panels are open, their sizes and the right panel's view, kept inside
// limits that always leave the centre its share, and stored under "layout-state".

import { batch } from "solid-js";
import { createStore } from "solid-js/store";
import { readJson, writeJson } from "../../platform/local";
import { isFullscreen, onWindowState, type WindowState } from "../../platform/window";

export interface LayoutState {
  isFullscreen: boolean;
  leftPanelOpen: boolean;
  rightPanelOpen: boolean;
  bottomPanelOpen: boolean;
  leftPanelWidth: number;
  rightPanelWidth: number;
  bottomPanelHeight: number;
  activeRightPanelViewId: string | null;
}

export const LAYOUT_KEY = "layout-state";
export const TITLE_BAR_HEIGHT = 34;
export const MIN_LEFT = 200;
export const MIN_RIGHT = 250;
export const MIN_BOTTOM = 80;
export const GRAPH_PANEL = "graph-view.panel";
const WRITE_DELAY_MS = 300;
const BORDER = 2;

export function defaultLayout(): LayoutState {
  return {
    isFullscreen: false,
    leftPanelOpen: true,
    rightPanelOpen: false,
    bottomPanelOpen: false,
    leftPanelWidth: 280,
    rightPanelWidth: 328,
    bottomPanelHeight: 160,
    activeRightPanelViewId: null,
  };
}

/** The stored layout: fields taken when present and well-typed, sizes capped at their defaults. */
export function readLayout(raw: unknown): LayoutState {
  const out = defaultLayout();
  if (!raw || typeof raw !== "object") return out;
  const r = raw as Record<string, unknown>;
  for (const k of ["leftPanelOpen", "rightPanelOpen", "bottomPanelOpen"] as const) {
    if (typeof r[k] === "boolean") out[k] = r[k] as boolean;
  }
  const d = defaultLayout();
  for (const k of ["leftPanelWidth", "rightPanelWidth", "bottomPanelHeight"] as const) {
    const v = r[k];
    if (typeof v === "number" && Number.isFinite(v)) out[k] = Math.min(v, d[k]);
  }
  if (typeof r.activeRightPanelViewId === "string") out.activeRightPanelViewId = r.activeRightPanelViewId;
  return out;
}

export interface LayoutEnv {
  windowSize(): { width: number; height: number };
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  load(): unknown;
  save(state: LayoutState): void;
  /** The native window's fullscreen state, its state-change events and the page's resize events. */
  isFullscreen(): Promise<boolean>;
  onWindowState(handler: (state: WindowState) => void): Promise<() => void>;
  onResize(handler: () => void): () => void;
}

const browserEnv: LayoutEnv = {
  windowSize: () => ({ width: window.innerWidth, height: window.innerHeight }),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  load: () => readJson(LAYOUT_KEY),
  save: (s) => writeJson(LAYOUT_KEY, s),
  isFullscreen: () => isFullscreen(),
  onWindowState: (handler) => onWindowState(handler),
  onResize: (handler) => {
    window.addEventListener("resize", handler);
    return () => window.removeEventListener("resize", handler);
  },
};

export function createLayoutStore(env: LayoutEnv = browserEnv) {
  const [state, setState] = createStore<LayoutState>(readLayout(env.load()));
  let lastSize = env.windowSize();
  let pending: unknown = null;
  let stopResize: (() => void) | null = null;
  let stopState: (() => void) | null = null;
  let listening = 0;

  const centreMinWidth = (w: number) => Math.floor(w * 0.45);
  const centreMinHeight = (h: number) => Math.floor((h - TITLE_BAR_HEIGHT) * 0.6);
  const borders = () => (state.leftPanelOpen ? BORDER : 0) + (state.rightPanelOpen ? BORDER : 0);
  const bottomLimit = (h: number) => h - TITLE_BAR_HEIGHT - centreMinHeight(h);

  function writeNow() {
    if (pending !== null) env.clearTimeout(pending);
    pending = null;
    env.save({ ...state, isFullscreen: false });
  }
  function writeLater() {
    if (pending !== null) env.clearTimeout(pending);
    pending = env.setTimeout(() => {
      pending = null;
      env.save({ ...state, isFullscreen: false });
    }, WRITE_DELAY_MS);
  }

  /** After opening `opened` with both side panels open: shrink the other first, then the opened one. */
  function makeRoom(opened: "left" | "right") {
    if (!state.leftPanelOpen || !state.rightPanelOpen) return;
    const w = env.windowSize().width;
    const available = w - centreMinWidth(w) - borders();
    let overflow = state.leftPanelWidth + state.rightPanelWidth - available;
    if (overflow <= 0) return;
    const [otherKey, otherMin, ownKey, ownMin] =
      opened === "left"
        ? (["rightPanelWidth", MIN_RIGHT, "leftPanelWidth", MIN_LEFT] as const)
        : (["leftPanelWidth", MIN_LEFT, "rightPanelWidth", MIN_RIGHT] as const);
    const give = Math.min(overflow, Math.max(0, state[otherKey] - otherMin));
    overflow -= give;
    batch(() => {
      setState(otherKey, state[otherKey] - give);
      if (overflow > 0) setState(ownKey, Math.max(ownMin, state[ownKey] - overflow));
    });
  }

  function resizeSide(side: "left" | "right", proposed: number) {
    const [own, other, ownMin, otherMin] =
      side === "left"
        ? (["left", "right", MIN_LEFT, MIN_RIGHT] as const)
        : (["right", "left", MIN_RIGHT, MIN_LEFT] as const);
    const openKey = `${own}PanelOpen` as const;
    const otherOpenKey = `${other}PanelOpen` as const;
    const widthKey = `${own}PanelWidth` as const;
    const otherWidthKey = `${other}PanelWidth` as const;
    if (proposed < Math.floor(ownMin / 2)) {
      setState(openKey, false);
      writeLater();
      return;
    }
    batch(() => {
      const w = env.windowSize().width;
      const total = w - borders();
      const centre = centreMinWidth(w);
      if (state[otherOpenKey] && total - proposed - centre < otherMin / 2) setState(otherOpenKey, false);
      const max = total - centre - (state[otherOpenKey] ? otherMin : 0);
      setState(widthKey, Math.max(ownMin, Math.min(proposed, max)));
      if (state[otherOpenKey]) {
        const room = total - state[widthKey] - centre;
        if (room < state[otherWidthKey]) setState(otherWidthKey, Math.max(otherMin, room));
      }
    });
    writeLater();
  }

  function windowResized() {
    const next = env.windowSize();
    const prev = lastSize;
    batch(() => {
      if (next.width < prev.width && prev.width > 0) {
        const f = next.width / prev.width;
        if (state.leftPanelOpen) setState("leftPanelWidth", Math.max(MIN_LEFT, Math.round(state.leftPanelWidth * f)));
        if (state.rightPanelOpen)
          setState("rightPanelWidth", Math.max(MIN_RIGHT, Math.round(state.rightPanelWidth * f)));
        if (state.leftPanelOpen && state.rightPanelOpen) {
          const space = next.width - centreMinWidth(next.width) - borders();
          const sum = state.leftPanelWidth + state.rightPanelWidth;
          if (sum > space) {
            const left = Math.max(MIN_LEFT, Math.round((space * state.leftPanelWidth) / sum));
            setState({ leftPanelWidth: left, rightPanelWidth: Math.max(MIN_RIGHT, space - left) });
          }
        }
      }
      if (next.height < prev.height && prev.height > 0 && state.bottomPanelOpen) {
        const scaled = Math.round(state.bottomPanelHeight * (next.height / prev.height));
        setState("bottomPanelHeight", Math.max(MIN_BOTTOM, Math.min(scaled, bottomLimit(next.height))));
      }
    });
    lastSize = next;
    writeLater();
  }

  const api = {
    state,
    toggleLeft() {
      if (state.leftPanelOpen) setState("leftPanelOpen", false);
      else {
        setState("leftPanelOpen", true);
        makeRoom("left");
      }
      writeNow();
    },
    toggleRight() {
      if (state.rightPanelOpen) setState("rightPanelOpen", false);
      else {
        batch(() => {
          if (!state.activeRightPanelViewId) setState("activeRightPanelViewId", GRAPH_PANEL);
          setState("rightPanelOpen", true);
        });
        makeRoom("right");
      }
      writeNow();
    },
    toggleBottom() {
      if (state.bottomPanelOpen) setState("bottomPanelOpen", false);
      else {
        const limit = bottomLimit(env.windowSize().height);
        batch(() => {
          setState("bottomPanelOpen", true);
          if (state.bottomPanelHeight > limit) setState("bottomPanelHeight", Math.max(MIN_BOTTOM, limit));
        });
      }
      writeNow();
    },
    showRightView(id: string) {
      const opening = !state.rightPanelOpen;
      batch(() => {
        setState("activeRightPanelViewId", id);
        if (opening) setState("rightPanelOpen", true);
      });
      if (opening) makeRoom("right");
      writeNow();
    },
    closeRightView() {
      batch(() => {
        setState("activeRightPanelViewId", null);
        if (state.rightPanelOpen) setState("rightPanelOpen", false);
      });
      writeNow();
    },
    selectRightView(id: string) {
      setState("activeRightPanelViewId", id);
      writeNow();
    },
    resizeLeft: (width: number) => resizeSide("left", width),
    resizeRight: (width: number) => resizeSide("right", width),
    resizeBottom(height: number) {
      if (height < MIN_BOTTOM / 2) setState("bottomPanelOpen", false);
      else {
        const limit = bottomLimit(env.windowSize().height);
        setState("bottomPanelHeight", Math.max(MIN_BOTTOM, Math.min(height, limit)));
      }
      writeLater();
    },
    windowResized,
    /** Resizes adjust the panels; the window's own events keep the fullscreen flag (no polling). */
    async registerWindowListeners() {
      api.removeWindowListeners();
      const generation = listening;
      lastSize = env.windowSize();
      stopResize = env.onResize(windowResized);
      const stop = await env.onWindowState((s) => setState("isFullscreen", !!s.fullscreen));
      if (generation !== listening) return stop();
      stopState = stop;
      setState("isFullscreen", await env.isFullscreen());
    },
    removeWindowListeners() {
      listening++;
      stopResize?.();
      stopResize = null;
      stopState?.();
      stopState = null;
    },
    reset() {
      setState({ ...defaultLayout(), isFullscreen: state.isFullscreen });
      writeNow();
    },
  };
  return api;
}

export type LayoutStore = ReturnType<typeof createLayoutStore>;

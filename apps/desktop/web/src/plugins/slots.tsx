// View slots: the places of the window where plug-in views appear, and the boundary every
// plug-in view is rendered inside.

import { type Component, ErrorBoundary, Suspense } from "solid-js";
import { Dynamic } from "solid-js/web";
import { createStore, produce } from "solid-js/store";

export const SLOT_NAMES = [
  "titleBarLeftAction",
  "titleBarRightAction",
  "centerTab",
  "overlay",
  "leftSection",
  "rightPanel",
  "bottomPanel",
  "bottomBar",
  "settingsSection",
] as const;
export type SlotName = (typeof SLOT_NAMES)[number];

export interface SlotFill {
  id: string;
  pluginId: string;
  slot: SlotName;
  label: string;
  icon?: string;
  component: Component<any>;
  order: number;
  isActive: () => boolean;
  tabType?: string;
  align?: "left" | "right";
}

export function createViewSlots() {
  const [fills, setFills] = createStore<Record<SlotName, SlotFill[]>>(
    Object.fromEntries(SLOT_NAMES.map((s) => [s, []])) as unknown as Record<SlotName, SlotFill[]>,
  );

  const api = {
    fills,
    /** Replaces a fill with the same id in the slot; the slot stays sorted by order (stable). */
    register(fill: SlotFill): () => void {
      setFills(
        fill.slot,
        produce((list) => {
          const at = list.findIndex((f) => f.id === fill.id);
          if (at >= 0) list.splice(at, 1);
          let i = list.length;
          while (i > 0 && list[i - 1].order > fill.order) i--;
          list.splice(i, 0, fill);
        }),
      );
      return () => setFills(fill.slot, (list) => list.filter((f) => f.id !== fill.id));
    },
    active(slot: SlotName): SlotFill[] {
      return fills[slot].filter((f) => f.isActive());
    },
    centerView(tabType: string): SlotFill | undefined {
      return fills.centerTab.find((f) => f.tabType === tabType && f.isActive());
    },
    rightPanelView(id: string | null | undefined): SlotFill | undefined {
      if (!id) return undefined;
      return fills.rightPanel.find((f) => f.id === id && f.isActive());
    },
  };
  return api;
}

export const viewSlots = createViewSlots();

export function Skeleton(props: { class?: string }) {
  return <div class={`tavo-skeleton ${props.class ?? ""}`} aria-busy="true" />;
}

function CrashBox(props: { pluginId: string; error: unknown; retry: () => void }) {
  const message = () => {
    const e = props.error;
    if (e instanceof Error && e.message) return e.message;
    if (typeof e === "string" && e) return e;
    return "Unknown error";
  };
  return (
    <div class="tavo-crash" role="alert">
      <div class="tavo-crash-title">{`Plugin "${props.pluginId}" crashed`}</div>
      <div class="tavo-crash-message">{message()}</div>
      <button type="button" class="tavo-button" onClick={() => props.retry()}>
        Retry
      </button>
    </div>
  );
}

/** Renders a plug-in view inside a loading skeleton and a crash box with Retry. */
export function PluginView(props: { fill: SlotFill; props?: Record<string, unknown> }) {
  return (
    <ErrorBoundary fallback={(err, reset) => <CrashBox pluginId={props.fill.pluginId} error={err} retry={reset} />}>
      <Suspense fallback={<Skeleton />}>
        <Dynamic component={props.fill.component} {...(props.props ?? {})} />
      </Suspense>
    </ErrorBoundary>
  );
}

// The plug-in host: registers the built-in manifests, orders them by their dependencies,
// activates them with a context each, and rolls a failed activation back completely.

import { createStore, produce } from "solid-js/store";
import type { CommandContribution } from "../commands/registry";
import type { FontPack, ThemePack } from "../theme/registry";
import type { NodeViewSpec, Disposer, PluginContext, PluginInfo, PluginManifest } from "./types";
import type { SlotFill } from "./slots";

export interface HostTargets {
  commands: { register(pluginId: string, c: CommandContribution): Disposer };
  slots: { register(fill: SlotFill): Disposer };
  themes: { register(pack: ThemePack): Disposer };
  fonts: { register(pack: FontPack): Disposer };
  editor: {
    use(id: string, extension: unknown): Disposer;
    registerNodeViews(pluginId: string, specs: Record<string, NodeViewSpec>): Disposer;
    registerMarkdown(pluginId: string, handlers: unknown): Disposer;
  };
  /** Builds a plug-in's context; every disposer the context registers goes to `track`. */
  buildContext(pluginId: string, track: (d: Disposer) => void): Promise<PluginContext>;
}

export interface RegistryState {
  plugins: Record<string, PluginInfo>;
  activated: string[];
  disabled: string[];
  failed: Record<string, { error: string; timestamp: number }>;
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

function infoOf(m: PluginManifest): PluginInfo {
  return {
    id: m.id,
    name: m.name,
    version: m.version,
    description: m.description,
    author: m.author,
    canDisable: m.canDisable ?? false,
    hasViews: (m.views?.length ?? 0) > 0,
    hasEditor: m.editor !== undefined,
    hasCommands: (m.commands?.length ?? 0) > 0,
    hasSettings: m.settings !== undefined,
    hasThemes: (m.themes?.length ?? 0) > 0,
  };
}

export function createPluginRegistry(targets: HostTargets) {
  const [state, setState] = createStore<RegistryState>({ plugins: {}, activated: [], disabled: [], failed: {} });
  const manifests = new Map<string, PluginManifest>();
  const disposers = new Map<string, Disposer[]>();
  const underWay = new Set<string>();

  function contribute(m: PluginManifest, add: (d: Disposer) => void) {
    for (const c of m.commands ?? []) add(targets.commands.register(m.id, c));
    for (const v of m.views ?? []) {
      add(
        targets.slots.register({
          id: v.id,
          pluginId: m.id,
          slot: v.location.slot,
          label: v.label,
          icon: v.icon,
          component: v.component,
          order: v.order ?? 100,
          isActive: v.isActive ?? (() => true),
          tabType: v.tabType,
        }),
      );
    }
    for (const s of m.statusBar ?? []) {
      add(
        targets.slots.register({
          id: s.id,
          pluginId: m.id,
          slot: "bottomBar",
          label: "",
          component: s.component,
          order: s.order ?? 100,
          isActive: s.isActive ?? (() => true),
          align: s.align,
        }),
      );
    }
    for (const t of m.themes ?? []) add(targets.themes.register(t));
    if (m.fonts) add(targets.fonts.register(m.fonts));
    if (m.editor) {
      if (m.editor.extension) add(targets.editor.use(m.id, m.editor.extension));
      if (m.editor.nodeViews) add(targets.editor.registerNodeViews(m.id, m.editor.nodeViews));
      if (m.editor.markdown !== undefined) add(targets.editor.registerMarkdown(m.id, m.editor.markdown));
    }
  }

  function runDisposers(list: Disposer[]) {
    for (let i = list.length - 1; i >= 0; i--) {
      try {
        list[i]();
      } catch {
        /* a failing disposer does not stop the others */
      }
    }
  }

  const api = {
    state,
    register(m: PluginManifest): void {
      if (manifests.has(m.id)) {
        console.warn(`[PluginRegistry] Plugin "${m.id}" already registered, skipping`);
        return;
      }
      manifests.set(m.id, m);
      setState("plugins", m.id, infoOf(m));
    },
    manifest: (id: string) => manifests.get(id),

    dependencyOrder(): { order: string[]; errors: string[] } {
      const errors: string[] = [];
      for (const m of manifests.values())
        for (const dep of m.dependencies ?? [])
          if (!manifests.has(dep)) errors.push(`Plugin "${m.id}": missing dependency "${dep}"`);
      const order: string[] = [];
      const done = new Set<string>();
      const path: string[] = [];
      const visit = (id: string) => {
        if (path.includes(id)) {
          errors.push(`Circular dependency: ${[...path, id].join(" → ")}`);
          return;
        }
        if (done.has(id)) return;
        path.push(id);
        for (const dep of manifests.get(id)!.dependencies ?? []) if (manifests.has(dep)) visit(dep);
        path.pop();
        done.add(id);
        order.push(id);
      };
      for (const id of manifests.keys()) visit(id);
      return { order, errors };
    },

    setDisabled(ids: string[]): void {
      setState("disabled", [...ids]);
    },
    markFailed(id: string, error: unknown): void {
      setState("failed", id, { error: errorText(error), timestamp: Date.now() });
    },

    async activate(id: string): Promise<void> {
      if (state.activated.includes(id)) return;
      if (state.disabled.includes(id)) throw new Error(`Plugin "${id}" is disabled.`);
      if (id in state.failed) throw new Error(`Cannot activate plugin "${id}" because it previously failed to load.`);
      if (underWay.has(id)) {
        const chain = [...underWay, id].join(" → ");
        throw new Error(`Circular dependency detected: "${id}" is already being activated. Chain: ${chain}`);
      }
      const m = manifests.get(id);
      if (!m) throw new Error(`Plugin "${id}" not registered`);
      underWay.add(id);
      try {
        for (const dep of m.dependencies ?? []) await api.activate(dep);
        const list: Disposer[] = [];
        const track = (d: Disposer) => void list.push(d);
        try {
          contribute(m, track);
          const ctx = await targets.buildContext(id, track);
          const result = await m.activate?.(ctx);
          if (typeof result === "function") list.push(result);
        } catch (err) {
          console.error(`[PluginRegistry] Plugin "${id}" activate() threw:`, err);
          runDisposers(list);
          throw err;
        }
        disposers.set(id, list);
        setState("activated", produce((a) => void a.push(id)));
      } finally {
        underWay.delete(id);
      }
    },

    async resetAll(): Promise<void> {
      for (const m of manifests.values()) {
        if (!m.reset) continue;
        try {
          await m.reset();
        } catch (err) {
          console.error(`[PluginRegistry] Plugin "${m.id}" reset() threw:`, err);
        }
      }
    },

    /** Required plug-ins first, then the switchable ones; each after what it depends on. */
    displayOrder(): string[] {
      const { order } = api.dependencyOrder();
      const closure = new Map<string, Set<string>>();
      const depsOf = (id: string): Set<string> => {
        let set = closure.get(id);
        if (set) return set;
        set = new Set();
        closure.set(id, set);
        for (const dep of manifests.get(id)?.dependencies ?? []) {
          if (!manifests.has(dep)) continue;
          set.add(dep);
          for (const d of depsOf(dep)) set.add(d);
        }
        return set;
      };
      const arrange = (group: string[]) => {
        const out: string[] = [];
        const rest = [...group];
        while (rest.length) {
          const at = rest.findIndex((id) => [...depsOf(id)].every((d) => !rest.includes(d) || d === id));
          out.push(...rest.splice(at < 0 ? 0 : at, 1));
        }
        return out;
      };
      const canDisable = (id: string) => manifests.get(id)?.canDisable ?? false;
      return [...arrange(order.filter((id) => !canDisable(id))), ...arrange(order.filter(canDisable))];
    },
  };
  return api;
}

export type PluginRegistry = ReturnType<typeof createPluginRegistry>;

export type PluginStatus = "failed" | "disabled_next_launch" | "active" | "inactive" | "required";

/** How the plug-in list shows a plug-in; the first match wins. */
export function pluginStatus(state: RegistryState, id: string, disabledSetting: readonly string[]): PluginStatus {
  if (id in state.failed) return "failed";
  const canDisable = state.plugins[id]?.canDisable ?? false;
  if (!canDisable) return "required";
  if (disabledSetting.includes(id)) return "disabled_next_launch";
  return state.activated.includes(id) ? "active" : "inactive";
}

/** The start-up loop: data root, registration, order, disabled list, activation. */
export async function startPlugins(
  registry: PluginRegistry,
  opts: {
    manifests: readonly PluginManifest[];
    disabledPlugins: readonly string[];
    initAppPaths: () => Promise<void>;
    buildMarkdownBridge: () => void;
  },
): Promise<void> {
  await opts.initAppPaths();
  for (const m of opts.manifests) {
    try {
      registry.register(m);
    } catch (err) {
      console.error(`[Bootstrap] Failed to register "${m.id}":`, err);
    }
  }
  const { order, errors } = registry.dependencyOrder();
  for (const e of errors) console.error(`[Bootstrap] Dependency error: ${e}`);
  registry.setDisabled(opts.disabledPlugins.filter((id) => registry.state.plugins[id]?.canDisable === true));
  for (const id of order) {
    if (registry.state.disabled.includes(id) || !registry.manifest(id)) continue;
    try {
      await registry.activate(id);
    } catch (err) {
      console.error(`[Bootstrap] Failed to activate "${id}":`, err);
      if (!(id in registry.state.failed)) registry.markFailed(id, err);
    }
  }
  console.debug(`[Bootstrap] Done. Activated: ${registry.state.activated.length}/${order.length} plugins`);
  opts.buildMarkdownBridge();
}

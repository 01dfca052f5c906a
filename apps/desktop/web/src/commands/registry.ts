// The command registry: commands contributed by plug-ins, run by id, and bound to keys through one
// capture-phase key-down handler on the window.

import { createSignal } from "solid-js";
import { createKeybindingsHandler } from "tinykeys";

export interface CommandContribution {
  id: string;
  label: string;
  category?: string;
  icon?: string;
  defaultKeys?: string[];
  /** The keys also act while focus is in a text field. */
  global?: boolean;
  when?: () => boolean;
  canExecute?: () => boolean;
  execute?: () => void;
  /** Tried before `execute` when an editor instance exists; answers whether it handled the command. */
  editorExecute?: (editor: unknown) => boolean;
}

export interface CommandEntry {
  pluginId: string;
  contribution: CommandContribution;
  userKeys?: string[];
}

function isEditable(target: EventTarget | null): { text: boolean; content: boolean } {
  if (!(target instanceof Element)) return { text: false, content: false };
  const tag = target.tagName;
  const content =
    (target as HTMLElement).isContentEditable === true ||
    target.closest('[contenteditable]:not([contenteditable="false"])') !== null;
  return { text: tag === "INPUT" || tag === "TEXTAREA" || content, content };
}

export function createCommandRegistry(overrides: () => Record<string, string> = () => ({})) {
  const entries = new Map<string, CommandEntry>();
  const [version, setVersion] = createSignal(0);
  let editorProvider: () => unknown = () => null;
  let unbind: (() => void) | null = null;

  const changed = () => setVersion((v) => v + 1);
  const available = (c: CommandContribution) => (c.when?.() ?? true) && (c.canExecute?.() ?? true);

  function effectiveKeys(id: string): string[] {
    const e = entries.get(id);
    if (!e) return [];
    return e.userKeys ?? e.contribution.defaultKeys ?? [];
  }

  // Tries the contributions bound to one key string; answers whether one handled the press.
  function dispatch(list: CommandContribution[], event: KeyboardEvent): boolean {
    const where = isEditable(event.target);
    for (const c of list) {
      if (where.text && !c.global && !(where.content && c.editorExecute)) continue;
      if (!available(c)) continue;
      const editor = editorProvider();
      if (c.editorExecute && editor && c.editorExecute(editor)) return true;
      if (c.execute) {
        c.execute();
        return true;
      }
    }
    return false;
  }

  function bind() {
    unbindAll();
    if (typeof window === "undefined") return;
    const byKey = new Map<string, CommandContribution[]>();
    for (const e of entries.values()) {
      for (const key of effectiveKeys(e.contribution.id)) {
        const list = byKey.get(key) ?? [];
        list.push(e.contribution);
        byKey.set(key, list);
      }
    }
    // One matcher per key string keeps each string's chord sequence independent.
    let handled = false;
    const matchers = [...byKey].map(([key, list]) =>
      createKeybindingsHandler(
        {
          [key]: (event) => {
            if (dispatch(list, event)) handled = true;
          },
        },
        { ignore: (event) => event.isComposing },
      ),
    );
    const listener = (event: KeyboardEvent) => {
      handled = false;
      for (const match of matchers) {
        match(event);
        if (handled) {
          event.preventDefault();
          event.stopPropagation();
          return;
        }
      }
    };
    window.addEventListener("keydown", listener, true);
    unbind = () => window.removeEventListener("keydown", listener, true);
  }

  function unbindAll() {
    unbind?.();
    unbind = null;
  }

  return {
    register(pluginId: string, contribution: CommandContribution): () => void {
      const override = overrides()[contribution.id];
      const entry: CommandEntry = { pluginId, contribution, userKeys: override ? [override] : undefined };
      entries.set(contribution.id, entry);
      bind();
      changed();
      return () => {
        if (entries.get(contribution.id) !== entry) return;
        entries.delete(contribution.id);
        bind();
        changed();
      };
    },
    setUserKeys(id: string, keys: string[]): void {
      const e = entries.get(id);
      if (!e) return;
      e.userKeys = keys.length > 0 ? [...keys] : undefined;
      bind();
      changed();
    },
    execute(id: string): boolean {
      const e = entries.get(id);
      if (!e) return false;
      const c = e.contribution;
      if (!available(c)) return false;
      const editor = editorProvider();
      if (c.editorExecute && editor && c.editorExecute(editor)) return true;
      if (!c.execute) return false;
      c.execute();
      return true;
    },
    /** All entries in registration order (reactive). */
    list(): CommandEntry[] {
      version();
      return [...entries.values()];
    },
    effectiveKeys(id: string): string[] {
      version();
      return effectiveKeys(id);
    },
    /** Rebuilds the window handler from the registry as it is. */
    rebind: bind,
    unbindAll,
    setEditorProvider(provider: () => unknown): void {
      editorProvider = provider;
    },
  };
}

export type CommandRegistry = ReturnType<typeof createCommandRegistry>;

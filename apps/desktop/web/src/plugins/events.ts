// The in-page event bus; its events never reach the native side.

export type EventHandler = (payload: unknown) => void;

export function createEventBus() {
  const handlers = new Map<string, Set<EventHandler>>();
  return {
    emit(name: string, payload?: unknown): void {
      const set = handlers.get(name);
      if (!set) return;
      for (const handler of [...set]) {
        try {
          handler(payload);
        } catch (err) {
          console.error(`[EventBus] Handler error for "${name}":`, err);
        }
      }
    },
    on(name: string, handler: EventHandler): () => void {
      let set = handlers.get(name);
      if (!set) handlers.set(name, (set = new Set()));
      set.add(handler);
      return () => {
        const current = handlers.get(name);
        if (!current) return;
        current.delete(handler);
        if (current.size === 0) handlers.delete(name);
      };
    },
  };
}

export const eventBus = createEventBus();

// The debounced rescan after file changes: a burst gives one run after the last change, runs
// never overlap, and a request during a run gives one more run after it.

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

export function createDebouncedRunner(run: () => Promise<unknown>, delayMs: number, timers: Timers = realTimers) {
  let timer: unknown = null;
  let running = false;
  let again = false;
  let stopped = false;

  async function fire(): Promise<void> {
    timer = null;
    if (stopped) return;
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      await run();
    } catch {
      /* a failed refresh keeps the last values */
    } finally {
      running = false;
    }
    if (again && !stopped) {
      again = false;
      void fire();
    }
  }

  return {
    request(): void {
      if (stopped) return;
      if (timer !== null) timers.clearTimeout(timer);
      timer = timers.setTimeout(() => void fire(), delayMs);
    },
    cancel(): void {
      stopped = true;
      again = false;
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
    },
  };
}

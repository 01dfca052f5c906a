// Coalesces refresh requests: a burst ends in one run 120 ms after its last request, runs never
// overlap, and a request during a run is served by one more run right after it.

export const REFRESH_DELAY_MS = 120;

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export function createRefreshScheduler(run: () => Promise<void>, timers: Timers = realTimers) {
  let wanted = false;
  let running = false;
  let timer: unknown = null;

  function arm() {
    if (timer !== null) timers.clearTimeout(timer);
    timer = timers.setTimeout(fire, REFRESH_DELAY_MS);
  }

  async function fire() {
    timer = null;
    if (running) return;
    running = true;
    try {
      while (wanted) {
        wanted = false;
        try {
          await run();
        } catch (err) {
          console.error("Failed to refresh vault after watcher event", err);
        }
      }
    } finally {
      running = false;
    }
    if (wanted && timer === null) arm();
  }

  return {
    schedule() {
      wanted = true;
      arm();
    },
    cancel() {
      wanted = false;
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
    },
    get pending() {
      return wanted || timer !== null || running;
    },
  };
}

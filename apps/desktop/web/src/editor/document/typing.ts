// The typing indicator: counts edits in a burst; 1500 ms after the last edit the burst ends.

import { createSignal } from "solid-js";
import { browserTimers } from "./session";

const BURST_END_MS = 1500;

export function createTypingIndicator(timers = browserTimers) {
  const [typing, setTyping] = createSignal(false);
  const [count, setCount] = createSignal(0);
  const [lastBurst, setLastBurst] = createSignal(0);
  const [tabId, setTabId] = createSignal<string | null>(null);
  let timer: ReturnType<typeof setTimeout> | null = null;

  return {
    typing,
    count,
    lastBurst,
    /** The tab of the last counted edit. */
    tabId,
    edit(tab: string | null = null) {
      setTabId(tab);
      setTyping(true);
      setCount((n) => n + 1);
      if (timer !== null) timers.clearTimeout(timer);
      timer = timers.setTimeout(() => {
        timer = null;
        setTyping(false);
        setLastBurst(count());
        setCount(0);
      }, BURST_END_MS);
    },
    reset() {
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
      setTyping(false);
      setCount(0);
      setLastBurst(0);
      setTabId(null);
    },
  };
}

export const typingIndicator = createTypingIndicator();

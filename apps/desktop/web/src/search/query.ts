// Query state shared by quick search and advanced search: the typing debounce, the request
// counter that lets only the newest answer write, and the selection of the quick search.

import { createStore } from "solid-js/store";
import { groupByNote } from "./snippet";
import type { SearchService, SimpleSearchHit, SimpleSearchResult } from "./types";

export const TYPING_DELAY_MS = 250;
const MAX_RESULTS = 20;

export interface QueryState {
  query: string;
  results: SimpleSearchResult | null;
  loading: boolean;
  error: string | null;
  selected: number;
}

export interface QueryOptions {
  service: () => SearchService | null;
  /** The request to send; defaults to a simple query. */
  send?: (service: SearchService, text: string) => Promise<SimpleSearchResult>;
  /** Quick search keeps a selection; the advanced tab does not. */
  withSelection?: boolean;
  /** Texts in the current language, looked up when the error is set. */
  texts: { unavailable: () => string; failed: () => string };
}

export function createSearchQuery(options: QueryOptions) {
  const [state, setState] = createStore<QueryState>({
    query: "",
    results: null,
    loading: false,
    error: null,
    selected: -1,
  });
  let timer: ReturnType<typeof setTimeout> | undefined;
  let counter = 0;
  const select = options.withSelection ?? false;
  const send = options.send ?? ((s, text) => s.querySimple(text, { maxResults: MAX_RESULTS }));

  const cancelTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };

  const clearResults = () => setState({ results: null, error: null, loading: false, ...(select ? { selected: -1 } : {}) });

  async function run(text: string): Promise<void> {
    const trimmed = text.trim();
    const request = ++counter;
    if (!trimmed) {
      clearResults();
      return;
    }
    const service = options.service();
    if (!service) {
      setState({ results: null, error: options.texts.unavailable(), loading: false, ...(select ? { selected: -1 } : {}) });
      return;
    }
    setState({ loading: true, error: null });
    try {
      const answer = await send(service, trimmed);
      if (request !== counter) return;
      const items = groupByNote(uniqueHits(answer.items));
      const results = { ...answer, total: Math.max(0, answer.total - (answer.items.length - items.length)), items };
      setState({ results, loading: false, ...(select ? { selected: results.items.length > 0 ? 0 : -1 } : {}) });
    } catch (err) {
      if (request !== counter) return;
      const message = err instanceof Error ? err.message : options.texts.failed();
      setState({ results: null, error: message, loading: false, ...(select ? { selected: -1 } : {}) });
    }
  }

  return {
    state,
    /** Called on every input event with the input's text. */
    type(text: string): void {
      setState("query", text);
      cancelTimer();
      if (!text.trim()) {
        counter++;
        clearResults();
        return;
      }
      timer = setTimeout(() => {
        timer = undefined;
        void run(text);
      }, TYPING_DELAY_MS);
    },
    run,
    /** Runs the current text again at once (the index changed); nothing without text. */
    refresh(): void {
      cancelTimer();
      if (state.query.trim()) void run(state.query);
    },
    /** Clears everything and drops any answer still on its way. */
    reset(): void {
      cancelTimer();
      counter++;
      setState({ query: "", results: null, error: null, loading: false, selected: -1 });
    },
    /** Moves the selection by step, clamped to the hits; from none it goes to the first. */
    move(step: number): void {
      const n = state.results?.items.length ?? 0;
      if (n === 0) return;
      setState("selected", nextSelection(state.selected, step, n));
    },
    setSelected(index: number): void {
      setState("selected", index);
    },
    dispose: cancelTimer,
  };
}

export function nextSelection(current: number, step: number, count: number): number {
  if (count === 0) return current;
  if (current < 0) return 0;
  return Math.min(count - 1, Math.max(0, current + step));
}

export type SearchQuery = ReturnType<typeof createSearchQuery>;

/** The keys the quick-search input handles; each suppresses its default action. */
export function quickSearchKey(
  key: string,
  q: Pick<SearchQuery, "move" | "state">,
  actions: { close: () => void; open: (index: number) => void },
): boolean {
  switch (key) {
    case "Escape":
      actions.close();
      return true;
    case "ArrowDown":
      q.move(1);
      return true;
    case "ArrowUp":
      q.move(-1);
      return true;
    case "Enter": {
      const items = q.state.results?.items ?? [];
      const i = q.state.selected;
      if (i >= 0 && i < items.length) {
        actions.open(i);
        actions.close();
      }
      return true;
    }
    default:
      return false;
  }
}

/**
 * Hits as listed: a note's title hit and the heading hit of its first heading name the same
 * place (same note, kind and text, the heading's path being that one heading), so one entry
 * is shown, in the first one's place, opening at the heading.
 */
export function uniqueHits(items: SimpleSearchHit[]): SimpleSearchHit[] {
  const out: SimpleSearchHit[] = [];
  const at = new Map<string, number>();
  for (const hit of items) {
    const topLevel = hit.sectionPath.length === 0 || (hit.sectionPath.length === 1 && hit.sectionPath[0] === hit.snippet);
    if (!topLevel) {
      out.push(hit);
      continue;
    }
    const key = JSON.stringify([hit.docId, hit.kind, hit.snippet]);
    const seen = at.get(key);
    if (seen === undefined) {
      at.set(key, out.length);
      out.push(hit);
    } else if (!out[seen].sectionPath.length && hit.sectionPath.length) {
      out[seen] = { ...out[seen], sectionPath: hit.sectionPath, sectionOrdinal: hit.sectionOrdinal };
    }
  }
  return out;
}

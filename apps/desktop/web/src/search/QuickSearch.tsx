// The quick-search dialog over the window.

import { createEffect, on, onCleanup, onMount } from "solid-js";
import { t } from "../i18n";
import { HitList, ResultArea } from "./HitList";
import { openHit } from "./open-hit";
import { createSearchQuery, quickSearchKey } from "./query";
import { setOmnibarOpen } from "./search-plugin";
import { indexStatus, searchService } from "./service";
import { pollIndexStatus } from "./indexer-plugin";

const INDEX_POLL_MS = 500;
import "./search.css";

export default function QuickSearch() {
  const q = createSearchQuery({
    service: searchService,
    withSelection: true,
    texts: { unavailable: () => t("search.error.unavailable"), failed: () => t("search.error.failed") },
  });
  onCleanup(q.dispose);
  let input!: HTMLInputElement;
  onMount(() => input.focus());

  // While the index is built the answers are partial: follow its status closely, and ask
  // again once it has finished.
  const status = indexStatus.status;
  void pollIndexStatus();
  const poller = setInterval(() => {
    if (status.state === "indexing") void pollIndexStatus();
  }, INDEX_POLL_MS);
  onCleanup(() => clearInterval(poller));
  createEffect(
    on(
      [() => status.state, () => status.lastIndexedAt],
      ([state, at], previous) => {
        if (!previous) return;
        const [wasState, wasAt] = previous;
        if ((wasState === "indexing" && state !== "indexing") || (state !== "indexing" && at !== wasAt)) q.refresh();
      },
    ),
  );
  const indexing = () =>
    status.state === "indexing" ? t("search.indexing", { indexed: status.indexedDocs, total: status.totalDocs }) : null;

  const close = () => setOmnibarOpen(false);
  const open = (index: number) => {
    const hit = q.state.results?.items[index];
    if (hit) openHit(hit);
  };

  return (
    <div
      class="search-layer"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      <div class="search-dialog" role="dialog" aria-label="Quick Search">
        <input
          ref={input}
          class="search-input"
          type="text"
          placeholder={t("search.placeholder")}
          value={q.state.query}
          onInput={(e) => q.type(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (quickSearchKey(e.key, q, { close, open })) e.preventDefault();
          }}
        />
        <div class="search-results">
          <ResultArea
            state={q.state}
            texts={{ loading: t("search.loading"), beforeQuery: t("search.empty.before_query"), noMatch: t("search.empty.no_match") }}
            indexing={indexing()}
          >
            {(items) => (
              <HitList
                items={items}
                query={q.state.results?.query ?? q.state.query}
                compact
                selected={q.state.selected}
                onHover={q.setSelected}
                onOpen={(hit) => {
                  close();
                  openHit(hit);
                }}
              />
            )}
          </ResultArea>
        </div>
      </div>
    </div>
  );
}

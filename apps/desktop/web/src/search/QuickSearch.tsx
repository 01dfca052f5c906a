// The quick-search dialog over the window.

import { onCleanup, onMount } from "solid-js";
import { t } from "../i18n";
import { HitList, ResultArea } from "./HitList";
import { openHit } from "./open-hit";
import { createSearchQuery, quickSearchKey } from "./query";
import { setOmnibarOpen } from "./search-plugin";
import { searchService } from "./service";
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
          >
            {(items) => (
              <HitList
                items={items}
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

// The advanced-search centre tab.

import { For, Show, createEffect, on, onCleanup, onMount } from "solid-js";
import { t } from "../i18n";
import { eventBus } from "../plugins/events";
import { HitList, ResultArea } from "./HitList";
import { openHit } from "./open-hit";
import { createSearchQuery } from "./query";
import { advancedOpened, caseSensitive, searchMode, setCaseSensitive, setSearchMode, type SearchMode } from "./search-plugin";
import { indexStatus, searchService } from "./service";
import "./search.css";

export default function AdvancedSearch() {
  const q = createSearchQuery({
    service: searchService,
    send: (service, text) =>
      searchMode() === "regex"
        ? service.queryAdvanced({ query: text, caseSensitive: caseSensitive(), maxResults: 20 })
        : service.querySimple(text, { maxResults: 20 }),
    texts: { unavailable: () => t("search.error.unavailable"), failed: () => t("search.error.failed") },
  });
  onCleanup(q.dispose);
  onCleanup(eventBus.on("vault:opened", q.reset));
  onCleanup(eventBus.on("vault:closed", q.reset));

  createEffect(on(searchMode, () => q.type(q.state.query), { defer: true }));
  createEffect(
    on(
      caseSensitive,
      () => {
        if (searchMode() === "regex") q.type(q.state.query);
      },
      { defer: true },
    ),
  );

  let input!: HTMLInputElement;
  onMount(() => input.focus());
  createEffect(on(advancedOpened, () => input.focus(), { defer: true }));
  const modes: { mode: SearchMode; label: () => string }[] = [
    { mode: "simple", label: () => t("search.mode.simple") },
    { mode: "regex", label: () => t("search.mode.regex") },
  ];

  const status = indexStatus.status;
  // An index pass that finished may change the answer: ask again.
  createEffect(on(() => status.lastIndexedAt, () => q.refresh(), { defer: true }));
  return (
    <div class="search-tab">
      <div class="search-bar">
        <input
          ref={input}
          class="search-input"
          type="text"
          placeholder={t("search.placeholder")}
          value={q.state.query}
          onInput={(e) => q.type(e.currentTarget.value)}
        />
        <div class="search-options" role="radiogroup" aria-label={t("search.mode.label")}>
          <For each={modes}>
            {(m) => (
              <button
                type="button"
                role="radio"
                class="search-option"
                data-search-mode={m.mode}
                aria-checked={searchMode() === m.mode}
                classList={{ "is-on": searchMode() === m.mode }}
                onClick={() => setSearchMode(m.mode)}
              >
                {m.label()}
              </button>
            )}
          </For>
        </div>
        <button
          type="button"
          class="search-option"
          data-search-case
          aria-pressed={caseSensitive()}
          disabled={searchMode() !== "regex"}
          classList={{ "is-on": caseSensitive() }}
          title={t("search.case_sensitive")}
          aria-label={t("search.case_sensitive")}
          onClick={() => setCaseSensitive(!caseSensitive())}
        >
          Aa
        </button>
      </div>
      <div class="search-status">
        <span>{`${t("search.status.prefix")}: ${status.state} (${status.indexedDocs}/${status.totalDocs})`}</span>
        <Show when={q.state.results}>{(r) => <span>{t("search.results.count", { count: r().total })}</span>}</Show>
      </div>
      <Show when={status.error}>
        <div class="search-error">{status.error}</div>
      </Show>
      <div class="search-tab-results">
        <ResultArea
          state={q.state}
          texts={{ loading: t("search.loading"), beforeQuery: t("search.empty.before_query"), noMatch: t("search.empty.no_match") }}
        >
          {(items) => (
            <HitList items={items} query={q.state.results?.query ?? q.state.query} regex={searchMode() === "regex"} compact={false} onOpen={openHit} />
          )}
        </ResultArea>
      </div>
    </div>
  );
}

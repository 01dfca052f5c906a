// The advanced-search centre tab.

import { Show, createEffect, on, onCleanup } from "solid-js";
import { t } from "../i18n";
import { eventBus } from "../plugins/events";
import { HitList, ResultArea } from "./HitList";
import { openHit } from "./open-hit";
import { createSearchQuery } from "./query";
import { caseSensitive, searchMode } from "./search-plugin";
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

  const status = indexStatus.status;
  // An index pass that finished may change the answer: ask again.
  createEffect(on(() => status.lastIndexedAt, () => q.refresh(), { defer: true }));
  return (
    <div class="search-tab">
      <input
        class="search-input"
        type="text"
        placeholder={t("search.placeholder")}
        value={q.state.query}
        onInput={(e) => q.type(e.currentTarget.value)}
      />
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
          {(items) => <HitList items={items} compact={false} onOpen={openHit} />}
        </ResultArea>
      </div>
    </div>
  );
}

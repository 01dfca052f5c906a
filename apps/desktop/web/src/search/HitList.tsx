// The list of search hits shared by quick search (compact, with selection) and the tab (full).

import { For, Show, createEffect } from "solid-js";
import { lastSegment } from "../graph/model";
import { caseSensitive } from "./search-plugin";
import { markTerms, readableSnippet, repeatsHeading } from "./snippet";
import type { SimpleSearchHit } from "./types";

export function hitTitle(hit: SimpleSearchHit): string {
  return hit.title || lastSegment(hit.docId);
}

/** The snippet as text, with the query's terms marked. */
function Snippet(props: { text: string; query: string; regex: boolean }) {
  return (
    <For each={markTerms(props.text, props.query, props.regex ? "regex" : "simple", caseSensitive())}>
      {(part) => (part.mark ? <mark class="search-mark">{part.text}</mark> : part.text)}
    </For>
  );
}

export function HitList(props: {
  items: SimpleSearchHit[];
  /** The query the hits answer; its terms are marked in the snippets. */
  query?: string;
  /** The query is a regular expression (advanced search in that mode). */
  regex?: boolean;
  compact: boolean;
  selected?: number;
  onHover?: (index: number) => void;
  onOpen: (hit: SimpleSearchHit) => void;
}) {
  const buttons: HTMLButtonElement[] = [];
  createEffect(() => {
    const i = props.selected ?? -1;
    if (i >= 0) buttons[i]?.scrollIntoView?.({ block: "nearest" });
  });
  return (
    <div class={`search-hits ${props.compact ? "compact" : "full"}`} role="listbox">
      <For each={props.items}>
        {(hit, i) => {
          // A further hit in the note of the hit above shows only its section and snippet.
          const more = () => i() > 0 && props.items[i() - 1]?.docId === hit.docId;
          return (
            <button
              ref={(el) => (buttons[i()] = el)}
              type="button"
              role="option"
              class="search-hit"
              classList={{ selected: props.selected === i(), more: more() }}
              aria-selected={props.selected === i()}
              data-doc-id={hit.docId}
              onMouseMove={() => props.onHover?.(i())}
              onClick={() => props.onOpen(hit)}
            >
              <Show when={!more()}>
                <div class="search-hit-head">
                  <span class="search-hit-title">{hitTitle(hit)}</span>
                  <span class="search-hit-kind">{hit.kind}</span>
                </div>
                <div class="search-hit-path">{hit.docId}</div>
              </Show>
              <Show when={hit.sectionPath.length > 0}>
                <div class="search-hit-section">
                  <Snippet text={hit.sectionPath.join(" / ")} query={props.query ?? ""} regex={!!props.regex} />
                </div>
              </Show>
              <Show when={!repeatsHeading(hit)}>
                <div class="search-hit-snippet">
                  <Snippet text={readableSnippet(hit.snippet)} query={props.query ?? ""} regex={!!props.regex} />
                </div>
              </Show>
            </button>
          );
        }}
      </For>
    </div>
  );
}

/**
 * The result area: loading, error, before any query, no match, or the hits. While the index
 * is being built its note comes first, and no answer is called final.
 */
export function ResultArea(props: {
  state: { query: string; loading: boolean; error: string | null; results: { items: SimpleSearchHit[] } | null };
  texts: { loading: string; beforeQuery: string; noMatch: string };
  indexing?: string | null;
  children: (items: SimpleSearchHit[]) => unknown;
}) {
  const empty = () => !!props.state.results && props.state.results.items.length === 0;
  return (
    <>
      <Show when={props.indexing && props.state.query.trim()}>
        <div class="search-note search-indexing" data-search-indexing>
          {props.indexing}
        </div>
      </Show>
      {props.state.loading ? (
        <div class="search-note">{props.texts.loading}</div>
      ) : props.state.error ? (
        <div class="search-note search-error">{props.state.error}</div>
      ) : !props.state.results ? (
        <div class="search-note">{props.texts.beforeQuery}</div>
      ) : empty() ? (
        props.indexing ? null : <div class="search-note">{props.texts.noMatch}</div>
      ) : (
        (props.children(props.state.results.items) as never)
      )}
    </>
  );
}

// The backlinks strip the editor shows under a note: the notes that link to it.

import { For, Show, createMemo } from "solid-js";
import { graphBacklinks, graphHost } from "./graph-plugin";
import { lastSegment, stripMarkdownExt } from "./model";
import "./graph.css";

export function BacklinksStrip(props: { filePath: string | null; maxWidth?: string }) {
  const list = createMemo(() => graphBacklinks(props.filePath));
  return (
    <Show when={list().length > 0}>
      <div class="graph-backlinks" style={{ "max-width": props.maxWidth ?? "100%" }}>
        <span class="graph-backlinks-count">
          <svg width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" aria-hidden="true">
            <path d="M10 13a5 5 0 0 0 7.5.5l3-3a5 5 0 0 0-7-7l-1.7 1.7M14 11a5 5 0 0 0-7.5-.5l-3 3a5 5 0 0 0 7 7l1.7-1.7" />
          </svg>
          {list().length}
        </span>
        <For each={list()}>
          {(b) => (
            <button type="button" onClick={() => graphHost.open(stripMarkdownExt(lastSegment(b.path)), b.path, "editor")}>
              {b.title}
            </button>
          )}
        </For>
      </div>
    </Show>
  );
}

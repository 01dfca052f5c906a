// The right-panel view: overview, warnings, inbox, recent memory and wiki, context search and
// the state of the knowledge directories. Loads when shown and on demand; never writes.

import { For, Show, Suspense, createEffect, createSignal, lazy, on, onCleanup, onMount, type JSX } from "solid-js";
import { applyStore } from "../apply-state";
import { tabStore } from "../../editor/state";
import { lastSegment, normalisePath } from "../../editor/tabs/paths";
import type { GraphNodeDto } from "../../search/types";
import { listen } from "../../platform/bridge";
import { serviceRegistry } from "../../plugins/services";
import { activeDocumentPath } from "../active";
import type { KnowledgeClient } from "../client";
import type { KnowledgeContextResult, KnowledgeStatusResult } from "../types";
import { bridgeVault, loadPanel, searchContext, type PanelData } from "./load";
import { INIT_COMMAND_LABEL } from "../labels";
import { badge, displayName } from "./model";
import "../knowledge.css";

const STATUS_ROWS: [keyof KnowledgeStatusResult, string][] = [
  ["initialized", "Initialized"],
  ["root_exists", "Root"],
  ["memory_dir_exists", "Memory"],
  ["proposals_dir_exists", "Proposals"],
  ["decisions_dir_exists", "Decisions"],
  ["wiki_dir_exists", "Wiki"],
  ["cache_dir_exists", "Cache"],
];

/** How long after the last change below "Knowledge" the panel loads again. */
const KNOWLEDGE_CHANGE_DELAY_MS = 200;
const GraphCanvas2D = lazy(() => import("../../graph/GraphCanvas2D"));

const KNOWLEDGE_PREFIXES = ["knowledge/memory/", "knowledge/wiki/", "knowledge/decisions/"];
const isKnowledgeNode = (node: GraphNodeDto) => KNOWLEDGE_PREFIXES.some((p) => normalisePath(node.filePath).startsWith(p));

const JOURNALS_SHOWN = 5;
const RECENT_SHOWN = 6;

function Badge(props: { value: string | null | undefined }) {
  const b = () => badge(props.value);
  return (
    <span class="knowledge-badge" data-tone={b().tone}>
      {b().text}
    </span>
  );
}

function open(title: string, path: string) {
  tabStore.open(title, path, "editor");
}

function Section(props: { title: string; count?: number; actions?: JSX.Element; children: JSX.Element }) {
  return (
    <section class="knowledge-section">
      <header class="knowledge-section-header">
        <span>{props.title}</span>
        <Show when={props.count !== undefined}>
          <span class="knowledge-count">{props.count}</span>
        </Show>
        <Show when={props.actions}>
          <div class="knowledge-toolbar">{props.actions}</div>
        </Show>
      </header>
      {props.children}
    </section>
  );
}

function Row(props: { title: string; path: string; openTitle: string; children?: JSX.Element }) {
  return (
    <div class="knowledge-row">
      <button type="button" class="knowledge-row-main" onClick={() => open(props.title, props.path)}>
        <span class="knowledge-row-title">{props.title}</span>
        <span class="knowledge-row-meta">{props.children}</span>
        <span class="knowledge-row-path">{props.path}</span>
      </button>
      <button type="button" class="knowledge-row-open" title={props.openTitle} aria-label={props.openTitle} onClick={() => open(props.title, props.path)}>
        ↗
      </button>
    </div>
  );
}

export default function KnowledgePanel() {
  const client = () => serviceRegistry.get<KnowledgeClient>("knowledge.knowledge");
  const [data, setData] = createSignal<PanelData | null>(null);
  const [context, setContext] = createSignal<KnowledgeContextResult | null>(null);
  const [refreshError, setRefreshError] = createSignal<string | null>(null);
  const [contextError, setContextError] = createSignal<string | null>(null);
  const error = () => refreshError() ?? contextError();
  const [running, setRunning] = createSignal<string | null>(null);
  const [query, setQuery] = createSignal("");
  const placeholder = () => displayName(activeDocumentPath()) || "Knowledge query";

  async function refresh() {
    setRunning("knowledge_status");
    setRefreshError(null);
    try {
      setData(await loadPanel(bridgeVault(), client()));
    } catch (err) {
      setRefreshError(err instanceof Error ? err.message : String(err));
    } finally {
      setRunning(null);
    }
  }

  async function search() {
    const c = client();
    const active = activeDocumentPath();
    if (!c) return;
    setContextError(null);
    if (!query().trim() && !displayName(active)) {
      setContext(null);
      return;
    }
    setRunning("knowledge_context");
    try {
      const outcome = await searchContext(c, query(), active);
      if (outcome.kind === "result") setContext(outcome.value);
      else if (outcome.kind === "none") setContext(null);
      else setContextError(outcome.message);
    } finally {
      setRunning(null);
    }
  }

  // Creates the missing knowledge directories, then loads the panel again.
  async function initialise() {
    const c = client();
    if (!c) return;
    setRunning("knowledge_init");
    let failure: string | null = null;
    try {
      const r = await c.init();
      if (!r.ok) failure = `${r.error.code}: ${r.error.message}`;
    } finally {
      setRunning(null);
    }
    await refresh();
    if (failure) setRefreshError(failure);
  }

  onMount(() => {
    void refresh().then(search);
  });
  // A change below "Knowledge" (a proposal's new decision document, an answer saved elsewhere)
  // loads the panel again shortly after the last of a burst; one that lands during a load
  // loads it once more after that.
  let changeTimer: ReturnType<typeof setTimeout> | undefined;
  let loading: Promise<void> | null = null;
  let again = false;
  const reload = () => {
    if (loading) {
      again = true;
      return;
    }
    loading = refresh().finally(() => {
      loading = null;
      if (again) {
        again = false;
        reload();
      }
    });
  };
  let disposed = false;
  let stopListening: (() => void) | null = null;
  const underKnowledge = (p: unknown) => typeof p === "string" && normalisePath(p).toLowerCase().startsWith("knowledge/");
  void listen<{ path?: unknown; old_path?: unknown }>("vault:file-changed", (e) => {
    if (!underKnowledge(e?.path) && !underKnowledge(e?.old_path)) return;
    clearTimeout(changeTimer);
    changeTimer = setTimeout(reload, KNOWLEDGE_CHANGE_DELAY_MS);
  }).then((stop) => (disposed ? stop() : (stopListening = stop)));
  onCleanup(() => {
    disposed = true;
    clearTimeout(changeTimer);
    stopListening?.();
  });
  // An apply that finished changed the decision documents and the memory: load them again.
  createEffect(
    on(
      () => applyStore.get().status,
      (status, previous) => {
        if (previous === "applying" && status !== "applying") void refresh();
      },
      { defer: true },
    ),
  );

  const shownJournals = () => (data()?.journals ?? []).filter((j) => j.state !== undefined).slice(0, JOURNALS_SHOWN);
  const contextWarnings = () => context()?.warnings ?? [];
  const warningCount = () => (data()?.warnings.length ?? 0) + shownJournals().length + contextWarnings().length;
  const status = () => data()?.status ?? null;
  const layoutMissing = () => {
    const s = status();
    return !!s && STATUS_ROWS.some(([key]) => !s[key]);
  };

  return (
    <div class="knowledge-panel" data-testid="knowledge-panel">
      <section class="knowledge-section">
        <header class="knowledge-section-header">
          <span>Knowledge Graph</span>
          <span class="knowledge-badge" data-tone="muted">
            2D
          </span>
        </header>
        <div class="knowledge-graph">
          <Suspense>
            <GraphCanvas2D
              variant="compact"
              currentFilePath={activeDocumentPath()}
              nodeFilter={isKnowledgeNode}
              initialShowClusters
              hideFollowControl
              hideZoomLabel
              emptyTitle="No linked knowledge yet"
              emptyHint="Try connecting related memory, wiki, and decisions to grow this map."
              onNodeClick={(node) => open(lastSegment(node.filePath), node.filePath)}
            />
          </Suspense>
        </div>
      </section>
      <Section
        title="Overview"
        actions={
          <>
            <Show when={running()}>{(r) => <span class="knowledge-badge" data-tone="muted">{r()}</span>}</Show>
            <button type="button" class="tavo-button" title="Refresh knowledge panel" disabled={running() !== null} onClick={() => void refresh()}>
              Status
            </button>
          </>
        }
      >
        <div class="knowledge-tiles">
          <div class="knowledge-tile">
            <span>Inbox</span>
            <strong>{data()?.inbox.length ?? 0}</strong>
          </div>
          <div class="knowledge-tile">
            <span>Memory</span>
            <strong>{data()?.memory.length ?? 0}</strong>
          </div>
          <div class="knowledge-tile">
            <span>Wiki</span>
            <strong>{data()?.wiki.length ?? 0}</strong>
          </div>
          <div class="knowledge-tile" data-highlight={warningCount() > 0 ? "true" : "false"}>
            <span>Warnings</span>
            <strong>{warningCount()}</strong>
          </div>
        </div>
      </Section>
      <Show when={error()}>
        {(e) => (
          <div class="knowledge-error" role="alert">
            {e()}
          </div>
        )}
      </Show>
      <Show when={warningCount() > 0}>
        <Section title="Warnings" count={warningCount()}>
          <For each={shownJournals()}>
            {(j) => (
              <button
                type="button"
                class="knowledge-row-main"
                disabled={!j.decisionDocumentPath}
                onClick={() => j.decisionDocumentPath && open(displayName(j.decisionDocumentPath), j.decisionDocumentPath)}
              >
                <Badge value={j.state ?? "journal"} />
                <span class="knowledge-row-title">{j.docId ?? ""}</span>
                <span class="knowledge-row-path">{j.decisionDocumentPath ?? j.path}</span>
              </button>
            )}
          </For>
          <For each={[...(data()?.warnings ?? []), ...contextWarnings()]}>{(w) => <div class="knowledge-warning">{w}</div>}</For>
        </Section>
      </Show>
      <Section title="Inbox" count={data()?.inbox.length ?? 0}>
        <For each={data()?.inbox ?? []} fallback={<div class="knowledge-empty">No pending documents</div>}>
          {(d) => (
            <Row title={d.title} path={d.path} openTitle="Open decision document">
              <Badge value={d.status} />
              <Badge value={d.targetKind} />
              <span>{`${d.decisionCount} decisions`}</span>
              <Show when={d.missingRequiredCount > 0}>
                <span class="knowledge-missing">{`${d.missingRequiredCount} missing`}</span>
              </Show>
            </Row>
          )}
        </For>
      </Section>
      <Section title="Recent Memory" count={data()?.memory.length ?? 0}>
        <For each={(data()?.memory ?? []).slice(0, RECENT_SHOWN)} fallback={<div class="knowledge-empty">No committed memory</div>}>
          {(m) => (
            <Row title={m.title} path={m.path} openTitle="Open memory">
              <Badge value={m.status} />
              <Show when={m.kind}>
                <Badge value={m.kind} />
              </Show>
              <For each={m.tags.slice(0, 2)}>{(t) => <span class="knowledge-tag">{`#${t}`}</span>}</For>
            </Row>
          )}
        </For>
      </Section>
      <Section title="Recent Wiki" count={data()?.wiki.length ?? 0}>
        <For each={(data()?.wiki ?? []).slice(0, RECENT_SHOWN)} fallback={<div class="knowledge-empty">No committed wiki</div>}>
          {(w) => (
            <Row title={w.title} path={w.path} openTitle="Open wiki page">
              <Badge value={w.pageType} />
              <Badge value={w.status} />
              <For each={w.tags.slice(0, 2)}>{(t) => <span class="knowledge-tag">{`#${t}`}</span>}</For>
            </Row>
          )}
        </For>
      </Section>
      <Section title="Context">
        <div class="knowledge-toolbar">
          <input
            class="knowledge-query"
            type="text"
            placeholder={placeholder()}
            value={query()}
            onInput={(e) => setQuery(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && running() === null) void search();
            }}
          />
          <button type="button" class="tavo-button" title="Refresh related memory" disabled={running() !== null} onClick={() => void search()}>
            Search
          </button>
        </div>
        <For
          each={[
            ...(context()?.memory_hits ?? []).map((h) => ({ ...h, kind: "memory" })),
            ...(context()?.wiki_hits ?? []).map((h) => ({ ...h, kind: "wiki" })),
          ]}
          fallback={<div class="knowledge-empty">No context results</div>}
        >
          {(hit) => (
            <Row title={hit.title} path={hit.path} openTitle="Open context result">
              <Badge value={hit.kind} />
              <span class="knowledge-count">{hit.score}</span>
              <span class="knowledge-snippet">{hit.snippet}</span>
            </Row>
          )}
        </For>
      </Section>
      <Section
        title="Status"
        actions={
          <Show when={layoutMissing()}>
            <button type="button" class="tavo-button" data-knowledge-init disabled={running() !== null} onClick={() => void initialise()}>
              {INIT_COMMAND_LABEL}
            </button>
          </Show>
        }
      >
        <For each={STATUS_ROWS}>
          {([key, label]) => {
            const value = () => {
              const s = status();
              return s ? (s[key] ? "yes" : "no") : "n/a";
            };
            return (
              <div class="knowledge-status-row" data-status-key={key}>
                <span>{label}</span>
                <Badge value={value()} />
              </div>
            );
          }}
        </For>
      </Section>
    </div>
  );
}

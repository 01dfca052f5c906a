// The "Indexer" settings page: index status, the index configuration and the rebuild button.

import { Show, createEffect, createSignal, on, onCleanup } from "solid-js";
import { t, type TextKey } from "../i18n";
import { useSettingsRefresh } from "../shell/settings/SettingsView";
import { loadIndexerConfig, pollIndexStatus, setIndexerConfigKey } from "./indexer-plugin";
import { indexStatus, indexerConfig, rebuildPickedUp, replaceIndexerConfig, searchService } from "./service";
import type { StorageLocation } from "./types";
import "./search.css";

const tx = (key: string) => t(`settings.plugin.indexer.${key}` as TextKey);
const PAGE_POLL_MS = 500;

export default function IndexerSettings() {
  const status = indexStatus.status;
  const [refreshing, setRefreshing] = createSignal(false);
  const [pending, setPending] = createSignal<{ baseline: number | null; at: number } | null>(null);

  async function refresh(reloadConfig: boolean, allowOverlap: boolean): Promise<void> {
    if (refreshing() && !allowOverlap) return;
    if (!searchService()) return;
    setRefreshing(true);
    try {
      if (reloadConfig) replaceIndexerConfig(await loadIndexerConfig());
      await pollIndexStatus();
      const p = pending();
      if (p && rebuildPickedUp(status, p.baseline, p.at, Date.now())) setPending(null);
    } finally {
      setRefreshing(false);
    }
  }

  // On mount and on every refresh of the settings view: reload, then poll again from now.
  const refreshToken = useSettingsRefresh();
  let timer: ReturnType<typeof setInterval> | undefined;
  createEffect(
    on(refreshToken, () => {
      clearInterval(timer);
      void refresh(true, true);
      timer = setInterval(() => void refresh(false, false), PAGE_POLL_MS);
    }),
  );
  onCleanup(() => clearInterval(timer));

  const rebuild = () => {
    const service = searchService();
    if (!service || pending() || status.state === "indexing") return;
    setPending({ baseline: status.lastIndexedAt, at: Date.now() });
    void service.requestRebuild().catch((err) => console.error("[core-indexer] Rebuild failed:", err));
    void refresh(false, true);
  };

  const change = async <K extends "storageLocation" | "incrementalUpdates" | "reindexOnVaultOpen">(
    key: K,
    value: (typeof indexerConfig)[K],
  ) => {
    await setIndexerConfigKey(key, value);
    await pollIndexStatus();
  };

  const badge = () =>
    status.state === "error"
      ? { tone: "error", text: tx("status.error") }
      : status.state === "indexing"
        ? { tone: "info", text: tx("status.indexing") }
        : { tone: "success", text: tx("status.ready") };

  return (
    <div class="indexer-settings">
      <header class="indexer-header">
        <div>
          <h2>{tx("title")}</h2>
          <p class="muted">{tx("description")}</p>
        </div>
        <button class="tavo-button" disabled={refreshing() || pending() !== null} onClick={() => void refresh(true, true)}>
          {refreshing() ? tx("action.refreshing") : tx("action.refresh")}
        </button>
      </header>

      <section class="indexer-card">
        <div class="indexer-card-title">
          <span>{tx("index_status.title")}</span>
          <span class={`indexer-badge tone-${badge().tone}`}>{badge().text}</span>
        </div>
        <dl class="indexer-rows">
          <dt>{tx("metrics.documents")}</dt>
          <dd>{`${status.indexedDocs} / ${status.totalDocs}`}</dd>
          <dt>{tx("metrics.resolved_links")}</dt>
          <dd>{status.resolvedLinks}</dd>
          <dt>{tx("metrics.unresolved_links")}</dt>
          <dd>{status.unresolvedLinks}</dd>
          <dt>{tx("metrics.ambiguous_links")}</dt>
          <dd>{status.ambiguousLinks}</dd>
          <dt>{tx("metrics.last_indexed")}</dt>
          <dd>{status.lastIndexedAt === null ? tx("metrics.never") : new Date(status.lastIndexedAt).toLocaleString()}</dd>
        </dl>
        <Show when={status.state === "indexing" && status.totalDocs >= 1}>
          <progress aria-label={tx("index_status.progress")} max={status.totalDocs} value={status.indexedDocs} />
        </Show>
      </section>

      <Show when={status.error}>
        <div class="indexer-callout tone-error" role="alert">
          {status.error}
        </div>
      </Show>

      <section class="indexer-card">
        <div class="indexer-card-title">
          <span>{tx("wikilink.title")}</span>
        </div>
        <p class="muted">{tx("wikilink.description")}</p>
        <div class="indexer-row">
          <div>
            <div>{tx("storage.label")}</div>
            <div class="muted small">{tx("storage.description")}</div>
          </div>
          <select
            aria-label={tx("storage.label")}
            value={indexerConfig.storageLocation}
            onChange={(e) => void change("storageLocation", e.currentTarget.value as StorageLocation)}
          >
            <option value="" disabled>
              {tx("storage.placeholder")}
            </option>
            <option value="app-global">{tx("storage.app_global")}</option>
            <option value="vault-local">{tx("storage.vault_local")}</option>
          </select>
        </div>
        <SwitchRow
          label={tx("incremental.label")}
          description={tx("incremental.description")}
          checked={indexerConfig.incrementalUpdates}
          onChange={(v) => void change("incrementalUpdates", v)}
        />
        <SwitchRow
          label={tx("reindex_on_open.label")}
          description={tx("reindex_on_open.description")}
          checked={indexerConfig.reindexOnVaultOpen}
          onChange={(v) => void change("reindexOnVaultOpen", v)}
        />
      </section>

      <section class="indexer-card muted-card">
        <p>{tx("rebuild.description")}</p>
        <p class="muted small">{tx("rebuild.help")}</p>
        <button
          class="tavo-button tone-warning"
          disabled={status.state === "indexing" || pending() !== null}
          onClick={rebuild}
        >
          {status.state === "indexing" || pending() !== null ? tx("rebuild.indexing") : tx("rebuild.button")}
        </button>
      </section>
    </div>
  );
}

function SwitchRow(props: { label: string; description: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label class="indexer-row">
      <div>
        <div>{props.label}</div>
        <div class="muted small">{props.description}</div>
      </div>
      <input type="checkbox" role="switch" checked={props.checked} onChange={(e) => props.onChange(e.currentTarget.checked)} />
    </label>
  );
}

// The "Indexer" settings page: index status, the index configuration and the rebuild button.

import { Show, createEffect, createSignal, on, onCleanup } from "solid-js";
import { t, type TextKey } from "../i18n";
import { useSettingsRefresh } from "../shell/settings/SettingsView";
import { loadIndexerConfig, pollIndexStatus, setIndexerConfigKey } from "./indexer-plugin";
import { indexStatus, indexerConfig, rebuildPickedUp, replaceIndexerConfig, searchService } from "./service";
import type { StorageLocation } from "./types";
import { Badge, Banner, Button, FieldRow, MetricRow, Page, Progress, Section, Select, Switch } from "../shell/settings/blocks";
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

  const busy = () => status.state === "indexing" || pending() !== null;
  return (
    <Page
      title={tx("title")}
      description={tx("description")}
      action={
        <Button disabled={refreshing() || pending() !== null} onClick={() => void refresh(true, true)}>
          {refreshing() ? tx("action.refreshing") : tx("action.refresh")}
        </Button>
      }
    >
      <Section title={tx("index_status.title")} action={<Badge tone={badge().tone as "success" | "info" | "error"} text={badge().text} />}>
        <MetricRow label={tx("metrics.documents")} value={`${status.indexedDocs} / ${status.totalDocs}`} />
        <MetricRow label={tx("metrics.resolved_links")} value={status.resolvedLinks} />
        <MetricRow label={tx("metrics.unresolved_links")} value={status.unresolvedLinks} />
        <MetricRow label={tx("metrics.ambiguous_links")} value={status.ambiguousLinks} />
        <MetricRow
          label={tx("metrics.last_indexed")}
          value={status.lastIndexedAt === null ? tx("metrics.never") : new Date(status.lastIndexedAt).toLocaleString()}
        />
        <Show when={status.state === "indexing" && status.totalDocs >= 1}>
          <Progress label={tx("index_status.progress")} value={status.indexedDocs} max={status.totalDocs} tone="info" />
        </Show>
      </Section>

      <Show when={status.error}>
        <Banner tone="error" description={status.error ?? ""} />
      </Show>

      <Section title={tx("wikilink.title")} description={tx("wikilink.description")}>
        <FieldRow
          label={tx("storage.label")}
          description={tx("storage.description")}
          control={
            <Select<StorageLocation>
              value={indexerConfig.storageLocation}
              placeholder={tx("storage.placeholder")}
              options={[
                { value: "app-global", label: tx("storage.app_global") },
                { value: "vault-local", label: tx("storage.vault_local") },
              ]}
              onChange={(v) => void change("storageLocation", v)}
            />
          }
        />
        <FieldRow
          label={tx("incremental.label")}
          description={tx("incremental.description")}
          control={<Switch on={indexerConfig.incrementalUpdates} onChange={(v) => void change("incrementalUpdates", v)} />}
        />
        <FieldRow
          label={tx("reindex_on_open.label")}
          description={tx("reindex_on_open.description")}
          control={<Switch on={indexerConfig.reindexOnVaultOpen} onChange={(v) => void change("reindexOnVaultOpen", v)} />}
        />
      </Section>

      <Section tone="subtle" title={tx("rebuild.button")} description={tx("rebuild.help")}>
        <p class="settings-section-text">{tx("rebuild.description")}</p>
        <div class="settings-actions">
          <Button variant="warning" disabled={busy()} onClick={rebuild}>
            {busy() ? tx("rebuild.indexing") : tx("rebuild.button")}
          </Button>
        </div>
      </Section>
    </Page>
  );
}

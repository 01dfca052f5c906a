// The title-bar sync pill and its popover.

import { Show, createMemo, createSignal, onCleanup } from "solid-js";
import { tabStore } from "../editor/state";
import { t } from "../i18n";
import { syncErrorCategory } from "./errors";
import {
  indicatorLabel,
  indicatorState,
  localDateTime,
  phaseText,
  popoverErrorText,
  remoteText,
  transferText,
} from "./indicator";
import { syncService, syncStore } from "./current";
import { pendingText } from "./unsynced";
import type { SyncErrorCategory } from "./types";
import "./sync.css";

export function SyncIndicator() {
  const s = syncStore.state;
  const [now, setNow] = createSignal(Date.now());
  const tick = setInterval(() => setNow(Date.now()), 500);
  onCleanup(() => clearInterval(tick));

  const [open, setOpen] = createSignal(false);
  const [actionError, setActionError] = createSignal<SyncErrorCategory | null>(null);
  const [running, setRunning] = createSignal(false);
  const [refreshing, setRefreshing] = createSignal(false);

  const ind = createMemo(() => indicatorState(s.status, now()));
  const label = createMemo(() => indicatorLabel(ind(), s.status, s.remote, actionError()));
  const tone = () => (actionError() ? "error" : ind().tone);
  const spinning = () => ind().active || running() || refreshing();
  const canSyncNow = () => s.status.configured && s.status.enabled && !ind().active && !running() && !refreshing();

  let root: HTMLDivElement | undefined;
  const onPointerDown = (e: PointerEvent) => {
    if (open() && root && !root.contains(e.target as Node)) setOpen(false);
  };
  document.addEventListener("pointerdown", onPointerDown, true);
  onCleanup(() => document.removeEventListener("pointerdown", onPointerDown, true));

  async function syncNow() {
    const service = syncService();
    if (!service) return;
    setActionError(null);
    setRunning(true);
    try {
      await service.runOnce();
      await syncStore.refreshSyncStatus(service, { scanLocal: true });
      try {
        await syncStore.readRemoteStatus(service);
      } catch {
        /* the status keeps its own remote error */
      }
    } catch (err) {
      setActionError(syncErrorCategory(err));
      await syncStore.refreshSyncStatus(service, { scanLocal: true });
    } finally {
      setRunning(false);
    }
  }

  async function refresh() {
    const service = syncService();
    if (!service) return;
    setActionError(null);
    setRefreshing(true);
    try {
      const auth = await service.authState();
      if (auth !== "ready") {
        setActionError(auth);
        return;
      }
      await syncStore.readRemoteStatus(service);
      if (!(await syncStore.refreshSyncStatus(service, { scanLocal: true }))) setActionError("unknown");
    } catch (err) {
      setActionError(syncErrorCategory(err));
    } finally {
      setRefreshing(false);
    }
  }

  const openSettings = () => {
    setOpen(false);
    tabStore.openSettings({ kind: "plugin", fillId: "core-sync.settings" });
  };

  const badge = () => (s.status.phase === "idle" ? label() : phaseText(s.status.phase));
  const errorText = () => popoverErrorText(s.status, actionError());
  const title = () => `${label()} · ${t("sync.indicator.open_widget")}`;

  return (
    <Show when={ind().visible}>
      <div class="sync-indicator" ref={root}>
        <button
          type="button"
          class={`sync-pill tone-${tone()}`}
          data-testid="sync-pill"
          data-kind={ind().kind}
          title={title()}
          aria-label={title()}
          aria-expanded={open()}
          onClick={() => setOpen((o) => !o)}
        >
          <Show when={spinning()} fallback={<span class="sync-dot" />}>
            <span class="sync-spinner" />
          </Show>
          <span class="sync-pill-label">{label()}</span>
        </button>
        <Show when={open()}>
          <div class="sync-popover" data-testid="sync-popover" role="dialog">
            <div class="sync-popover-head">
              <div class="sync-popover-title">{t("settings.plugin.sync")}</div>
              <div class="sync-popover-root" dir="auto">{s.status.rootPath || t("settings.plugin.sync.metrics.none")}</div>
              <span class={`sync-badge tone-${tone()}`}>{badge()}</span>
            </div>
            <Show when={errorText()}>
              <div class="sync-popover-error" data-testid="sync-popover-error">
                {errorText()}
              </div>
            </Show>
            <Show when={!errorText() && s.status.notice}>
              <div class="sync-popover-notice" data-testid="sync-popover-notice">
                {s.status.notice}
              </div>
            </Show>
            <dl class="sync-popover-grid">
              <dt>{t("settings.plugin.sync.status.title")}</dt>
              <dd>{label()}</dd>
              <dt>{t("settings.plugin.sync.metrics.remote")}</dt>
              <dd>{remoteText(s.remote)}</dd>
              <dt>{t("settings.plugin.sync.metrics.transfer")}</dt>
              <dd>{transferText(s.status.transfer)}</dd>
              <dt>{t("settings.plugin.sync.metrics.last_synced")}</dt>
              <dd>{localDateTime(s.status.lastSyncedAtMs)}</dd>
              <dt>{t("settings.plugin.sync.metrics.conflicts")}</dt>
              <dd>{s.status.conflictCount}</dd>
              <dt>{t("settings.plugin.sync.metrics.pending")}</dt>
              <dd>{pendingText(s.status)}</dd>
            </dl>
            <div class="sync-popover-actions">
              <button type="button" class="sync-button" data-testid="sync-open-settings" onClick={openSettings}>
                {t("sync.indicator.open_settings")}
              </button>
              <button type="button" class="sync-button" data-testid="sync-refresh" disabled={refreshing()} onClick={() => void refresh()}>
                {refreshing() ? t("settings.plugin.sync.action.working") : t("settings.plugin.sync.action.refresh")}
              </button>
              <button
                type="button"
                class="sync-button primary"
                data-testid="sync-now"
                disabled={!canSyncNow()}
                onClick={() => void syncNow()}
              >
                {running() ? t("settings.plugin.sync.action.working") : t("settings.plugin.sync.action.sync_now")}
              </button>
            </div>
          </div>
        </Show>
      </div>
    </Show>
  );
}

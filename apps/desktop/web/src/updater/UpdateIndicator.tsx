// The title-bar pill offering, downloading and finishing an update.

import { Match, Switch } from "solid-js";
import { t } from "../i18n";
import type { UpdaterStore } from "./store";

export function makeUpdateIndicator(store: UpdaterStore) {
  return function UpdateIndicator() {
    const s = store.state;
    return (
      <Switch>
        <Match when={s.status === "available"}>
          <button
            type="button"
            class="update-pill update-pill-info"
            data-testid="update-pill"
            title={t("updater.title.update_to_version", { version: s.version ?? "latest" })}
            onClick={() => void store.downloadAndInstall()}
          >
            <span class="update-dot" />
            {t("updater.action.update")}
          </button>
        </Match>
        <Match when={s.status === "downloading"}>
          <span class="update-pill" data-testid="update-pill">
            <span class="update-spinner" />
            {Math.round(s.progress)}%
          </span>
        </Match>
        <Match when={s.status === "ready"}>
          <button
            type="button"
            class="update-pill update-pill-info"
            data-testid="update-pill"
            title={t("updater.title.relaunch_to_finish")}
            onClick={() => void store.restart()}
          >
            <span class="update-dot update-dot-pulse" />
            {t("updater.action.restart_to_update")}
          </button>
        </Match>
        <Match when={s.status === "error"}>
          <button
            type="button"
            class="update-pill update-pill-error"
            data-testid="update-pill"
            title={s.errorMessage ?? t("updater.title.check_failed")}
            onClick={() => void store.check()}
          >
            <span class="update-dot" />
            {t("updater.action.update_failed")}
          </button>
        </Match>
      </Switch>
    );
  };
}

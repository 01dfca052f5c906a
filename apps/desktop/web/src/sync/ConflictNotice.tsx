// The notice over a note that has an open sync conflict: its other text lies in a conflict copy
// beside it, which the notice opens. On the device whose edit another device set aside, it says so.

import { For } from "solid-js";
import { tabStore } from "../editor/state";
import { t } from "../i18n";
import { syncStore } from "./current";
import type { SyncConflictSummary } from "./types";

/** The open conflicts of `path`, newest first. */
export function conflictsOf(conflicts: readonly SyncConflictSummary[], path: string | undefined): SyncConflictSummary[] {
  if (!path) return [];
  return conflicts.filter((c) => c.path === path).sort((a, b) => b.createdAtMs - a.createdAtMs);
}

const name = (path: string) => path.slice(path.lastIndexOf("/") + 1);

export function SyncConflictNotice(props: { filePath?: string }) {
  const open = () => conflictsOf(syncStore.state.conflicts, props.filePath);
  return (
    <For each={open()}>
      {(c) => (
        <div class="tavo-conflict-banner" role="status" data-sync-conflict-notice data-conflict-path={c.conflictPath}>
          <span>{c.localCommitId ? t("sync.conflict_notice.set_aside") : t("sync.conflict_notice.kept")}</span>
          <button type="button" data-sync-conflict-open onClick={() => tabStore.open(name(c.conflictPath), c.conflictPath, "editor")}>
            {t("sync.conflict_notice.open", { name: name(c.conflictPath) })}
          </button>
        </div>
      )}
    </For>
  );
}

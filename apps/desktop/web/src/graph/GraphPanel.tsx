// The graph in the right panel: a compact canvas that follows the open note.

import { shortcutText } from "../commands/keys";
import { t } from "../i18n";
import { graphHost, openGraphTabFromPanel } from "./graph-plugin";
import { ModeCanvas, ViewModeSwitch } from "./hosts";
import "./graph.css";

export default function GraphPanel() {
  const current = () => graphHost.activeTab()?.filePath ?? null;
  return (
    <div class="graph-panel">
      <header class="graph-panel-header">
        <span class="graph-panel-title">{t("graph.title")}</span>
        <ViewModeSwitch small />
        <button type="button" class="graph-open-tab" title={t("graph.action.open_center_title", { shortcut: shortcutText("$mod+KeyG") })} onClick={openGraphTabFromPanel}>
          {t("graph.action.open_in_tab")}
        </button>
      </header>
      <div class="graph-panel-canvas">
        <ModeCanvas variant="compact" currentFilePath={current()} follow />
      </div>
    </div>
  );
}

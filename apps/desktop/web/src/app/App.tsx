// The application root: title bar, the shell's body, and the overlay layer; it keeps the document's
// theme, language and font variables in step with the settings.

import { For, Show, onCleanup, onMount } from "solid-js";
import { Dynamic } from "solid-js/web";
import { commandRegistry } from "../commands";
import { currentLanguage, t } from "../i18n";
import { setWindowTheme } from "../platform/window";
import { pluginsReady } from "../plugins/host";
import { maybeShellPart, shellViews } from "../plugins/shell";
import { PluginView, Skeleton, viewSlots } from "../plugins/slots";
import { settings } from "../settings/store";
import { installAppearanceEffects } from "../theme/theme";
import { start, stop } from "./start";

const FOCUS_RING_OFF = "data-accessibility-disabled";

function folderName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

function PanelToggle(props: { side: "left" | "right" }) {
  const open = () => {
    const layout = maybeShellPart("layout");
    return layout ? (props.side === "left" ? layout.leftPanelOpen() : layout.rightPanelOpen()) : false;
  };
  return (
    <button
      type="button"
      class="titlebar-button"
      classList={{ active: open() }}
      title={t(props.side === "left" ? "app.action.toggle_left_panel" : "app.action.toggle_right_panel")}
      disabled={!maybeShellPart("layout")}
      data-testid={`toggle-${props.side}-panel`}
      onClick={() => {
        const layout = maybeShellPart("layout");
        if (props.side === "left") layout?.toggleLeft();
        else layout?.toggleRight();
      }}
    >
      <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
        <rect x="1.5" y="2.5" width="13" height="11" fill="none" stroke="currentColor" />
        <line
          x1={props.side === "left" ? 5.5 : 10.5}
          x2={props.side === "left" ? 5.5 : 10.5}
          y1="2.5"
          y2="13.5"
          stroke="currentColor"
        />
      </svg>
    </button>
  );
}

function TitleBar() {
  const vaultName = () => {
    const root = maybeShellPart("vault")?.rootPath();
    return root ? folderName(root) : t("app.title.vault_fallback");
  };
  return (
    <header class="titlebar">
      <div class="titlebar-group">
        <PanelToggle side="left" />
        <Show when={shellViews().UpdateIndicator}>{(view) => <Dynamic component={view()} />}</Show>
        <For each={viewSlots.active("titleBarLeftAction")}>{(fill) => <PluginView fill={fill} />}</For>
      </div>
      <div class="titlebar-title" data-testid="titlebar-title">
        {vaultName()}
      </div>
      <div class="titlebar-group">
        <For each={viewSlots.active("titleBarRightAction")}>{(fill) => <PluginView fill={fill} />}</For>
        <PanelToggle side="right" />
      </div>
    </header>
  );
}

export function App() {
  installAppearanceEffects({ settings: settings.state, language: currentLanguage, setWindowTheme });

  onMount(() => {
    const root = document.documentElement;
    root.setAttribute(FOCUS_RING_OFF, "true");
    document.body.setAttribute(FOCUS_RING_OFF, "true");
    void start();
  });
  onCleanup(() => {
    document.documentElement.removeAttribute(FOCUS_RING_OFF);
    document.body.removeAttribute(FOCUS_RING_OFF);
    stop(() => commandRegistry.unbindAll());
  });

  return (
    <div class="app-root" data-plugins-ready={pluginsReady() ? "true" : "false"}>
      <TitleBar />
      <main class="app-body">
        <Show when={shellViews().Body} fallback={<Show when={!pluginsReady()}>{<Skeleton class="app-body-skeleton" />}</Show>}>
          {(view) => <Dynamic component={view()} />}
        </Show>
      </main>
      <div class="app-overlay">
        <For each={viewSlots.active("overlay")}>{(fill) => <PluginView fill={fill} />}</For>
      </div>
    </div>
  );
}

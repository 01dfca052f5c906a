// The application root: title bar, the shell's body, and the overlay layer; it keeps the document's
// theme, language and font variables in step with the settings.

import { For, Show, createSignal, onCleanup, onMount } from "solid-js";
import { Dynamic } from "solid-js/web";
import { commandRegistry } from "../commands";
import { currentLanguage, t } from "../i18n";
import { isMacPlatform } from "../commands/keys";
import { inDesktopWindow } from "../platform/bridge";
import { closeWindow, isMaximized, minimizeWindow, onWindowState, setWindowTheme, toggleMaximize } from "../platform/window";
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

/**
 * Minimise, maximise or restore, and close (which hides the window), drawn by the page: on
 * Linux the page's bar is the window's only title bar.
 */
function WindowButtons() {
  const [maximized, setMaximized] = createSignal(false);
  onMount(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    void onWindowState((s) => setMaximized(!!s.maximized)).then((fn) => (gone ? fn() : (stop = fn)));
    void isMaximized().then(setMaximized, () => undefined);
    onCleanup(() => {
      gone = true;
      stop?.();
    });
  });
  const run = (action: () => Promise<void>) => () =>
    void action().catch((err) => console.error("[Window] Window button failed", err));
  return (
    <div class="titlebar-group titlebar-window-buttons" data-testid="window-buttons">
      <button type="button" class="titlebar-button" title={t("app.window.minimize")} data-testid="window-minimize" onClick={run(minimizeWindow)}>
        <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
          <line x1="2" y1="6.5" x2="10" y2="6.5" stroke="currentColor" />
        </svg>
      </button>
      <button
        type="button"
        class="titlebar-button"
        title={t(maximized() ? "app.window.restore" : "app.window.maximize")}
        data-testid="window-maximize"
        onClick={run(toggleMaximize)}
      >
        <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
          <Show when={maximized()} fallback={<rect x="2.5" y="2.5" width="7" height="7" fill="none" stroke="currentColor" />}>
            <rect x="2.5" y="4.5" width="5" height="5" fill="none" stroke="currentColor" />
            <polyline points="4.5,4.5 4.5,2.5 9.5,2.5 9.5,7.5 7.5,7.5" fill="none" stroke="currentColor" />
          </Show>
        </svg>
      </button>
      <button type="button" class="titlebar-button titlebar-close" title={t("app.window.close")} data-testid="window-close" onClick={run(closeWindow)}>
        <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
          <line x1="2.5" y1="2.5" x2="9.5" y2="9.5" stroke="currentColor" />
          <line x1="9.5" y1="2.5" x2="2.5" y2="9.5" stroke="currentColor" />
        </svg>
      </button>
    </div>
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
        <Show when={inDesktopWindow() && !isMacPlatform()}>
          <WindowButtons />
        </Show>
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

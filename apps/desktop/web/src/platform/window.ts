// Page-side wrappers for the framework's window, app, opener and process plug-ins.

import { invoke, listen, type UnlistenFn } from "./bridge";

/** What the native window reports on every change of its state. */
export interface WindowState {
  fullscreen: boolean;
  maximized: boolean;
  minimized: boolean;
}

export type WindowTheme = "dark" | "light" | null;

/** The native window's theme; null follows the system. */
export function setWindowTheme(theme: WindowTheme): Promise<void> {
  return invoke("plugin:window|set_theme", { theme });
}

export function isFullscreen(): Promise<boolean> {
  return invoke<boolean>("plugin:window|is_fullscreen");
}

export function isMaximized(): Promise<boolean> {
  return invoke<boolean>("plugin:window|is_maximized");
}

export function onWindowState(handler: (state: WindowState) => void): Promise<UnlistenFn> {
  return listen<WindowState>("window:state-changed", handler);
}

export function startDragging(): Promise<void> {
  return invoke("plugin:window|start_dragging");
}

export function toggleMaximize(): Promise<void> {
  return invoke("plugin:window|internal_toggle_maximize");
}

export function minimizeWindow(): Promise<void> {
  return invoke("plugin:window|minimize");
}

/** Hides the window; the application keeps running. */
export function closeWindow(): Promise<void> {
  return invoke("plugin:window|close");
}

export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export function openUrl(url: string): Promise<void> {
  return invoke("plugin:opener|open_url", { url });
}

export function revealItemInDir(path: string): Promise<void> {
  return invoke("plugin:opener|reveal_item_in_dir", { path });
}

export function relaunch(): Promise<void> {
  return invoke("plugin:process|restart");
}

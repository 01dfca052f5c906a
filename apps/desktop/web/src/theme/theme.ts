// Turns the appearance and editor settings into the document's theme attribute, backgrounds,
// the native window theme, and the font and editor CSS variables.

import { createEffect, createSignal } from "solid-js";
import type { AppSettings } from "../settings/model";
import type { Language } from "../i18n";

export const BACKGROUND = { dark: "#1a1a1a", light: "#ffffff" } as const;
export type ResolvedTheme = keyof typeof BACKGROUND;

const SYSTEM_FALLBACK = [
  "-apple-system",
  "BlinkMacSystemFont",
  "Segoe UI",
  "Roboto",
  "Oxygen",
  "Ubuntu",
  "Cantarell",
  "Open Sans",
  "Helvetica Neue",
  "sans-serif",
];
// Noto Sans CJK JP is the Japanese face Debian ships.
const JAPANESE_FALLBACK = [
  "Hiragino Sans",
  "Hiragino Kaku Gothic ProN",
  "Yu Gothic",
  "Meiryo",
  "Noto Sans JP",
  "Noto Sans CJK JP",
  ...SYSTEM_FALLBACK,
];
const MONO_FALLBACK = ["SFMono-Regular", "Consolas", "Liberation Mono", "Menlo", "Courier", "monospace"];
const GENERIC = new Set(["sans-serif", "serif", "monospace", "cursive", "fantasy", "system-ui"]);

// Vendor keywords such as -apple-system and the generic families stay bare.
const quoteFamily = (name: string) =>
  /[\s-]/.test(name) && !name.startsWith("-") && !GENERIC.has(name) ? `"${name}"` : name;

/** "Emoji", the family (when not blank) and the fallback list, as a CSS font-family value. */
export function fontStack(name: string, fallback: readonly string[]): string {
  const family = name.trim();
  const head = family ? [`"Emoji"`, `"${family}"`] : [`"Emoji"`];
  return [...head, ...fallback.map(quoteFamily)].join(", ");
}

/** Interface and editor stacks: Japanese swaps the default family for Hiragino Sans. */
export function textStack(name: string, language: Language): string {
  if (language !== "ja") return fontStack(name, SYSTEM_FALLBACK);
  const family = name.trim();
  const useJapanese = family === "" || family.toLowerCase() === "norvi sans";
  return fontStack(useJapanese ? "Hiragino Sans" : name, JAPANESE_FALLBACK);
}

export const monoStack = (name: string) => fontStack(name, MONO_FALLBACK);

/** The editor's CSS variables for the current editor settings. */
export function editorVariables(editor: AppSettings["editor"]): Record<string, string> {
  const scrollbar = 8;
  return {
    "--editor-font-size": `${editor.fontSize / 16}rem`,
    "--editor-tab-size": String(editor.tabSize),
    "--editor-list-indent": `${Math.max(editor.tabSize * 0.5, 2.5)}em`,
    "--editor-line-height": String(editor.lineHeight),
    "--editor-overflow-wrap": "break-word",
    "--editor-white-space": "break-spaces",
    "--editor-content-width": "100%",
    "--editor-code-width": "100%",
    "--editor-code-overflow-x": "auto",
    "--editor-table-width": "fit-content",
    "--editor-table-max-width": "100%",
    "--scrollbar-size": `${scrollbar}px`,
    "--native-scrollbar-size-thin": `${scrollbar}px`,
    "--native-scrollbar-size-thick": `${scrollbar + 2}px`,
    "--native-scrollbar-size": `${scrollbar + 2}px`,
    "--native-scrollbar-track": "color-mix(in srgb, var(--color-text-muted) 6%, transparent)",
    "--native-scrollbar-thumb": "color-mix(in srgb, var(--color-text-muted) 28%, transparent)",
    "--native-scrollbar-thumb-hover": "color-mix(in srgb, var(--color-text-muted) 42%, transparent)",
    "--native-scrollbar-thumb-active": "color-mix(in srgb, var(--color-text-muted) 52%, transparent)",
    "--native-scrollbar-radius": "0px",
  };
}

const SCHEME_QUERY = "(prefers-color-scheme: dark)";

function systemDarkNow(): boolean {
  try {
    const mq = window.matchMedia?.(SCHEME_QUERY);
    return mq && mq.media !== "not all" ? mq.matches : true;
  } catch {
    return true;
  }
}

const [systemDark, setSystemDark] = createSignal(typeof window === "undefined" ? true : systemDarkNow());
export { systemDark };

/** Follows the system colour scheme; answers the function that stops following. */
export function watchSystemScheme(): () => void {
  const mq = typeof window !== "undefined" ? window.matchMedia?.(SCHEME_QUERY) : undefined;
  if (!mq) return () => {};
  setSystemDark(mq.media !== "not all" ? mq.matches : true);
  const onChange = (e: MediaQueryListEvent) => setSystemDark(e.matches);
  mq.addEventListener("change", onChange);
  return () => mq.removeEventListener("change", onChange);
}

export function resolveTheme(pref: string, dark: boolean): ResolvedTheme {
  if (pref === "dark" || pref === "light") return pref;
  return dark ? "dark" : "light";
}

/** The setting after a toggle: the opposite of what is shown, never "system". */
export function toggledTheme(pref: string, dark: boolean): "dark" | "light" {
  return resolveTheme(pref, dark) === "dark" ? "light" : "dark";
}

export function applyResolvedTheme(theme: ResolvedTheme, doc: Document = document): void {
  const root = doc.documentElement;
  if (theme === "light") root.setAttribute("data-theme", "light");
  else root.removeAttribute("data-theme");
  root.style.backgroundColor = BACKGROUND[theme];
  if (doc.body) doc.body.style.backgroundColor = BACKGROUND[theme];
  root.style.colorScheme = theme;
  doc.querySelector('meta[name="theme-color"]')?.setAttribute("content", BACKGROUND[theme]);
}

/** Installs the theme, font and editor effects; call inside a reactive owner. */
export function installAppearanceEffects(opts: {
  settings: AppSettings;
  language: () => Language;
  setWindowTheme: (theme: "dark" | "light" | null) => Promise<void>;
}): void {
  const { settings } = opts;
  const root = () => document.documentElement;
  createEffect(() => {
    const pref = settings.appearance.theme;
    applyResolvedTheme(resolveTheme(pref, systemDark()));
    opts
      .setWindowTheme(pref === "dark" || pref === "light" ? pref : null)
      .catch((err) => console.error("[Window] Failed to set window theme", err));
  });
  createEffect(() => root().setAttribute("lang", opts.language()));
  createEffect(() => root().style.setProperty("--font-ui", textStack(settings.appearance.fontFamily, opts.language())));
  createEffect(() => {
    const s = root().style;
    s.setProperty("--font-editor", textStack(settings.editor.fontFamily, opts.language()));
    s.setProperty("--font-mono", monoStack(settings.editor.fontMono));
    for (const [name, value] of Object.entries(editorVariables(settings.editor))) s.setProperty(name, value);
  });
}

import { createRoot } from "solid-js";
import { createStore } from "solid-js/store";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Language } from "../i18n";
import { defaultSettings } from "../settings/model";
import { createThemeRegistry } from "./registry";
import {
  editorVariables,
  installAppearanceEffects,
  resolveTheme,
  textStack,
  toggledTheme,
  monoStack,
  watchSystemScheme,
} from "./theme";

describe("font stacks", () => {
  it("quotes families with spaces or inner hyphens, not -apple-system or generics", () => {
    expect(textStack("Norvi Sans", "en")).toBe(
      '"Emoji", "Norvi Sans", -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Oxygen, Ubuntu, Cantarell, "Open Sans", "Helvetica Neue", sans-serif',
    );
    expect(monoStack("Norvi Sans Code")).toBe(
      '"Emoji", "Norvi Sans Code", "SFMono-Regular", Consolas, "Liberation Mono", Menlo, Courier, monospace',
    );
  });

  it.each([
    ["Norvi Sans", "ja", '"Emoji", "Hiragino Sans", "Hiragino Sans", "Hiragino Kaku Gothic ProN"'],
    ["NORVI SANS", "ja", '"Emoji", "Hiragino Sans",'],
    ["", "ja", '"Emoji", "Hiragino Sans",'],
    ["Inter", "ja", '"Emoji", "Inter", "Hiragino Sans"'],
    ["  ", "en", '"Emoji", -apple-system'],
  ] as const)("%j in %s starts with %s", (name, lang, start) => {
    expect(textStack(name, lang as Language).startsWith(start)).toBe(true);
  });

  it("lists Debian's Japanese face among the Japanese fallbacks", () => {
    expect(textStack("Inter", "ja")).toContain('"Noto Sans JP", "Noto Sans CJK JP", -apple-system');
  });
});

describe("editor variables", () => {
  it.each([
    [{ fontSize: 18, tabSize: 4 }, "1.125rem", "2.5em"],
    [{ fontSize: 16, tabSize: 8 }, "1rem", "4em"],
    [{ fontSize: 12, tabSize: 2 }, "0.75rem", "2.5em"],
  ])("%j", (editor, size, indent) => {
    const vars = editorVariables({ ...defaultSettings().editor, ...editor });
    expect([vars["--editor-font-size"], vars["--editor-list-indent"]]).toEqual([size, indent]);
    expect(vars["--native-scrollbar-size"]).toBe("10px");
  });
});

describe("theme", () => {
  it.each([
    ["system", true, "dark", "light"],
    ["system", false, "light", "dark"],
    ["dark", false, "dark", "light"],
    ["light", true, "light", "dark"],
  ])("%s with the system dark=%s resolves to %s and toggles to %s", (pref, dark, resolved, toggled) => {
    expect(resolveTheme(pref, dark)).toBe(resolved);
    expect(toggledTheme(pref, dark)).toBe(toggled);
  });

  afterEach(() => vi.unstubAllGlobals());

  it("follows settings, language and the system scheme without a reload", async () => {
    let listener: ((e: { matches: boolean }) => void) | null = null;
    const mq = { matches: true, media: "(prefers-color-scheme: dark)", addEventListener: (_: string, l: any) => (listener = l), removeEventListener: () => {} };
    vi.stubGlobal("matchMedia", () => mq);
    const stop = watchSystemScheme();
    const meta = Object.assign(document.createElement("meta"), { name: "theme-color" });
    document.head.append(meta);
    const [settings, setSettings] = createStore(defaultSettings());
    const [language, setLanguage] = createStore({ value: "en" as Language });
    const windowTheme = vi.fn(async () => {});
    const dispose = createRoot((d) => {
      installAppearanceEffects({ settings, language: () => language.value, setWindowTheme: windowTheme });
      return d;
    });
    const root = document.documentElement;
    await Promise.resolve();
    expect(root.hasAttribute("data-theme")).toBe(false);
    expect(meta.content).toBe("#1a1a1a");
    expect(windowTheme).toHaveBeenLastCalledWith(null);

    listener!({ matches: false });
    expect(root.getAttribute("data-theme")).toBe("light");
    expect(document.body.style.backgroundColor).toMatch(/#ffffff|rgb\(255, 255, 255\)/);

    setSettings("appearance", "theme", "dark");
    expect(root.hasAttribute("data-theme")).toBe(false);
    expect(windowTheme).toHaveBeenLastCalledWith("dark");

    setLanguage("value", "ja");
    expect(root.lang).toBe("ja");
    expect(root.style.getPropertyValue("--font-ui")).toContain("Hiragino Sans");
    setSettings("editor", "fontSize", 18);
    expect(root.style.getPropertyValue("--editor-font-size")).toBe("1.125rem");
    dispose();
    stop();
    meta.remove();
  });

  it("applies a registered pack's active variant on the next frame", async () => {
    const el = document.createElement("div");
    const themes = createThemeRegistry(() => el);
    themes.setActive("pack:Light");
    themes.register({
      id: "pack",
      name: "Pack",
      variants: [{ name: "Light", appearance: "light", colors: { bgPrimary: "#eeeeee" }, syntax: { keyword: "#112233" } }],
    });
    await new Promise((r) => requestAnimationFrame(() => r(null)));
    expect(el.getAttribute("data-theme")).toBe("light");
    expect(el.style.getPropertyValue("--color-bg-primary")).toBe("#eeeeee");
    expect(el.style.getPropertyValue("--syntax-keyword")).toBe("#112233");
  });
});

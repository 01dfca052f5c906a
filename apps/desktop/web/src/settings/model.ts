// Application settings: shape, defaults, validation of stored forms and the merge of partial
// objects. Pure functions only; the reactive store lives in store.ts.

export type ThemePreference = "system" | "dark" | "light";
export type LanguagePreference = "system" | "en" | "ko" | "ja";

export interface GeneralSettings {
  autoSave: boolean;
  spellCheck: boolean;
  typingIndicator: boolean;
}

export interface AppearanceSettings {
  theme: ThemePreference;
  language: LanguagePreference;
  fontFamily: string;
}

export interface EditorSettings {
  tabSize: number;
  fontFamily: string;
  fontMono: string;
  fontSize: number;
  lineHeight: number;
}

export interface FilesSettings {
  newFileLocation: string;
  deletedFiles: string;
}

export interface KeybindingSettings {
  overrides: Record<string, string>;
}

export interface AppSettings {
  lastOpenedVault: string | null;
  disabledPlugins: string[];
  general: GeneralSettings;
  appearance: AppearanceSettings;
  editor: EditorSettings;
  files: FilesSettings;
  keybindings: KeybindingSettings;
}

export interface PartialSettings {
  lastOpenedVault?: string | null;
  disabledPlugins?: string[];
  general?: Partial<GeneralSettings>;
  appearance?: Partial<AppearanceSettings>;
  editor?: Partial<EditorSettings>;
  files?: Partial<FilesSettings>;
  keybindings?: KeybindingSettings;
}

export function defaultSettings(): AppSettings {
  return {
    lastOpenedVault: null,
    disabledPlugins: [],
    general: { autoSave: true, spellCheck: false, typingIndicator: true },
    appearance: { theme: "system", language: "system", fontFamily: "Norvi Sans" },
    editor: { tabSize: 4, fontFamily: "Norvi Sans", fontMono: "Norvi Sans Code", fontSize: 16, lineHeight: 1.7 },
    files: { newFileLocation: "root", deletedFiles: "trash" },
    keybindings: { overrides: {} },
  };
}

export const THEMES: readonly ThemePreference[] = ["system", "light", "dark"];
export const LANGUAGES: readonly LanguagePreference[] = ["system", "en", "ko", "ja"];

type Json = Record<string, unknown>;

export function isObject(v: unknown): v is Json {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

const isBool = (v: unknown): v is boolean => typeof v === "boolean";
const isNonBlank = (v: unknown): v is string => typeof v === "string" && v.trim().length > 0;
const isPositiveInt = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v > 0;
const isPositiveNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v > 0;
const isTheme = (v: unknown): v is ThemePreference => THEMES.includes(v as ThemePreference);
const isLanguage = (v: unknown): v is LanguagePreference => LANGUAGES.includes(v as LanguagePreference);

// Field name in the file form and in the legacy camelCase form, with its check.
type Field = { key: string; file: string; legacy: string[]; ok: (v: unknown) => boolean };
const f = (key: string, file: string, ok: (v: unknown) => boolean, ...extraLegacy: string[]): Field => ({
  key,
  file,
  legacy: [key, ...extraLegacy],
  ok,
});

const SECTIONS: Record<"general" | "appearance" | "editor" | "files", Field[]> = {
  general: [
    f("autoSave", "auto_save", isBool),
    f("spellCheck", "spell_check", isBool),
    f("typingIndicator", "typing_indicator", isBool, "typing_indicator"),
  ],
  appearance: [
    f("theme", "theme", isTheme),
    f("language", "language", isLanguage),
    f("fontFamily", "font_family", isNonBlank),
  ],
  editor: [
    f("tabSize", "tab_size", isPositiveInt),
    f("fontFamily", "font_family", isNonBlank),
    f("fontMono", "font_mono", isNonBlank),
    f("fontSize", "font_size", isPositiveNumber),
    f("lineHeight", "line_height", isPositiveNumber),
  ],
  files: [f("newFileLocation", "new_file_location", isNonBlank), f("deletedFiles", "deleted_files", isNonBlank)],
};

function uniqueStrings(list: unknown[]): string[] {
  const out: string[] = [];
  for (const v of list) if (typeof v === "string" && !out.includes(v)) out.push(v);
  return out;
}

/**
 * Reads a stored settings object (the file's snake_case form, or the legacy camelCase form)
 * into a partial: every value that fails its check is dropped. Answers null when nothing is taken.
 */
export function readSettings(raw: unknown, form: "file" | "legacy"): PartialSettings | null {
  if (!isObject(raw)) return null;
  const out: PartialSettings = {};
  const vaultKey = form === "file" ? "last_opened_vault" : "lastOpenedVault";
  const pluginsKey = form === "file" ? "disabled_plugins" : "disabledPlugins";
  if (vaultKey in raw) {
    const v = raw[vaultKey];
    if (typeof v === "string" || v === null) out.lastOpenedVault = v;
  }
  if (Array.isArray(raw[pluginsKey])) out.disabledPlugins = uniqueStrings(raw[pluginsKey] as unknown[]);
  for (const [name, fields] of Object.entries(SECTIONS) as [keyof typeof SECTIONS, Field[]][]) {
    const section = raw[name];
    if (!isObject(section)) continue;
    const taken: Json = {};
    for (const field of fields) {
      const names = form === "file" ? [field.file] : field.legacy;
      const hit = names.find((n) => n in section && field.ok(section[n]));
      if (hit !== undefined) taken[field.key] = section[hit];
    }
    if (Object.keys(taken).length > 0) (out as Json)[name] = taken;
  }
  const kb = raw.keybindings;
  if (isObject(kb) && isObject(kb.overrides)) {
    const overrides: Record<string, string> = {};
    for (const [id, key] of Object.entries(kb.overrides)) if (typeof key === "string") overrides[id] = key;
    out.keybindings = { overrides };
  }
  return Object.keys(out).length > 0 ? out : null;
}

/** Merges a partial over a base; sections key by key, lists and the override map whole. */
export function mergeSettings(base: AppSettings, partial: PartialSettings | null): AppSettings {
  const out = structuredClone(base);
  if (!partial) return out;
  if ("lastOpenedVault" in partial) out.lastOpenedVault = partial.lastOpenedVault ?? null;
  if (partial.disabledPlugins) out.disabledPlugins = [...partial.disabledPlugins];
  Object.assign(out.general, partial.general);
  Object.assign(out.appearance, partial.appearance);
  Object.assign(out.editor, partial.editor);
  Object.assign(out.files, partial.files);
  if (partial.keybindings) out.keybindings = { overrides: { ...partial.keybindings.overrides } };
  return out;
}

/** The object passed to `app_settings_set`, members in the order the file lists them. */
export function toFileForm(s: AppSettings): Json {
  const out: Json = {
    disabled_plugins: [...s.disabledPlugins],
    general: {
      auto_save: s.general.autoSave,
      spell_check: s.general.spellCheck,
      typing_indicator: s.general.typingIndicator,
    },
    appearance: {
      theme: s.appearance.theme,
      language: s.appearance.language,
      font_family: s.appearance.fontFamily,
    },
    editor: {
      tab_size: s.editor.tabSize,
      font_family: s.editor.fontFamily,
      font_mono: s.editor.fontMono,
      font_size: s.editor.fontSize,
      line_height: s.editor.lineHeight,
    },
    files: { new_file_location: s.files.newFileLocation, deleted_files: s.files.deletedFiles },
    keybindings: { overrides: { ...s.keybindings.overrides } },
  };
  if (s.lastOpenedVault) out.last_opened_vault = s.lastOpenedVault;
  return out;
}

// Local-storage entries.
export const CACHE_KEY = "settings-cache";
export const LEGACY_KEY = "app-settings";

export interface SettingsCache {
  theme: ThemePreference;
  language: LanguagePreference;
  fontUi: string;
  fontEditor: string;
  fontMono: string;
}

export function toCache(s: AppSettings): SettingsCache {
  return {
    theme: s.appearance.theme,
    language: s.appearance.language,
    fontUi: s.appearance.fontFamily,
    fontEditor: s.editor.fontFamily,
    fontMono: s.editor.fontMono,
  };
}

/** The five appearance values a cache (or, without one, the legacy entry) contributes at load. */
export function readCache(raw: unknown): PartialSettings | null {
  if (!isObject(raw)) return null;
  const appearance: Partial<AppearanceSettings> = {};
  const editor: Partial<EditorSettings> = {};
  if (isTheme(raw.theme)) appearance.theme = raw.theme;
  if (isLanguage(raw.language)) appearance.language = raw.language;
  if (isNonBlank(raw.fontUi)) appearance.fontFamily = raw.fontUi;
  if (isNonBlank(raw.fontEditor)) editor.fontFamily = raw.fontEditor;
  if (isNonBlank(raw.fontMono)) editor.fontMono = raw.fontMono;
  const out: PartialSettings = {};
  if (Object.keys(appearance).length) out.appearance = appearance;
  if (Object.keys(editor).length) out.editor = editor;
  return Object.keys(out).length ? out : null;
}

/** Only the cache's five fields, taken from a full legacy settings object. */
export function legacyAppearance(p: PartialSettings | null): PartialSettings | null {
  if (!p) return null;
  const out: PartialSettings = {};
  const { theme, language, fontFamily } = p.appearance ?? {};
  const appearance = Object.fromEntries(
    Object.entries({ theme, language, fontFamily }).filter(([, v]) => v !== undefined),
  );
  const { fontFamily: ef, fontMono } = p.editor ?? {};
  const editor = Object.fromEntries(Object.entries({ fontFamily: ef, fontMono }).filter(([, v]) => v !== undefined));
  if (Object.keys(appearance).length) out.appearance = appearance;
  if (Object.keys(editor).length) out.editor = editor;
  return Object.keys(out).length ? out : null;
}

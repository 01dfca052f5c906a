// Interface texts in English, Korean and Japanese, looked up by key in the current language.

import { settings } from "../settings/store";
import { en } from "./en";
import { ja } from "./ja";
import { ko } from "./ko";

export type Language = "en" | "ko" | "ja";
export type TextKey = keyof typeof en;

export const TABLES: Record<Language, Partial<Record<string, string>>> = { en, ko, ja };

/** The interface language for a setting and the browser's preferred languages. */
export function resolveLanguage(setting: string, preferred: readonly string[] | undefined, single?: string): Language {
  if (setting === "ko" || setting === "ja") return setting;
  if (setting !== "system") return "en";
  const tag = (preferred?.[0] ?? single ?? "").toLowerCase();
  if (tag.startsWith("ko")) return "ko";
  if (tag.startsWith("ja")) return "ja";
  return "en";
}

/** The current interface language (reactive through the settings store). */
export function currentLanguage(): Language {
  const nav = typeof navigator === "undefined" ? undefined : navigator;
  return resolveLanguage(settings.state.appearance.language, nav?.languages, nav?.language);
}

export function lookup(language: Language, key: string): string | undefined {
  return TABLES[language][key] ?? en[key as TextKey];
}

/** Replaces each "{{name}}" that has a value; the others stay as written. */
export function fill(text: string, values: Record<string, unknown>): string {
  return text.replace(/\{\{(\w+)\}\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

/** The text of a key in the current language, or English when that table lacks it. */
export function t(key: TextKey, values?: Record<string, unknown>): string {
  const text = lookup(currentLanguage(), key) ?? "";
  return values ? fill(text, values) : text;
}

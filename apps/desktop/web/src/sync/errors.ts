// Reading a failed sync command: its category and message, and the text a screen shows for it.

import { t, type TextKey } from "../i18n";
import { SYNC_ERROR_CATEGORIES, type SyncCommandError, type SyncErrorCategory } from "./types";

const CATEGORIES = new Set<string>(SYNC_ERROR_CATEGORIES);

export const isSyncErrorCategory = (v: unknown): v is SyncErrorCategory => typeof v === "string" && CATEGORIES.has(v);

function asCommandError(v: unknown): SyncCommandError | null {
  if (v && typeof v === "object") {
    const o = v as Record<string, unknown>;
    if (isSyncErrorCategory(o.category) && typeof o.message === "string") return { category: o.category, message: o.message };
  }
  return null;
}

function parsed(text: string): SyncCommandError | null {
  const s = text.trim();
  if (!s.startsWith("{")) return null;
  try {
    return asCommandError(JSON.parse(s));
  } catch {
    return null;
  }
}

function plainMessage(err: unknown): string {
  if (typeof err === "string") return err;
  if (err && typeof err === "object" && typeof (err as { message?: unknown }).message === "string") return (err as { message: string }).message;
  return String(err);
}

/** The `SyncCommandError` an error carries, directly or as JSON inside its text. */
export function readCommandError(err: unknown): SyncCommandError | null {
  const direct = asCommandError(err);
  if (direct) return direct;
  if (typeof err === "string") return parsed(err);
  if (err && typeof err === "object" && typeof (err as { message?: unknown }).message === "string") return parsed((err as { message: string }).message);
  return null;
}

const MESSAGE_RULES: [string[], SyncErrorCategory][] = [
  [["not configured"], "notConfigured"],
  [["sync disabled"], "syncDisabled"],
  [["quota"], "quotaExceeded"],
  [["permission_denied", "permission denied", "permission required", "permission is required"], "permissionRequired"],
  [["network", "offline", "transport"], "offline"],
  [["passphrase", "crypto"], "passphraseFailed"],
  [["auth", "login", "unauthenticated", "unauthorized"], "loginRequired"],
  [["server", "internal"], "server"],
];

export function categoryOfMessage(message: string): SyncErrorCategory {
  const lower = message.toLowerCase();
  for (const [needles, category] of MESSAGE_RULES) if (needles.some((n) => lower.includes(n))) return category;
  return "unknown";
}

export function syncErrorMessage(err: unknown): string {
  return readCommandError(err)?.message ?? plainMessage(err);
}

export function syncErrorCategory(err: unknown): SyncErrorCategory {
  return readCommandError(err)?.category ?? categoryOfMessage(plainMessage(err));
}

const CATEGORY_TEXT: Record<SyncErrorCategory, TextKey> = {
  loginRequired: "settings.plugin.sync.error.auth_required",
  permissionRequired: "settings.plugin.sync.error.permission_required",
  syncDisabled: "settings.plugin.sync.error.sync_disabled",
  notConfigured: "settings.plugin.sync.error.not_configured",
  offline: "settings.plugin.sync.error.offline",
  passphraseFailed: "settings.plugin.sync.error.passphrase",
  quotaExceeded: "settings.plugin.sync.error.quota",
  server: "settings.plugin.sync.error.server",
  unknown: "settings.plugin.sync.error.unknown",
};

/** The shown text of a category; quota prefers the service's own message when there is one. */
export function categoryText(category: string | undefined, message?: string | null): string {
  if (category === "quotaExceeded" && message && message.trim()) return message;
  return t(isSyncErrorCategory(category) ? CATEGORY_TEXT[category] : "settings.plugin.sync.error.unknown");
}

/** The page's text of a failure, or of a status's lastError with its category; null for neither. */
export function failureText(err: unknown, category?: string | null): string | null {
  if ((err === undefined || err === null || err === "") && !category) return null;
  let message: string | null = null;
  if (err !== undefined && err !== null) {
    const m = syncErrorMessage(err);
    if (m.trim()) message = m;
  }
  const cat = category ?? (err !== undefined && err !== null ? syncErrorCategory(err) : "unknown");
  return categoryText(cat, message);
}

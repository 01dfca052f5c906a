// Navigation of the settings view: the reachable entries, where a target lands and which
// anchor it scrolls to.

export type SettingsTarget =
  | { kind: "category"; categoryId: string; anchor?: string }
  | { kind: "plugin"; fillId: string; anchor?: string };

export const CATEGORIES = ["general", "appearance", "editor", "files", "keybindings"] as const;

/** The reachable entry ids in their order: categories, "plugins", the sections, "about". */
export function reachableIds(sectionIds: readonly string[]): string[] {
  return [...CATEGORIES, "plugins", ...sectionIds.map((id) => `plugin:${id}`), "about"];
}

/** The entry a target maps to, or null. */
export function entryFor(target: SettingsTarget, reachable: readonly string[]): string | null {
  if (target.kind === "category") return reachable.includes(target.categoryId) ? target.categoryId : null;
  const id = `plugin:${target.fillId}`;
  if (reachable.includes(id)) return id;
  return reachable.includes("plugins") ? "plugins" : null;
}

/** The anchor to scroll to for a target. */
export function anchorFor(target: SettingsTarget, entry: string | null): string {
  if (target.anchor) return target.anchor;
  if (entry === "plugins") return "plugins";
  return target.kind === "category" ? target.categoryId : `plugin:${target.fillId}`;
}

/** A stored target: the object itself, or an entry id such as "keybindings" or "plugin:x". */
export function readTarget(raw: unknown): SettingsTarget | null {
  if (typeof raw === "string" && raw) {
    return raw.startsWith("plugin:") ? { kind: "plugin", fillId: raw.slice(7) } : { kind: "category", categoryId: raw };
  }
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  const anchor = typeof r.anchor === "string" ? r.anchor : undefined;
  if (r.kind === "category" && typeof r.categoryId === "string") return { kind: "category", categoryId: r.categoryId, anchor };
  if (r.kind === "plugin" && typeof r.fillId === "string") return { kind: "plugin", fillId: r.fillId, anchor };
  return null;
}

/** Section fills in the plug-ins' display order, then the view's order, then label; ids once. */
export function orderSections<T extends { id: string; pluginId: string; order: number; label: string }>(
  fills: readonly T[],
  displayOrder: readonly string[],
): T[] {
  const place = (id: string) => {
    const i = displayOrder.indexOf(id);
    return i < 0 ? displayOrder.length : i;
  };
  const seen = new Set<string>();
  return [...fills]
    .sort((a, b) => place(a.pluginId) - place(b.pluginId) || a.order - b.order || a.label.localeCompare(b.label))
    .filter((f) => (seen.has(f.id) ? false : (seen.add(f.id), true)));
}

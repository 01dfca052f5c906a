// Theme packs and font packs contributed by plug-ins.

export interface ThemeVariant {
  name: string;
  appearance: "dark" | "light";
  colors?: Partial<Record<keyof typeof COLOR_VARS, string>>;
  extended?: Partial<Record<keyof typeof EXTENDED_VARS, string>>;
  syntax?: Record<string, string>;
}

export interface ThemePack {
  id: string;
  name: string;
  author?: string;
  variants: ThemeVariant[];
}

export interface FontPack {
  id: string;
  [key: string]: unknown;
}

const COLOR_VARS = {
  bgPrimary: "--color-bg-primary",
  bgSecondary: "--color-bg-secondary",
  bgTertiary: "--color-bg-tertiary",
  bgElevated: "--color-bg-elevated",
  textPrimary: "--color-text-primary",
  textSecondary: "--color-text-secondary",
  textMuted: "--color-text-muted",
  accent: "--color-accent",
  accentDim: "--color-accent-dim",
  listActive: "--color-list-active",
  listInactive: "--color-list-inactive",
  border: "--color-border",
} as const;

const EXTENDED_VARS = {
  ghostHover: "--color-ghost-hover",
  ghostSelected: "--color-ghost-selected",
  error: "--color-error",
  warning: "--color-warning",
  success: "--color-success",
  info: "--color-info",
} as const;

/** Writes a variant's attribute and variables onto an element. */
export function applyVariant(root: HTMLElement, v: ThemeVariant): void {
  if (v.appearance === "light") root.setAttribute("data-theme", "light");
  else root.removeAttribute("data-theme");
  for (const [field, name] of Object.entries(COLOR_VARS)) {
    const value = v.colors?.[field as keyof typeof COLOR_VARS];
    if (value) root.style.setProperty(name, value);
  }
  for (const [field, name] of Object.entries(EXTENDED_VARS)) {
    const value = v.extended?.[field as keyof typeof EXTENDED_VARS];
    if (value) root.style.setProperty(name, value);
  }
  for (const [kind, value] of Object.entries(v.syntax ?? {})) root.style.setProperty(`--syntax-${kind}`, value);
}

export function createThemeRegistry(root: () => HTMLElement = () => document.documentElement) {
  const packs = new Map<string, ThemePack>();
  let active: string | null = null;

  function variantOf(id: string | null): ThemeVariant | undefined {
    if (!id) return undefined;
    const at = id.indexOf(":");
    if (at < 0) return undefined;
    return packs.get(id.slice(0, at))?.variants.find((v) => v.name === id.slice(at + 1));
  }

  function applyActive() {
    const v = variantOf(active);
    if (!v) return;
    requestAnimationFrame(() => applyVariant(root(), v));
  }

  return {
    register(pack: ThemePack): () => void {
      packs.set(pack.id, pack);
      if (active?.startsWith(`${pack.id}:`)) applyActive();
      return () => {
        if (packs.get(pack.id) === pack) packs.delete(pack.id);
      };
    },
    packs: () => [...packs.values()],
    /** Activates "<pack id>:<variant name>"; applied on the next animation frame. */
    setActive(id: string): void {
      active = id;
      applyActive();
    },
    active: () => active,
  };
}

export function createFontRegistry() {
  const packs = new Map<string, FontPack>();
  return {
    register(pack: FontPack): () => void {
      packs.set(pack.id, pack);
      return () => {
        if (packs.get(pack.id) === pack) packs.delete(pack.id);
      };
    },
    get: (id: string) => packs.get(id),
  };
}

export const themeRegistry = createThemeRegistry();
export const fontRegistry = createFontRegistry();

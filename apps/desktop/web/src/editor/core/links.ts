// Opening links from the editor: registered click handlers first (wikilinks), then the
// system opener for the schemes it may open. No other address is opened or navigated to.

import { openUrl } from "../../platform/window";

export interface LinkClickHandler {
  selector: string;
  handler(anchor: HTMLElement): boolean;
}

const handlers: LinkClickHandler[] = [];

export function registerLinkClickHandler(h: LinkClickHandler): () => void {
  handlers.push(h);
  return () => {
    const i = handlers.indexOf(h);
    if (i >= 0) handlers.splice(i, 1);
  };
}

const OPENABLE = new Set(["http:", "https:", "mailto:", "tel:"]);

/** The address when its scheme is one the system opener may open, else null. */
export function openableUrl(href: string): string | null {
  const trimmed = href.trim();
  if (!trimmed) return null;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  return OPENABLE.has(url.protocol) ? url.href : null;
}

/** Handles a click on an anchor inside the editor; answers whether it was claimed. */
export function handleLinkClick(anchor: HTMLElement, open: (url: string) => Promise<void> = openUrl): boolean {
  for (const h of handlers) {
    if (anchor.matches(h.selector) && h.handler(anchor)) return true;
  }
  const href = anchor.getAttribute("href");
  if (href === null) return false;
  const url = openableUrl(href);
  if (url) {
    open(url).catch((err) => console.error("Failed to open link:", err));
  }
  // Claimed either way: the page never navigates to a link inside the editor.
  return true;
}

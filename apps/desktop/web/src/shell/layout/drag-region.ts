// The window's drag region: a primary-button press on an element marked with the drag-region
// attribute itself (not on a control inside it) moves the native window; a double press
// maximises or restores it.

export const DRAG_REGION_ATTR = "data-drag-region";

export function installDragRegions(
  target: Pick<Document, "addEventListener" | "removeEventListener">,
  startDragging: () => Promise<void>,
  toggleMaximize?: () => Promise<void>,
): () => void {
  const down = (e: Event) => {
    const ev = e as MouseEvent;
    if (ev.button !== 0 || ev.defaultPrevented) return;
    const el = ev.target;
    if (!(el instanceof Element) || !el.hasAttribute(DRAG_REGION_ATTR)) return;
    ev.preventDefault();
    if (ev.detail === 2 && toggleMaximize) {
      void toggleMaximize().catch((err) => console.error("[Window] Failed to maximize", err));
      return;
    }
    void startDragging().catch((err) => console.error("[Window] Failed to start dragging", err));
  };
  target.addEventListener("mousedown", down);
  return () => target.removeEventListener("mousedown", down);
}

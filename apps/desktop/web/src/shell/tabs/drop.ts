// Pointer arithmetic of the tab strip: drop index, target index, auto-scroll speed, the scroll
// that keeps the active tab in view, and the shown name of a tab.

/** Index of the first tab whose horizontal middle lies right of the pointer, else the count. */
export function dropIndex(rects: readonly { left: number; width: number }[], pointerX: number): number {
  const i = rects.findIndex((r) => r.left + r.width / 2 > pointerX);
  return i < 0 ? rects.length : i;
}

/** Where the dragged tab lands: the drop index, one less when it lies past the dragged tab. */
export function targetIndex(drop: number | null, dragged: number): number {
  const to = drop ?? dragged;
  return to > dragged ? to - 1 : to;
}

const EDGE = 40;
const MAX_STEP = 14;

/** Pixels to scroll per frame (negative: left) for a pointer near the row's edges, else 0. */
export function autoScrollStep(pointerX: number, rowLeft: number, rowRight: number): number {
  const step = (depth: number) => Math.min(MAX_STEP, Math.max(2, (depth / EDGE) * MAX_STEP));
  if (pointerX < rowLeft + EDGE) return -step(rowLeft + EDGE - pointerX);
  if (pointerX > rowRight - EDGE) return step(pointerX - (rowRight - EDGE));
  return 0;
}

const ROOM = 48;

/** The scroll offset that leaves the tab 48 px of room, or null when it is already in view. */
export function scrollToReveal(tabLeft: number, tabRight: number, scrollLeft: number, viewWidth: number): number | null {
  if (tabRight + ROOM > scrollLeft + viewWidth) return tabRight + ROOM - viewWidth;
  if (tabLeft - ROOM < scrollLeft) return Math.max(0, tabLeft - ROOM);
  return null;
}

/** The file name without its extension; a leading dot is not an extension. */
export function tabLabel(fileName: string): string {
  const dot = fileName.lastIndexOf(".");
  return dot > 0 ? fileName.slice(0, dot) : fileName;
}

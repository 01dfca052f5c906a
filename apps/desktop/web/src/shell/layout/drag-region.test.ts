import { afterEach, describe, expect, it, vi } from "vitest";
import { DRAG_REGION_ATTR, installDragRegions } from "./drag-region";

describe("drag region", () => {
  let remove: (() => void) | null = null;
  afterEach(() => {
    remove?.();
    document.body.innerHTML = "";
  });

  it("drags from the bar itself, never from its controls or with another button", () => {
    document.body.innerHTML = `<header ${DRAG_REGION_ATTR}><div class="group"><button>b</button></div><div class="title">Vault</div></header>`;
    const start = vi.fn(async () => {});
    remove = installDragRegions(document, start);
    const press = (sel: string, button = 0) =>
      document.querySelector(sel)!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button }));
    press("button");
    press(".group");
    press("header", 2);
    expect(start).not.toHaveBeenCalled();
    press("header");
    expect(start).toHaveBeenCalledTimes(1);
    const maximize = vi.fn(async () => {});
    remove();
    remove = installDragRegions(document, start, maximize);
    document.querySelector("header")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 2 }));
    expect(maximize).toHaveBeenCalledTimes(1);
    expect(start).toHaveBeenCalledTimes(1);
    remove();
    remove = null;
    press("header");
    expect(start).toHaveBeenCalledTimes(1);
  });
});

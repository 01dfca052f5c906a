import { describe, expect, test, vi } from "vitest";
import { handleLinkClick, openableUrl, registerLinkClickHandler } from "./links";

describe("link opening", () => {
  test.each([
    ["https://example.com/a?b", "https://example.com/a?b"],
    ["http://example.com", "http://example.com/"],
    ["mailto:a@b.c", "mailto:a@b.c"],
    ["tel:+123", "tel:+123"],
    ["  HTTPS://Example.com  ", "https://example.com/"],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["data:text/html,x", null],
    ["tavo://auth?token=x", null],
    ["relative/page.md", null],
    ["", null],
  ])("%j opens as %j", (href, expected) => {
    expect(openableUrl(href)).toBe(expected);
  });

  test("only allowed schemes reach the opener, and nothing falls back to the page", () => {
    const open = vi.fn(() => Promise.resolve());
    const windowOpen = vi.spyOn(window, "open").mockImplementation(() => null);
    const a = document.createElement("a");
    for (const href of ["javascript:alert(1)", "file:///x", "https://ok.example/"]) {
      a.setAttribute("href", href);
      expect(handleLinkClick(a, open)).toBe(true);
    }
    expect(open.mock.calls).toEqual([["https://ok.example/"]]);
    expect(windowOpen).not.toHaveBeenCalled();
  });

  test("a registered handler whose selector matches claims the click first", () => {
    const open = vi.fn(() => Promise.resolve());
    const seen: string[] = [];
    const remove = registerLinkClickHandler({
      selector: "a[data-wikilink]",
      handler: (el) => (seen.push(el.getAttribute("data-target")!), true),
    });
    const a = document.createElement("a");
    a.setAttribute("data-wikilink", "");
    a.setAttribute("data-target", "Start");
    a.setAttribute("href", "https://x.example");
    expect(handleLinkClick(a, open)).toBe(true);
    remove();
    expect(seen).toEqual(["Start"]);
    expect(open).not.toHaveBeenCalled();
  });
});

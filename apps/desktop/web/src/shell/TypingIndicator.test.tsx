import { render } from "solid-js/web";
import { describe, expect, it, vi } from "vitest";

describe("typing indicator", () => {
  it("shows the running count with a bounce, then the auto-saved burst", async () => {
    vi.useFakeTimers();
    // Imported under fake timers so the counter's own timers are fake too.
    const { typingIndicator } = await import("../editor/document/typing");
    const { TypingIndicator } = await import("./TypingIndicator");
    const host = document.body.appendChild(document.createElement("div"));
    const dispose = render(() => <TypingIndicator />, host);
    const text = () => host.textContent;
    const bouncing = () => !!host.querySelector(".bounce");
    try {
      expect(text()).toBe("");
      for (let i = 0; i < 3; i++) typingIndicator.edit();
      expect(text()).toBe("3 char");
      expect(bouncing()).toBe(true);
      vi.advanceTimersByTime(300);
      expect(bouncing()).toBe(false);
      vi.advanceTimersByTime(1200);
      expect(text()).toBe("✓ auto saved +3");
      typingIndicator.reset();
      expect(text()).toBe("");
    } finally {
      dispose();
      host.remove();
      vi.useRealTimers();
    }
  });
});

import { describe, expect, it } from "vitest";
import { resolveImageSource } from "./image-source";

describe("image sources", () => {
  it.each([
    ["plot.png", "Notes/a.md", { kind: "vault", path: "Notes/plot.png" }],
    ["./img/plot.png", "Notes/a.md", { kind: "vault", path: "Notes/img/plot.png" }],
    ["../Assets/my%20plot.png", "Notes/a.md", { kind: "vault", path: "Assets/my plot.png" }],
    ["plot.png?raw#x", "a.md", { kind: "vault", path: "plot.png" }],
    ["/Assets/plot.png", "Notes/Deep/a.md", { kind: "vault", path: "Assets/plot.png" }],
    ["../../plot.png", "Notes/a.md", { kind: "none" }],
    ["a%2F..%2Fb.png", "a.md", { kind: "none" }],
    ["", "a.md", { kind: "none" }],
    ["https://example.org/p.png", "a.md", { kind: "remote", url: "https://example.org/p.png" }],
    ["//example.org/p.png", "a.md", { kind: "remote", url: "//example.org/p.png" }],
    ["file:///etc/passwd", "a.md", { kind: "remote", url: "file:///etc/passwd" }],
    ["data:image/png;base64,AAAA", "a.md", { kind: "inline", url: "data:image/png;base64,AAAA" }],
  ])("%s in %s", (src, note, want) => {
    expect(resolveImageSource(src, note)).toEqual(want);
  });
});

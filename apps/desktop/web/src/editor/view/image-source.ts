// Where a note's image comes from: a file of the vault (relative to the note's folder, or to the
// vault root with a leading "/"), an inline data address, or somewhere remote that the page's
// policy does not load.

export type ImageSource =
  | { kind: "vault"; path: string }
  | { kind: "inline"; url: string }
  | { kind: "remote"; url: string }
  | { kind: "none" };

const SCHEME = /^[a-zA-Z][a-zA-Z0-9+.-]*:/;

function decode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/** The source of `src` in the note at `notePath` (a vault path). */
export function resolveImageSource(src: string | null | undefined, notePath: string): ImageSource {
  const raw = (src ?? "").trim();
  if (!raw) return { kind: "none" };
  if (/^data:image\//i.test(raw)) return { kind: "inline", url: raw };
  if (SCHEME.test(raw) || raw.startsWith("//")) return { kind: "remote", url: raw };
  const bare = raw.replace(/[?#].*$/, "");
  if (!bare) return { kind: "none" };
  const names = bare.startsWith("/") ? [] : notePath.split("/").slice(0, -1);
  for (const part of bare.split("/")) {
    const name = decode(part);
    if (name === "" || name === ".") continue;
    if (name === "..") {
      if (names.length === 0) return { kind: "none" };
      names.pop();
      continue;
    }
    if (name.includes("/") || name.includes("\\")) return { kind: "none" };
    names.push(name);
  }
  return names.length ? { kind: "vault", path: names.join("/") } : { kind: "none" };
}

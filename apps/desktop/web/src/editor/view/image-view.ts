// The image node in the editor: a vault image is loaded from the vault (relative to the note's
// folder); a remote one is not requested at all, so the page's policy has nothing to refuse,
// and shows its alt text with a note instead, as does an image that cannot be found.

import type { Node as PMNode } from "prosemirror-model";
import type { NodeView } from "prosemirror-view";
import { t } from "../../i18n";
import { vaultFileUrl, type VaultFileUrl } from "../../platform/vault-file";
import { resolveImageSource } from "./image-source";

function placeholder(dom: HTMLElement, alt: string, note: string) {
  dom.replaceChildren();
  dom.classList.add("md-image--placeholder");
  dom.setAttribute("role", "img");
  dom.setAttribute("aria-label", alt ? `${alt} (${note})` : note);
  if (alt) {
    const text = document.createElement("span");
    text.className = "md-image-alt";
    text.textContent = alt;
    dom.append(text);
  }
  const hint = document.createElement("span");
  hint.className = "md-image-note";
  hint.textContent = note;
  dom.append(hint);
}

export function imageNodeView(notePath: () => string) {
  return (node: PMNode): NodeView => {
    const dom = document.createElement("div");
    dom.className = "md-image";
    const { src, alt, title, width, height } = node.attrs as Record<string, string | number | null>;
    const altText = typeof alt === "string" ? alt : "";
    const source = resolveImageSource(typeof src === "string" ? src : null, notePath());
    let loaded: VaultFileUrl | null = null;
    let gone = false;

    const show = (url: string) => {
      const img = document.createElement("img");
      img.alt = altText;
      if (typeof title === "string" && title) img.title = title;
      if (width) img.width = Number(width);
      if (height) img.height = Number(height);
      img.draggable = false;
      img.addEventListener("error", () => placeholder(dom, altText, t("editor.image.missing")), { once: true });
      img.src = url;
      dom.replaceChildren(img);
    };

    if (source.kind === "inline") show(source.url);
    else if (source.kind === "remote") placeholder(dom, altText, t("editor.image.remote_blocked"));
    else if (source.kind === "none") placeholder(dom, altText, t("editor.image.missing"));
    else {
      dom.dataset.vaultPath = source.path;
      void vaultFileUrl(source.path).then((file) => {
        if (gone) {
          file?.release();
          return;
        }
        loaded = file;
        if (file) show(file.url);
        else placeholder(dom, altText, t("editor.image.missing"));
      });
    }

    return {
      dom,
      update: (next) => next.type === node.type && next.attrs.src === node.attrs.src && next.attrs.alt === node.attrs.alt,
      ignoreMutation: () => true,
      destroy: () => {
        gone = true;
        loaded?.release();
      },
    };
  };
}

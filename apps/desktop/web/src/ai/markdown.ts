// Assistant answers as Markdown, built as DOM nodes from the syntax tree. Every piece of text
// enters the page as a text node; HTML is shown as code, images are never loaded, and only
// addresses the system opener may open become links (opened through it, never in the page).

import { unified } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import { openableUrl } from "../editor/core/links";
import type { MdNode } from "../editor/markdown/types";

const baseParser = unified().use(remarkParse).use(remarkGfm).freeze();

export type ParseSyntax = (markdown: string) => MdNode;

export function parseAnswer(text: string, parse?: ParseSyntax | null): MdNode {
  try {
    return parse ? parse(text) : (baseParser.parse(text) as unknown as MdNode);
  } catch {
    return { type: "root", children: [{ type: "paragraph", children: [{ type: "text", value: text }] }] };
  }
}

export interface RenderOptions {
  openUrl: (url: string) => void;
}

const TAGS: Record<string, string> = {
  paragraph: "p",
  strong: "strong",
  emphasis: "em",
  delete: "s",
  blockquote: "blockquote",
};

function el(tag: string, cls?: string): HTMLElement {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  return e;
}

function inlineCode(text: string): HTMLElement {
  const code = el("code", "ai-md-code");
  code.textContent = text;
  return code;
}


export function renderTree(tree: MdNode, opts: RenderOptions): DocumentFragment {
  const frag = document.createDocumentFragment();
  for (const child of tree.children ?? []) frag.append(renderNode(child, opts));
  return frag;
}

function renderChildren(node: MdNode, into: HTMLElement, opts: RenderOptions) {
  for (const child of node.children ?? []) into.append(renderNode(child, opts));
}

function renderNode(node: MdNode, opts: RenderOptions): Node {
  const tag = TAGS[node.type];
  if (tag) {
    const e = el(tag);
    renderChildren(node, e, opts);
    return e;
  }
  switch (node.type) {
    case "text":
      return document.createTextNode(node.value ?? "");
    case "inlineCode":
    case "html":
      return inlineCode(node.value ?? "");
    case "break":
      return el("br");
    case "thematicBreak":
      return el("hr");
    case "code": {
      const pre = el("pre", "ai-md-pre");
      const code = el("code");
      if (typeof node.lang === "string" && node.lang) pre.dataset.language = node.lang;
      code.textContent = node.value ?? "";
      pre.append(code);
      return pre;
    }
    case "heading": {
      const depth = Math.min(6, Math.max(1, Number(node.depth) || 1));
      const e = el(`h${depth}`);
      renderChildren(node, e, opts);
      return e;
    }
    case "list": {
      const ordered = node.ordered === true;
      const e = el(ordered ? "ol" : "ul");
      if (ordered && typeof node.start === "number" && node.start > 1) e.setAttribute("start", String(node.start));
      if ((node.children ?? []).some((c) => typeof c.checked === "boolean")) e.classList.add("ai-md-tasks");
      renderChildren(node, e, opts);
      return e;
    }
    case "listItem": {
      const li = el("li");
      if (typeof node.checked === "boolean") {
        const box = document.createElement("input");
        box.type = "checkbox";
        box.checked = node.checked;
        box.disabled = true;
        li.append(box);
      }
      // Tight items hold their text without paragraph margins.
      for (const child of node.children ?? []) {
        if (child.type === "paragraph" && node.spread !== true) {
          const span = el("span");
          renderChildren(child, span, opts);
          li.append(span);
        } else li.append(renderNode(child, opts));
      }
      return li;
    }
    case "link": {
      const url = openableUrl(typeof node.url === "string" ? node.url : "");
      if (!url) {
        const span = el("span", "ai-md-plain-link");
        renderChildren(node, span, opts);
        return span;
      }
      const a = el("a", "ai-md-link");
      a.setAttribute("role", "link");
      a.tabIndex = 0;
      a.title = url;
      renderChildren(node, a, opts);
      const open = (e: Event) => {
        e.preventDefault();
        opts.openUrl(url);
      };
      a.addEventListener("click", open);
      a.addEventListener("keydown", (e) => (e as KeyboardEvent).key === "Enter" && open(e));
      return a;
    }
    case "image": {
      const span = el("span", "ai-md-image");
      const alt = typeof node.alt === "string" && node.alt ? node.alt : "";
      span.textContent = alt || (typeof node.url === "string" ? node.url : "");
      return span;
    }
    case "wikilink": {
      const span = el("span", "ai-md-wikilink");
      const target = String(node.target ?? "");
      const alias = typeof node.alias === "string" && node.alias ? node.alias : null;
      span.textContent = alias ?? (typeof node.value === "string" && node.value ? node.value : target);
      span.title = target;
      return span;
    }
    case "table": {
      const wrap = el("div", "ai-md-table");
      const table = el("table");
      (node.children ?? []).forEach((row, i) => {
        const tr = el("tr");
        for (const cell of row.children ?? []) {
          const c = el(i === 0 ? "th" : "td");
          renderChildren(cell, c, opts);
          tr.append(c);
        }
        table.append(tr);
      });
      wrap.append(table);
      return wrap;
    }
    default: {
      if (node.children?.length) {
        const span = el("span");
        renderChildren(node, span, opts);
        return span;
      }
      const text = typeof node.target === "string" ? node.target : typeof node.value === "string" ? node.value : "";
      return document.createTextNode(text);
    }
  }
}


const FENCE = /^ {0,3}(`{3,}|~{3,})/;
// After a blank line these lines may continue the block before it (a loose list, an indented
// continuation), so no block ends there.
const CONTINUES = /^(\s|[-*+](\s|$)|\d{1,9}[.)](\s|$))/;

/**
 * The blocks of a growing answer: every block but the last ends at a blank line (outside a code
 * fence) that later text cannot join to the next line, so its rendering stays valid while text
 * is appended. Scanning resumes where it stopped as long as the text only grows.
 */
export class AnswerBlocks {
  private text = "";
  private ends: number[] = [];
  private next = 0;
  private fence: string | null = null;
  private blank = false;

  private end(at: number) {
    if (this.ends[this.ends.length - 1] !== at) this.ends.push(at);
  }

  update(text: string): string[] {
    if (!text.startsWith(this.text)) {
      this.ends = [];
      this.next = 0;
      this.fence = null;
      this.blank = false;
    }
    this.text = text;
    for (let nl = text.indexOf("\n", this.next); nl >= 0; nl = text.indexOf("\n", this.next)) {
      const line = text.slice(this.next, nl);
      if (this.fence) {
        if (line.trim().startsWith(this.fence) && /^[`~]+$/.test(line.trim())) this.fence = null;
      } else {
        const blank = line.trim() === "";
        if (this.blank && !blank && !CONTINUES.test(line)) this.end(this.next);
        const open = FENCE.exec(line);
        if (open) this.fence = open[1];
        this.blank = blank;
      }
      this.next = nl + 1;
    }
    // A line still being written ends the block before it once its start cannot become one
    // that continues it.
    const rest = text.slice(this.next, this.next + 1);
    if (!this.fence && this.blank && rest && !/[\s\-*+\d]/.test(rest)) this.end(this.next);
    const out: string[] = [];
    let from = 0;
    for (const end of this.ends) {
      out.push(text.slice(from, end));
      from = end;
    }
    out.push(text.slice(from));
    return out;
  }
}

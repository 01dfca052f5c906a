import { describe, expect, test } from "vitest";
import { createDefaultBridge } from "../editor/markdown/default";
import { AnswerBlocks, parseAnswer, renderTree } from "./markdown";

function render(text: string, withBridge = false) {
  const opened: string[] = [];
  const host = document.createElement("div");
  const bridge = withBridge ? createDefaultBridge() : null;
  host.append(renderTree(parseAnswer(text, bridge ? (m) => bridge.parseSyntax(m) : null), { openUrl: (u) => opened.push(u) }));
  return { host, opened };
}

describe("hostile answer text stays text", () => {
  test.each([
    ["a javascript link", "[x](javascript:alert(1))", "x"],
    ["a data link", "[y](data:text/html,<b>hi</b>)", "y"],
    ["a relative link", "[z](notes/a.md)", "z"],
    ["raw html", 'before <img src=x onerror="alert(1)"> after', 'before <img src=x onerror="alert(1)"> after'],
    ["an html block", "<script>alert(1)</script>", "<script>alert(1)</script>"],
    ["an image", "![cat](http://127.0.0.1:9/cat.png)", "cat"],
    ["an image without alt", "![](http://127.0.0.1:9/cat.png)", "http://127.0.0.1:9/cat.png"],
    ["an autolink to a bad scheme", "<vbscript:msgbox>", "vbscript:msgbox"],
  ])("%s", (_name, text, shown) => {
    const { host } = render(text);
    expect(host.querySelectorAll("img, script, iframe, object, embed, [onerror], [href], [src]").length).toBe(0);
    expect(host.querySelectorAll("a").length).toBe(0);
    expect(host.textContent).toBe(shown);
  });

  test("html shows as inline code; a link opens only through the opener", () => {
    const { host, opened } = render("Use <b>bold</b> and [docs](https://example.org/x?a=1) or [mail](mailto:a@b.c)");
    expect([...host.querySelectorAll("code")].map((c) => c.textContent)).toEqual(["<b>", "</b>"]);
    const links = [...host.querySelectorAll("a")];
    expect(links.map((a) => [a.textContent, a.getAttribute("href"), a.getAttribute("target")])).toEqual([
      ["docs", null, null],
      ["mail", null, null],
    ]);
    links[0].dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
    expect(opened).toEqual(["https://example.org/x?a=1"]);
  });
});

describe("rendering", () => {
  test("blocks, lists with tasks, code and headings", () => {
    const { host } = render("####### seven\n\n# One\n\n3. c\n4. d\n\n- [x] done\n- [ ] todo\n\n```ts\nlet a = 1;\n```\n\n~~gone~~ **b** *i*");
    expect(host.querySelector("h1")?.textContent).toBe("One");
    expect(host.querySelector("ol")?.getAttribute("start")).toBe("3");
    const boxes = [...host.querySelectorAll<HTMLInputElement>("ul.ai-md-tasks input")];
    expect(boxes.map((b) => [b.checked, b.disabled])).toEqual([[true, true], [false, true]]);
    expect(host.querySelector("pre")?.dataset.language).toBe("ts");
    expect(host.querySelector("pre code")?.textContent).toBe("let a = 1;");
    expect(["s", "strong", "em"].map((t) => host.querySelector(t)?.textContent)).toEqual(["gone", "b", "i"]);
  });

  test("wikilinks through the editor's bridge show the alias with the target as tooltip", () => {
    const { host } = render("See [[notes/plan|the plan]] and [[other]]", true);
    const spans = [...host.querySelectorAll<HTMLElement>(".ai-md-wikilink")];
    expect(spans.map((s) => [s.textContent, s.title])).toEqual([
      ["the plan", "notes/plan"],
      ["other", "other"],
    ]);
  });

  test("a table keeps its header row", () => {
    const { host } = render("| a | b |\n|---|---|\n| 1 | 2 |");
    expect([...host.querySelectorAll("th")].map((c) => c.textContent)).toEqual(["a", "b"]);
    expect([...host.querySelectorAll("td")].map((c) => c.textContent)).toEqual(["1", "2"]);
  });
});

describe("blocks of a growing answer", () => {
  const html = (text: string) => render(text).host.innerHTML;
  test.each([
    ["paragraphs and a heading", "# T\n\nfirst\n\nsecond\n\n> quote\n", ["# T\n\n", "first\n\n", "second\n\n", "> quote\n"]],
    ["a fence with blank lines", "a\n\n```\nx\n\ny\n```\n\nb", ["a\n\n", "```\nx\n\ny\n```\n\n", "b"]],
    ["an unclosed fence", "a\n\n~~~\nx\n\ny", ["a\n\n", "~~~\nx\n\ny"]],
    ["a loose list and its indented continuation", "- a\n\n- b\n\n  more\n\n1. c\n\nend", ["- a\n\n- b\n\n  more\n\n1. c\n\n", "end"]],
    ["a last line still being written", "a\n\nb", ["a\n\n", "b"]],
  ])("%s", (_name, text, want) => {
    expect(new AnswerBlocks().update(text)).toEqual(want);
    // Fed delta by delta it splits the same, and the blocks render as the whole text does.
    const growing = new AnswerBlocks();
    let got: string[] = [];
    for (let i = 1; i <= text.length; i += 3) got = growing.update(text.slice(0, i));
    got = growing.update(text);
    expect(got).toEqual(want);
    expect(got.map(html).join("")).toBe(html(text));
  });

  test("text that is not a continuation is split afresh", () => {
    const blocks = new AnswerBlocks();
    blocks.update("one\n\ntwo\n\nthree");
    expect(blocks.update("four\n\nfive")).toEqual(["four\n\n", "five"]);
  });
});

import { describe, expect, test } from "vitest";
import { groupByNote, markTerms, readableSnippet, repeatsHeading } from "./snippet";
import type { SimpleSearchHit } from "./types";

const hit = (docId: string, sectionPath: string[], snippet: string, kind: SimpleSearchHit["kind"] = "Prose"): SimpleSearchHit =>
  ({ docId, sectionPath, sectionOrdinal: 0, snippet, kind, score: 1 }) as SimpleSearchHit;

describe("search snippets", () => {
  test.each([
    ["See [[Notes/First]] now", "See First now"],
    ["See [[Notes/First.md|the first]] now", "See the first now"],
    ["[[Guide#Setup]] and [[a|b]]", "Guide and b"],
    ["no links", "no links"],
  ])("wikilinks read as their text: %s", (raw, shown) => expect(readableSnippet(raw)).toBe(shown));

  test("a heading hit does not repeat its heading", () => {
    expect(repeatsHeading(hit("a.md", ["Guide", "Usage"], "## Usage", "Heading"))).toBe(true);
    expect(repeatsHeading(hit("a.md", ["Guide", "Usage"], "The usage of it"))).toBe(false);
    expect(repeatsHeading(hit("a.md", [], "Usage"))).toBe(false);
  });

  test("terms are marked case-insensitively; a regular expression marks its matches", () => {
    const marked = (parts: { text: string; mark: boolean }[]) => parts.filter((p) => p.mark).map((p) => p.text);
    expect(marked(markTerms("The Quokka met a quokka.", "quokka"))).toEqual(["Quokka", "quokka"]);
    expect(markTerms("plain", "zzz")).toEqual([{ text: "plain", mark: false }]);
    expect(marked(markTerms("a1 b22 c", "\\d+", "regex"))).toEqual(["1", "22"]);
    expect(marked(markTerms("Aa aa", "aa", "regex", true))).toEqual(["aa"]);
    expect(markTerms("text", "(", "regex")).toEqual([{ text: "text", mark: false }]);
    expect(markTerms("a.b", "a.b").map((p) => p.mark)).toEqual([true]);
  });

  test("hits of one note are gathered after its best one", () => {
    const items = [hit("a.md", [], "1"), hit("b.md", [], "2"), hit("a.md", [], "3"), hit("c.md", [], "4"), hit("b.md", [], "5")];
    expect(groupByNote(items).map((h) => h.snippet)).toEqual(["1", "3", "2", "5", "4"]);
  });
});

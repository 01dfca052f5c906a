// @vitest-environment node
// Parse then serialise real Markdown written elsewhere: one pass reaches a fixpoint and no
// word of the source is lost.

import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, test } from "vitest";
import { createDefaultBridge } from "./default";
import type { MdNode } from "./types";

const WEB_ROOT = resolve(__dirname, "../../..");
const SPEC = resolve(WEB_ROOT, "../../../tests/corpora/node_modules/commonmark-spec/spec.txt");

function specExamples(): { name: string; text: string }[] {
  const text = readFileSync(SPEC, "utf8").replace(/\r\n?/g, "\n").replace(/^<!-- END TESTS -->[\s\S]*/m, "");
  const out: { name: string; text: string }[] = [];
  const re = /^`{32} example\n([\s\S]*?)^\.\n[\s\S]*?^`{32}$/gm;
  for (let m = re.exec(text), n = 1; m; m = re.exec(text), n++) {
    out.push({ name: `commonmark example ${n}`, text: m[1].replace(/→/g, "\t") });
  }
  return out;
}

function packageDocs(): { name: string; text: string }[] {
  const out: { name: string; text: string }[] = [];
  const visit = (dir: string, depth: number) => {
    for (const entry of readdirSync(dir)) {
      const path = join(dir, entry);
      let st;
      try {
        st = statSync(path);
      } catch {
        continue;
      }
      if (st.isDirectory()) {
        if (depth < 3 && entry !== ".bin" && entry !== "node_modules") visit(path, depth + 1);
      } else if (/^(readme|changelog)(\.md|\.markdown)?$/i.test(entry) && st.size < 400_000) {
        out.push({ name: path.slice(WEB_ROOT.length + 1), text: readFileSync(path, "utf8") });
      }
    }
  };
  visit(join(WEB_ROOT, "node_modules"), 0);
  return out;
}

// Words of a syntax tree: every literal value, address, alternative text and title.
function words(tree: MdNode): Map<string, number> {
  const counts = new Map<string, number>();
  const add = (s: unknown) => {
    if (typeof s !== "string") return;
    for (const w of s.match(/[\p{L}\p{N}]+/gu) ?? []) counts.set(w, (counts.get(w) ?? 0) + 1);
  };
  const walk = (n: MdNode) => {
    // A line-break tag is read as a line break: its name is markup, not a word.
    if (n.type === "html") n = { ...n, value: String(n.value).replace(/<br\s*\/?>/gi, " ") };
    for (const key of ["value", "url", "alt", "title", "target", "alias", "lang", "meta", "label"]) add(n[key]);
    for (const c of n.children ?? []) walk(c);
  };
  walk(tree);
  return counts;
}

function lostWords(before: Map<string, number>, after: Map<string, number>): string[] {
  return [...before].filter(([w, n]) => (after.get(w) ?? 0) < n).map(([w]) => w);
}

const bridge = createDefaultBridge();

function check(text: string) {
  const once = bridge.stringify(bridge.parse(text));
  const twice = bridge.stringify(bridge.parse(once));
  expect(twice).toBe(once);
  expect(lostWords(words(bridge.parseSyntax(text)), words(bridge.parseSyntax(once)))).toEqual([]);
}

describe.skipIf(!existsSync(SPEC))("commonmark-spec examples", () => {
  const examples = existsSync(SPEC) ? specExamples() : [];
  test.each(examples)("$name", ({ text }) => check(text), 60_000);
});

describe("README and CHANGELOG files of the front end's packages", () => {
  // Large package READMEs take seconds on a loaded machine.
  test.each(packageDocs())("$name", ({ text }) => check(text), 60_000);
});

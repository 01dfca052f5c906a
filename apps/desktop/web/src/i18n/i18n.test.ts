import { describe, expect, it } from "vitest";
import { en } from "./en";
import { fill, lookup, resolveLanguage, TABLES } from "./index";
import { ja } from "./ja";
import { ko } from "./ko";

const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

describe("language tables", () => {
  it("hold the same 627 keys in the same order", () => {
    expect(Object.keys(en)).toHaveLength(627);
    expect(Object.keys(ko)).toEqual(Object.keys(en));
    expect(Object.keys(ja)).toEqual(Object.keys(en));
  });

  it("use the same placeholders in every language", () => {
    const withPlaceholders = Object.entries(en).filter(([, text]) => placeholders(text).length > 0);
    expect(withPlaceholders).toHaveLength(39);
    for (const [key, text] of Object.entries(en)) {
      const k = key as keyof typeof en;
      expect([key, placeholders(ko[k])]).toEqual([key, placeholders(text)]);
      expect([key, placeholders(ja[k])]).toEqual([key, placeholders(text)]);
    }
  });

  it("have _one and _other forms in pairs", () => {
    for (const key of Object.keys(en).filter((k) => k.endsWith("_one")))
      expect(en).toHaveProperty([key.replace(/_one$/, "_other")]);
  });

  it("translate the texts other tables quote", () => {
    expect([ko["settings.nav.general"], ja["settings.nav.general"]]).toEqual(["일반", "一般"]);
    expect([ko["typing.auto_saved"], ja["typing.auto_saved"]]).toEqual(["자동 저장됨", "自動保存"]);
    expect([ko["search.results.count"], ja["search.results.count"]]).toEqual(["{{count}}개 결과", "{{count}} 件"]);
  });
});

describe("choosing the language", () => {
  it.each([
    ["ko", [], "ko"],
    ["ja", ["ko-KR"], "ja"],
    ["en", ["ja"], "en"],
    ["fr", ["ko"], "en"],
    ["system", ["ko-KR", "en"], "ko"],
    ["system", ["pt-BR"], "en"],
    ["system", ["JA-JP"], "ja"],
    ["system", [], "en"],
  ] as const)("setting %s with %j gives %s", (setting, preferred, language) => {
    expect(resolveLanguage(setting, preferred)).toBe(language);
  });

  it("uses the single preferred language when there is no list", () => {
    expect(resolveLanguage("system", undefined, "ko")).toBe("ko");
  });
});

describe("texts", () => {
  it("fills placeholders that have values and keeps the rest", () => {
    expect(fill(en["sync.indicator.uploading"], { completed: 3, total: 10 })).toBe("Uploading 3/10");
    expect(fill("{{a}} and {{b}}", { a: 1 })).toBe("1 and {{b}}");
  });

  it("falls back to English for a key a table lacks", () => {
    const saved = TABLES.ko;
    TABLES.ko = { ...saved, "app.title.vault_fallback": undefined };
    try {
      expect(lookup("ko", "app.title.vault_fallback")).toBe("Vault");
      expect(lookup("ko", "no.such.key")).toBeUndefined();
    } finally {
      TABLES.ko = saved;
    }
  });
});

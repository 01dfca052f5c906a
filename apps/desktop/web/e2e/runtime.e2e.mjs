// The front-end runtime in a real browser: first launch, theme and language from the system.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

const ready = (page) =>
  page.waitForFunction(() => document.querySelector(".app-root")?.dataset.pluginsReady === "true", null, {
    timeout: 10000,
  });

const appearance = (page) =>
  page.evaluate(() => ({
    theme: document.documentElement.getAttribute("data-theme"),
    background: getComputedStyle(document.body).backgroundColor,
    surface: getComputedStyle(document.documentElement).getPropertyValue("--color-bg-primary").trim(),
    themeColor: document.querySelector('meta[name="theme-color"]').content,
    lang: document.documentElement.lang,
    title: document.querySelector('[data-testid="titlebar-title"]').textContent,
  }));

export default (test) => {
  test("first launch starts from the defaults and writes no settings file", async ({ page, home }) => {
    await page.emulateMedia({ colorScheme: "dark" });
    await ready(page);
    assert.deepEqual(await appearance(page), {
      theme: null,
      background: "rgb(26, 26, 26)",
      surface: "#1a1a1a",
      themeColor: "#1a1a1a",
      lang: "en",
      title: "Vault",
    });
    assert.equal(await page.evaluate(() => document.body.dataset.accessibilityDisabled), "true");
    assert.ok(
      await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--font-ui").includes('"Norvi Sans"')),
    );
    assert.equal(fs.existsSync(path.join(home, ".tavo", "settings.json")), false);
    assert.deepEqual(
      await page.evaluate(() => JSON.parse(localStorage.getItem("settings-cache"))),
      { theme: "system", language: "system", fontUi: "Norvi Sans", fontEditor: "Norvi Sans", fontMono: "Norvi Sans Code" },
    );
  });

  test("the theme follows the system scheme without a reload", async ({ page }) => {
    await page.emulateMedia({ colorScheme: "dark" });
    await ready(page);
    await page.evaluate(() => (window.__sameDocument = true));
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");
    const light = await appearance(page);
    assert.deepEqual([light.background, light.surface, light.themeColor], ["rgb(255, 255, 255)", "#fafafa", "#ffffff"]);
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => !document.documentElement.hasAttribute("data-theme"));
    assert.equal((await appearance(page)).surface, "#1a1a1a");
    assert.equal(await page.evaluate(() => window.__sameDocument), true);
  });

  test("the interface language follows the system language", async ({ browser, url }) => {
    for (const [locale, lang, title] of [
      ["ko-KR", "ko", "보관함"],
      ["ja-JP", "ja", "保管庫"],
      ["pt-BR", "en", "Vault"],
    ]) {
      const context = await browser.newContext({ locale });
      try {
        const page = await context.newPage();
        await page.goto(url);
        await ready(page);
        const a = await appearance(page);
        assert.deepEqual([a.lang, a.title], [lang, title], locale);
        if (lang === "ja") {
          const font = await page.evaluate(() => document.documentElement.style.getPropertyValue("--font-ui"));
          assert.match(font, /^"Emoji", "Hiragino Sans", .*"Noto Sans CJK JP"/);
        }
      } finally {
        await context.close();
      }
    }
  });
};

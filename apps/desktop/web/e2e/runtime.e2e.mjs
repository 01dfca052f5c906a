// The front-end runtime in a real browser: first launch, theme and language from the system.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { ready } from "./page.mjs";

// A language table read from its source: key to text.
function table(name) {
  const source = fs.readFileSync(new URL(`../src/i18n/${name}.ts`, import.meta.url), "utf8");
  const out = new Map();
  for (const m of source.matchAll(/^\s*"([^"]+)":\s*("(?:[^"\\]|\\.)*"),?$/gm)) out.set(m[1], JSON.parse(m[2]));
  return out;
}

const appearance = (page) =>
  page.evaluate(() => ({
    theme: document.documentElement.getAttribute("data-theme"),
    background: getComputedStyle(document.body).backgroundColor,
    surface: getComputedStyle(document.documentElement).getPropertyValue("--color-bg-primary").trim(),
    themeColor: document.querySelector('meta[name="theme-color"]').content,
    lang: document.documentElement.lang,
    title: document.querySelector('[data-testid="titlebar-title"]').textContent,
  }));

// First launches: the server opens no vault of its own.
export const serveVault = false;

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
  // These two write settings: they stay after the first-launch checks above.
  const openSettings = async (page, entry) => {
    await ready(page);
    await page.keyboard.press("Control+Comma");
    await page.waitForSelector('[data-testid="settings-view"]');
    await page.click(`[data-testid="settings-nav"][data-entry="${entry}"]`);
  };

  test("a recorded keybinding is saved to the settings file and works after a reload", async ({ page, home }) => {
    await openSettings(page, "keybindings");
    await page.click('.keybindings-row[data-command-id="panel.toggleBottom"]');
    await page.waitForSelector(".keybindings-record");
    await page.keyboard.press("Control+Alt+KeyY");
    await page.waitForFunction(
      () => document.querySelector('.keybindings-row[data-command-id="panel.toggleBottom"] .keybindings-reset') !== null,
    );
    const file = path.join(home, ".tavo", "settings.json");
    const deadline = Date.now() + 5000;
    let saved;
    while (Date.now() < deadline) {
      saved = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : null;
      if (saved?.keybindings?.overrides?.["panel.toggleBottom"]) break;
      await page.waitForTimeout(100);
    }
    assert.equal(saved?.keybindings?.overrides?.["panel.toggleBottom"], "$mod+Alt+KeyY");

    await page.reload({ waitUntil: "load" });
    await ready(page);
    assert.equal(await page.$('[data-testid="bottom-panel"]'), null);
    await page.keyboard.press("Control+Alt+KeyY");
    await page.waitForSelector('[data-testid="bottom-panel"]', { timeout: 5000 });
    // The default key no longer toggles it.
    await page.keyboard.press("Control+KeyJ");
    await page.waitForTimeout(300);
    assert.notEqual(await page.$('[data-testid="bottom-panel"]'), null);
  });

  test("choosing a language in the settings switches the interface at once", async ({ page, home }) => {
    await openSettings(page, "appearance");
    await page.selectOption('[data-testid="settings-language"]', "ko");
    await page.waitForFunction(() => document.documentElement.lang === "ko");
    assert.equal(
      await page.textContent('[data-testid="settings-nav"][data-entry="general"]').then((t) => t.trim()),
      "일반",
    );
    // No text on screen is still the English one of a key whose Korean text differs.
    const en = table("en");
    const ko = table("ko");
    const stale = new Set();
    for (const [key, text] of en) if (ko.get(key) !== text && !text.includes("{{")) stale.add(text);
    // Tab names stay English in every language.
    for (const name of ["Settings", "Untitled", "Graph", "Advanced Search"]) stale.delete(name);
    const visibleTexts = () => page.evaluate(() => {
      const out = [];
      const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const text = n.textContent.trim();
        // Command labels, categories and plug-in names stay English.
        if (n.parentElement?.closest('.keybindings-group, [data-testid="settings-plugin"]')) continue;
        if (text && n.parentElement?.checkVisibility()) out.push(text);
      }
      for (const el of document.querySelectorAll("[placeholder], [title], [aria-label]")) {
        for (const a of ["placeholder", "title", "aria-label"]) if (el.getAttribute(a)) out.push(el.getAttribute(a));
      }
      return out;
    });
    const found = new Set();
    const entries = await page.$$eval('[data-testid="settings-nav"]', (els) => els.map((e) => e.dataset.entry));
    for (const entry of entries) {
      await page.click(`[data-testid="settings-nav"][data-entry="${entry}"]`);
      await page.waitForTimeout(100);
      for (const text of await visibleTexts()) if (stale.has(text)) found.add(`${entry}: ${text}`);
    }
    assert.deepEqual([...found], []);
    await page.click('[data-testid="settings-nav"][data-entry="appearance"]');
    await page.selectOption('[data-testid="settings-language"]', "ja");
    await page.waitForFunction(() => document.documentElement.lang === "ja");
    // The choice is written in the background: reload once the file holds it.
    const file = path.join(home, ".tavo", "settings.json");
    for (const deadline = Date.now() + 5000; Date.now() < deadline; await page.waitForTimeout(100)) {
      if (fs.existsSync(file) && fs.readFileSync(file, "utf8").includes('"ja"')) break;
    }
    await page.reload({ waitUntil: "load" });
    await ready(page);
    assert.equal((await appearance(page)).title, "保管庫");
  });
};

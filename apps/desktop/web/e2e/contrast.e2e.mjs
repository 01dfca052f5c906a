// Colour contrast in both themes, read from the computed styles of the page: the primary buttons
// (Save, Open Account, Sign in, Approve, Send) and the theme's text colours on its surfaces all
// reach 4.5:1.
import assert from "node:assert/strict";
import { ready } from "./page.mjs";

// Relative luminance contrast of two computed "rgb(...)"/"rgba(...)" colours, the second opaque.
function contrast(fg, bg) {
  const parse = (c) => c.match(/[\d.]+/g).map(Number);
  const [br, bgc, bb] = parse(bg);
  let [r, g, b, a = 1] = parse(fg);
  [r, g, b] = [r * a + br * (1 - a), g * a + bgc * (1 - a), b * a + bb * (1 - a)];
  const lum = ([x, y, z]) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(x) + 0.7152 * f(y) + 0.0722 * f(z);
  };
  const [l1, l2] = [lum([r, g, b]), lum([br, bgc, bb])].sort((p, q) => q - p);
  return (l1 + 0.05) / (l2 + 0.05);
}

// An element that a re-render detached has no computed colours: the read is repeated until the
// connected element answers.
async function colours(page, selector) {
  for (let attempt = 0; ; ++attempt) {
    const c = await page
      .locator(selector)
      .first()
      .evaluate((el) => {
        const s = getComputedStyle(el);
        return { fg: s.color, bg: s.backgroundColor, text: el.textContent.trim() };
      })
      .catch(() => null);
    if (c && /\d/.test(c.fg) && /\d/.test(c.bg)) return c;
    if (attempt >= 100) throw new Error(`no computed colours for ${selector}`);
    await page.waitForTimeout(100);
  }
}

export default (test) => {
  test("primary controls and text reach 4.5:1 in the dark and the light theme", async ({ page }) => {
    await ready(page);
    await page.keyboard.press("Control+Comma");
    await page.waitForSelector('[data-testid="settings-view"]');
    const failures = [];
    for (const scheme of ["dark", "light"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForFunction((s) => (document.documentElement.getAttribute("data-theme") === "light") === (s === "light"), scheme);
      const checks = [];
      await page.click('[data-testid="settings-nav"][data-entry="plugin:ai-chat.settings"]');
      await page.locator('[data-state="ready"] > [data-testid="ai-settings-save"]').waitFor({ timeout: 10000 });
      checks.push(["Save", await colours(page, '[data-testid="ai-settings-save"]')]);
      checks.push(["Open Account", await colours(page, '.settings-button.variant-primary:text-is("Open Account")')]);
      await page.click('[data-testid="settings-nav"][data-entry="plugin:core-auth.settings"]');
      await page.locator('[data-testid="account-sign-in"]').waitFor({ timeout: 10000 });
      checks.push(["Sign in", await colours(page, '[data-testid="account-sign-in"]')]);
      // The chat's primary buttons and the theme's text colours, drawn with the page's own rules.
      const probes = await page.evaluate(() => {
        const host = document.createElement("div");
        host.innerHTML =
          '<button class="ai-button primary">Approve</button><button class="ai-send">➤</button>' +
          '<button class="sync-button primary">Sync</button>';
        document.body.append(host);
        const out = [...host.children].map((el) => {
          const s = getComputedStyle(el);
          return [el.textContent, { fg: s.color, bg: s.backgroundColor }];
        });
        for (const text of ["primary", "secondary", "muted"])
          for (const surface of ["bg-primary", "bg-secondary", "bg-tertiary"]) {
            const el = document.createElement("span");
            el.style.color = `var(--color-text-${text})`;
            el.style.background = `var(--color-${surface})`;
            host.append(el);
            const s = getComputedStyle(el);
            out.push([`text-${text} on ${surface}`, { fg: s.color, bg: s.backgroundColor }]);
          }
        for (const tone of ["error", "warning", "success"]) {
          const el = document.createElement("span");
          el.style.color = `var(--color-${tone})`;
          el.style.background = "var(--color-bg-primary)";
          host.append(el);
          const s = getComputedStyle(el);
          out.push([`${tone} on bg-primary`, { fg: s.color, bg: s.backgroundColor }]);
        }
        host.remove();
        return out;
      });
      checks.push(...probes);
      for (const [name, c] of checks) {
        const ratio = contrast(c.fg, c.bg);
        if (!(ratio >= 4.5)) failures.push(`${scheme}: ${name} ${c.fg} on ${c.bg} is ${ratio.toFixed(2)}:1`);
      }
    }
    assert.deepEqual(failures, []);
  });
};

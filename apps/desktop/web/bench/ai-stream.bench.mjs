// Benchmark: a streamed answer in the chat panel, Chromium against `tavo --serve` and the Gemini
// stand-in.
// - First character: from the stand-in writing the first data chunk to the first character of the
//   answer in the page (a MutationObserver), both clocks performance.timeOrigin + performance.now().
//   Peer: the same chunk's event arriving in the page on an event stream of its own (transport only).
// - Main-thread time per delta at the end of a 40 KB answer, its rendering part (script, style,
//   layout) and all of it; peer: the same deltas at the start of an answer.
//
//   TAVO_BIN=build/bin/tavo node apps/desktop/web/bench/ai-stream.bench.mjs [runs]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { GEMINI_KEY, launchBrowser, startGemini, startServer } from "../e2e/server.mjs";

const runs = Number(process.argv[2] || 40);
const DELTAS = 60;
const ANSWER_BYTES = 40 * 1024;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const quantile = (xs, q) => sorted(xs)[Math.min(xs.length - 1, Math.floor(q * xs.length))];
const fmt = (x) => x.toFixed(2);

/** Markdown of about `bytes` bytes: headings, paragraphs, lists, code and links, as answers hold. */
function answerText(bytes) {
  const blocks = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    let b;
    switch (i % 5) {
      case 0:
        b = `## Section ${i}\n\nThe note on **topic ${i}** links to [[Note ${i}]] and [a page](https://example.org/${i}).`;
        break;
      case 1:
        b = `- first point about item ${i}\n- second point with \`code ${i}\`\n- third point, _emphasised_`;
        break;
      case 2:
        b = "```js\n" + `const value${i} = compute(${i});\nconsole.log(value${i});\n` + "```";
        break;
      case 3:
        b = `| a | b |\n|---|---|\n| ${i} | ${i * 2} |`;
        break;
      default:
        b = `A longer paragraph ${i} that carries on for a while, with a few clauses, some commas, and a closing remark.`;
    }
    blocks.push(b);
    size += b.length + 2;
  }
  return blocks.join("\n\n").slice(0, bytes);
}

/** `text` as deltas of about `size` characters, `gapMs` apart. */
function deltaSteps(text, size, gapMs) {
  const steps = [];
  for (let i = 0; i < text.length; i += size) {
    steps.push({ text: text.slice(i, i + size) });
    if (gapMs) steps.push({ delayMs: gapMs });
  }
  return steps;
}

/** Main-thread milliseconds so far: all tasks, and the rendering part (script, style, layout). */
async function mainThread(cdp) {
  const { metrics } = await cdp.send("Performance.getMetrics");
  const ms = (name) => metrics.find((m) => m.name === name).value * 1000;
  return { all: ms("TaskDuration"), render: ms("ScriptDuration") + ms("RecalcStyleDuration") + ms("LayoutDuration") };
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-ai-bench-"));
const home = path.join(tmp, "home");
const vault = path.join(tmp, "vault");
fs.mkdirSync(home);
fs.mkdirSync(vault);
fs.writeFileSync(path.join(vault, "Welcome.md"), "# Welcome\n");
const gemini = await startGemini();
const server = await startServer(home, vault, { env: { TAVO_GEMINI_URL_OVERRIDE: gemini.url } });
const browser = await launchBrowser();
try {
  await server.invoke("app_settings_set", { settings: { last_opened_vault: vault } });
  const saved = await server.invoke("plugin_save_settings_with_secrets", {
    pluginId: "ai-chat",
    settings: { provider: "gemini", apiKey: GEMINI_KEY },
    secureKeys: ["apiKey"],
  });
  if (!saved.ok) throw new Error(`saving the settings failed: ${JSON.stringify(saved)}`);
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(server.url, { waitUntil: "load" });
  await page.waitForFunction(() => document.querySelector(".app-root")?.dataset.pluginsReady === "true", null, { timeout: 30000 });
  await page.waitForSelector('[data-testid="explorer-tree"]', { timeout: 30000 });
  if (!(await page.locator("[data-ai-chat-dropzone]").isVisible())) await page.keyboard.press("Control+KeyL");
  await page.locator("[data-ai-input]").waitFor({ timeout: 10000 });

  // The page's own records: when each new answer first showed a character, and when each
  // stream-chunk event arrived on a second event stream.
  await page.evaluate(() => {
    const now = () => performance.timeOrigin + performance.now();
    window.__bench = { firstChar: [], arrivals: [] };
    const seen = new WeakSet();
    new MutationObserver(() => {
      const all = document.querySelectorAll('[data-ai-entry="assistant"] .ai-md');
      const last = all[all.length - 1];
      if (last && !seen.has(last) && last.textContent.length > 0) {
        seen.add(last);
        window.__bench.firstChar.push(now());
      }
    }).observe(document.querySelector("[data-ai-entries]"), { subtree: true, childList: true, characterData: true });
    const token = new URLSearchParams(location.hash.slice(1)).get("token");
    void fetch("/events", { headers: { Authorization: `Bearer ${token}` } }).then(async (res) => {
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        if (value.includes("event: ai:stream-chunk")) window.__bench.arrivals.push(now());
      }
    });
  });

  const send = async (text) => {
    await page.locator("[data-ai-input]:not([disabled])").waitFor({ timeout: 30000 });
    await page.fill("[data-ai-input]", text);
    await page.press("[data-ai-input]", "Enter");
  };
  const idle = () => page.locator("[data-ai-status]", { hasText: /^Idle$/ }).waitFor({ timeout: 60000 });
  const newChat = async () => {
    await page.click('[aria-label="Clear Chat"]');
    await page.locator("[data-ai-welcome]").waitFor({ timeout: 10000 });
  };

  // First character.
  const firstChar = [];
  const arrival = [];
  for (let r = 0; r < runs; r++) {
    await newChat();
    await gemini.script([{ steps: [{ delayMs: 30 }, { text: `Answer ${r}` }, { delayMs: 30 }, { final: {} }] }]);
    const before = await page.evaluate(() => ({ c: window.__bench.firstChar.length, a: window.__bench.arrivals.length }));
    await send(`Question ${r}`);
    await page.waitForFunction((n) => window.__bench.firstChar.length > n, before.c, { timeout: 30000 });
    await idle();
    const got = await page.evaluate(() => window.__bench);
    const sent = (await gemini.log())[0].sentMs[0];
    if (got.firstChar.length !== before.c + 1) throw new Error(`run ${r}: ${got.firstChar.length - before.c} answers rendered`);
    firstChar.push(got.firstChar[before.c] - sent);
    arrival.push(got.arrivals[before.a] - sent);
  }

  // Main-thread time per delta: DELTAS deltas 20 ms apart after a pause, first at the start of an
  // answer, then at the end of a 40 KB one.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const tail = answerText(DELTAS * 40 + 400).slice(-DELTAS * 40);
  async function perDelta(prefix) {
    await newChat();
    const lead = prefix ? deltaSteps(prefix, 400, 2) : [{ text: "Start. " }];
    await gemini.script([{ steps: [...lead, { delayMs: 1500 }, ...deltaSteps(tail, 40, 20), { final: {} }] }]);
    await send("Write a long answer");
    await page.locator('[data-ai-entry="assistant"]').waitFor({ timeout: 30000 });
    // Inside the pause: everything before it has arrived and been drawn. Nothing polls the page
    // while the deltas are measured.
    const leadChunks = lead.filter((s) => s.text).length;
    const written = async (n) => {
      for (;;) {
        const log = await gemini.log();
        if (log[0]?.sentMs?.length >= n) return log[0];
        await sleep(20);
      }
    };
    await written(leadChunks);
    await sleep(600);
    const t0 = await mainThread(cdp);
    const marked = performance.timeOrigin + performance.now();
    const entry = await written(leadChunks + DELTAS + 1);
    await sleep(500);
    const t1 = await mainThread(cdp);
    if (!(entry.sentMs[leadChunks] > marked)) throw new Error("the deltas started before the measurement did");
    await idle();
    return { all: (t1.all - t0.all) / DELTAS, render: (t1.render - t0.render) / DELTAS };
  }
  const atStart = await perDelta(null);
  const atEnd = await perDelta(answerText(ANSWER_BYTES));
  const shown = await page.evaluate(() => document.querySelector('[data-ai-entry="assistant"] .ai-md').textContent.length);
  if (shown < ANSWER_BYTES / 2) throw new Error(`the long answer shows only ${shown} characters`);
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);

  const ratio = (a, b) => (b > 0 ? fmt(a / b) : "n/a");
  console.log(
    `chat first character after the first chunk: median ${fmt(quantile(firstChar, 0.5))} ms, p95 ${fmt(quantile(firstChar, 0.95))} ms (${runs} runs; goal median < 5, p95 < 15)`,
  );
  console.log(
    `  peer, the chunk's event arriving in the page: median ${fmt(quantile(arrival, 0.5))} ms, p95 ${fmt(quantile(arrival, 0.95))} ms; ratio ${ratio(quantile(firstChar, 0.5), quantile(arrival, 0.5))}`,
  );
  console.log(
    `chat render time per delta (script, style, layout) at the end of a 40 KB answer: ${fmt(atEnd.render)} ms (${DELTAS} deltas; goal < 4)`,
  );
  console.log(`  peer, the same deltas at the start of an answer: ${fmt(atStart.render)} ms; ratio ${ratio(atEnd.render, atStart.render)}`);
  console.log(
    `chat main-thread time per delta, paint and compositing included: ${fmt(atEnd.all)} ms at the end, ${fmt(atStart.all)} ms at the start; ratio ${ratio(atEnd.all, atStart.all)}`,
  );
} finally {
  await browser.close();
  server.child.kill("SIGTERM");
  gemini.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}

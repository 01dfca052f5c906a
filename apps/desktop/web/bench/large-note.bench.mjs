// Benchmark: opening a large note (about 936 KB of a Debian changelog) and typing in it, beside a
// 5 KB note cut from the same text, in headless Chromium against `tavo --serve`. Open time runs
// from the explorer click to the note's last line in an editor that takes input, the first
// screen to its first lines, and "editable" to its first lines in an editor that takes input (a
// long note takes input at its first lines while the rest is read). A keystroke is one inserted
// character through the browser's input path, timed until the editor has applied it and the page
// has laid it out, and split by the browser's own counters into the page's script, style and
// layout; "first keys" are real key presses at the first screen as soon as the note takes input
// (while a long note's rest is still being read), timed from the key event's own time stamp, so
// the wait behind work already running counts. Medians of several runs; the machines are shared
// and noisy, so the open is also given as processor time of the page's renderer (its main thread,
// and all its threads: workers, garbage collection, compositing), read from /proc, which load
// changes far less.
//
//   TAVO_BIN=build/bin/tavo node apps/desktop/web/bench/large-note.bench.mjs [runs] [keys]
//
// TAVO_DIST=<a front-end build folder> serves the page's files from that folder instead of the
// binary's own, so that front-end builds can be compared, alternating, against one binary.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchBrowser, startServer } from "../e2e/server.mjs";

const runs = Number(process.argv[2] || 3);
const keys = Number(process.argv[3] || 30);
const LARGE = 936 * 1024;
const SMALL = 5 * 1024;

/** Real text: the largest Debian changelog at hand, else the front end's own Markdown files. */
function sourceText() {
  for (const f of ["libgnutls30", "gpg", "libmpfr6", "dpkg"].map((p) => `/usr/share/doc/${p}/changelog.gz`)) {
    if (fs.existsSync(f)) return execFileSync("gunzip", ["-c", f], { maxBuffer: 64 << 20 }).toString("utf8");
  }
  const dir = path.join(path.dirname(new URL(import.meta.url).pathname), "../node_modules");
  let out = "";
  for (const name of fs.readdirSync(dir)) {
    const f = path.join(dir, name, "CHANGELOG.md");
    if (fs.existsSync(f)) out += fs.readFileSync(f, "utf8") + "\n";
  }
  return out;
}

/** The text cut at a line end near `size` bytes, repeated when it is shorter. */
function cut(text, size) {
  let t = text;
  while (Buffer.byteLength(t) < size) t += "\n" + text;
  const bytes = Buffer.from(t).subarray(0, size).toString("utf8");
  return bytes.slice(0, bytes.lastIndexOf("\n") + 1);
}

// Processor time (ms) of each thread of the renderers this process's browser started, by "pid:tid".
const TICK_MS = 1000 / Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim() || 100);
function parentOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
  } catch {
    return 0;
  }
}
function ours(pid) {
  for (let p = Number(pid), depth = 0; p > 1 && depth < 16; p = parentOf(p), depth++) if (p === process.pid) return true;
  return false;
}
function rendererThreads() {
  const out = new Map();
  if (!fs.existsSync("/proc/self/stat")) return out;
  for (const pid of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (!fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--type=renderer") || !ours(pid)) continue;
      for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
        const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
        const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        out.set(`${pid}:${tid}`, (Number(f[11]) + Number(f[12])) * TICK_MS);
      }
    } catch {
      // The process or thread ended meanwhile.
    }
  }
  return out;
}
/** Processor time spent since `before`: the renderers' main threads, and all their threads. */
function cpuSince(before) {
  let main = 0;
  let all = 0;
  for (const [key, ms] of rendererThreads()) {
    const spent = ms - (before.get(key) ?? 0);
    all += spent;
    const [pid, tid] = key.split(":");
    if (pid === tid) main += spent;
  }
  return { main, all };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-large-note-"));
const home = path.join(tmp, "home");
const vault = path.join(tmp, "vault");
fs.mkdirSync(home);
fs.mkdirSync(vault);
const text = sourceText();
const notes = { large: cut(text, LARGE), small: cut(text, SMALL) };
for (const [name, body] of Object.entries(notes)) fs.writeFileSync(path.join(vault, `${name}.md`), `# ${name}\n\n${body}`);
// Text as the editor shows it: up to the first markup character.
const firstLine = (body) => body.split("\n").find((l) => l.trim()).trim().split(/[<>*_`[\]]/)[0].trim().slice(0, 40);
const lastLine = (body) => body.trimEnd().split("\n").filter((l) => l.trim()).at(-1).trim().slice(0, 40);

const dist = process.env.TAVO_DIST ? path.resolve(process.env.TAVO_DIST) : null;
const TYPES = { ".js": "text/javascript", ".css": "text/css", ".html": "text/html", ".woff2": "font/woff2", ".svg": "image/svg+xml" };
/** Answers the page's own files from `dist`; the native calls and anything not in it go to the server. */
async function serveDist(page) {
  await page.route(/^http:\/\/127\.0\.0\.1:\d+\/(?:assets\/[^?#]*|index\.html)?(?:[?#].*)?$/, (route) => {
    const name = new URL(route.request().url()).pathname;
    const file = path.join(dist, name === "/" ? "index.html" : name);
    if (!file.startsWith(dist + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) return route.continue();
    return route.fulfill({ status: 200, body: fs.readFileSync(file), contentType: TYPES[path.extname(file)] ?? "application/octet-stream" });
  });
}

const server = await startServer(home);
await server.invoke("app_settings_set", { settings: { last_opened_vault: vault, general: { auto_save: false } } });
const browser = await launchBrowser();
const FIRST_KEYS = 8;
const figure = () => ({ first: [], editable: [], open: [], key: [], firstKeys: [], streamedKeys: 0, cpu: [], cpuAll: [], keySplit: [] });
const figures = { large: figure(), small: figure() };
try {
  for (let r = 0; r < runs; r++) {
    for (const name of ["small", "large"]) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      if (dist) await serveDist(page);
      await page.goto(server.url);
      await page.waitForSelector(`[data-testid="explorer-row"][data-path="${name}.md"]`, { timeout: 60000 });
      const threads = rendererThreads();
      const t0 = Date.now();
      await page.click(`[data-testid="explorer-row"][data-path="${name}.md"]`);
      // The first screen: the note's first lines (a long note shows them before the rest).
      await page.waitForFunction(
        (head) => [...(document.querySelector(".tavo-editor")?.children ?? [])].slice(0, 3).some((e) => e.textContent.includes(head)),
        firstLine(notes[name]),
        { timeout: 120000, polling: 20 },
      );
      figures[name].first.push(Date.now() - t0);
      // Taking input at its first lines.
      await page.waitForFunction(
        (head) => {
          const editor = document.querySelector(".tavo-editor");
          return editor?.getAttribute("contenteditable") === "true" && [...editor.children].slice(0, 3).some((e) => e.textContent.includes(head));
        },
        firstLine(notes[name]),
        { timeout: 120000, polling: 20 },
      );
      figures[name].editable.push(Date.now() - t0);
      // Keys pressed at the first screen straight away: from the key event's time stamp to the
      // edit applied and laid out; and whether the note's end was in the editor yet.
      await page.evaluate((tail) => {
        const editor = document.querySelector(".tavo-editor");
        window.__keys = [];
        let down = 0;
        editor.addEventListener("keydown", (e) => (down = e.timeStamp), true);
        editor.addEventListener("input", () => {
          const at = down;
          const streaming = !(editor.lastElementChild?.textContent ?? "").includes(tail);
          void Promise.resolve().then(() => {
            void document.body.offsetHeight;
            window.__keys.push({ ms: performance.now() - at, streaming });
          });
        });
        const first = [...editor.children].find((e) => e.tagName === "P" || /^H\d$/.test(e.tagName)) ?? editor.firstElementChild;
        const range = document.createRange();
        range.selectNodeContents(first);
        range.collapse(false);
        editor.focus();
        getSelection().removeAllRanges();
        getSelection().addRange(range);
      }, lastLine(notes[name]));
      for (let i = 0; i < FIRST_KEYS; i++) await page.keyboard.press("z");
      const pressed = await page.evaluate(() => window.__keys);
      figures[name].firstKeys.push(...pressed.filter((k) => k.streaming || name === "small" || !pressed.some((p) => p.streaming)).map((k) => k.ms));
      figures[name].streamedKeys += pressed.filter((k) => k.streaming).length;
      // The whole note, taking input.
      await page.waitForFunction(
        (tail) => {
          const editor = document.querySelector(".tavo-editor");
          return editor?.getAttribute("contenteditable") === "true" && (editor.lastElementChild?.textContent ?? "").includes(tail);
        },
        lastLine(notes[name]),
        { timeout: 120000, polling: 20 },
      );
      figures[name].open.push(Date.now() - t0);
      const cpu = cpuSince(threads);
      figures[name].cpu.push(cpu.main);
      figures[name].cpuAll.push(cpu.all);
      // Keystrokes in the middle of the note.
      // Where a key's time goes: the page's script, and the browser's style, layout and the rest of
      // its tasks (the browser's own counters, summed over the keys).
      const cdp = await context.newCDPSession(page);
      await cdp.send("Performance.enable");
      const counters = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value * 1000]));
      const before = await counters();
      const times = await page.evaluate(async (n) => {
        const editor = document.querySelector(".tavo-editor");
        const blocks = editor.querySelectorAll("p");
        const target = blocks[Math.floor(blocks.length / 2)] ?? editor.firstElementChild;
        target.scrollIntoView({ block: "center" });
        const range = document.createRange();
        range.selectNodeContents(target);
        range.collapse(false);
        editor.focus();
        const sel = getSelection();
        sel.removeAllRanges();
        sel.addRange(range);
        await new Promise((r) => setTimeout(r, 200));
        const out = [];
        for (let i = 0; i < n; i++) {
          const t = performance.now();
          document.execCommand("insertText", false, "x");
          await new Promise((r) => setTimeout(r, 0));
          void editor.getBoundingClientRect();
          void document.body.offsetHeight;
          out.push(performance.now() - t);
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        }
        return out;
      }, keys);
      figures[name].key.push(median(times));
      const after = await counters();
      const per = (k) => (after[k] - before[k]) / keys;
      figures[name].keySplit.push({ script: per("ScriptDuration"), style: per("RecalcStyleDuration"), layout: per("LayoutDuration"), task: per("TaskDuration") });
      await context.close();
    }
  }
  const kb = (s) => `${Math.round(Buffer.byteLength(s) / 1024)} KB`;
  const first = { large: median(figures.large.first), small: median(figures.small.first) };
  const editable = { large: median(figures.large.editable), small: median(figures.small.editable) };
  const firstKeys = { large: median(figures.large.firstKeys), small: median(figures.small.firstKeys) };
  const firstKeysMax = Math.max(...figures.large.firstKeys);
  const open = { large: median(figures.large.open), small: median(figures.small.open) };
  const key = { large: median(figures.large.key), small: median(figures.small.key) };
  const cpu = { large: median(figures.large.cpu), small: median(figures.small.cpu) };
  const cpuAll = { large: median(figures.large.cpuAll), small: median(figures.small.cpuAll) };
  console.log(`note_first_screen_large: ${first.large} ms (${(first.large / first.small).toFixed(1)}x the small note)`);
  console.log(`note_first_screen_small: ${first.small} ms`);
  console.log(`note_editable_large: ${editable.large} ms (${(editable.large / editable.small).toFixed(1)}x the small note)`);
  console.log(`note_editable_small: ${editable.small} ms`);
  console.log(`note_open_large: ${open.large} ms (${kb(notes.large)}; ${(open.large / open.small).toFixed(1)}x the ${kb(notes.small)} note)`);
  console.log(`note_open_small: ${open.small} ms (${kb(notes.small)})`);
  if (cpu.large > 0) {
    console.log(`note_open_large_cpu: ${Math.round(cpu.large)} ms on the page's main thread, ${Math.round(cpuAll.large)} ms on all its threads (${(cpu.large / Math.max(cpu.small, TICK_MS)).toFixed(1)}x the small note)`);
    console.log(`note_open_small_cpu: ${Math.round(cpu.small)} ms on the page's main thread, ${Math.round(cpuAll.small)} ms on all its threads`);
  }
  const split = (n) => {
    const at = (k) => median(figures[n].keySplit.map((x) => x[k]));
    return `script ${at("script").toFixed(1)} ms, style ${at("style").toFixed(1)} ms, layout ${at("layout").toFixed(1)} ms of ${at("task").toFixed(1)} ms of the page's tasks a key`;
  };
  console.log(`keystroke_large: ${key.large.toFixed(1)} ms (${kb(notes.large)}; ${(key.large / key.small).toFixed(1)}x the ${kb(notes.small)} note's ${key.small.toFixed(1)} ms; goal <= 16 ms a key)`);
  console.log(`keystroke_large_split: ${split("large")}`);
  console.log(`keystroke_small: ${key.small.toFixed(1)} ms (${kb(notes.small)})`);
  console.log(`keystroke_small_split: ${split("small")}`);
  const during = figures.large.streamedKeys;
  console.log(
    `keystroke_first_screen_large: ${firstKeys.large.toFixed(1)} ms, at most ${firstKeysMax.toFixed(1)} ms (${during} of ${runs * FIRST_KEYS} keys landed while the rest was read; ${(firstKeys.large / firstKeys.small).toFixed(1)}x the small note)`,
  );
  console.log(`keystroke_first_screen_small: ${firstKeys.small.toFixed(1)} ms`);
  console.log(`goals: editable < 1000 ms, keystroke < 16 ms in the large note (load average ${os.loadavg()[0].toFixed(1)})`);
} finally {
  await browser.close();
  server.child.kill();
  fs.rmSync(tmp, { recursive: true, force: true });
}

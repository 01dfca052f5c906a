// Shared by the browser tests and the page benchmarks: `tavo --serve` with a temporary home, a
// caller over its loopback wire contract, the scripted Gemini stand-in, and Debian's Chromium.
import { execSync, spawn } from "node:child_process";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../..");
export const tavoBinary = process.env.TAVO_BIN || path.join(root, "build/bin/tavo");

export function chromiumPath() {
  try {
    return execSync("command -v chromium", { shell: "/bin/sh", encoding: "utf8" }).trim();
  } catch {
    throw new Error("chromium not found: install Debian's chromium package (scripts/setup)");
  }
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // Nothing but loopback resolves: the browser contacts no outside host.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
      "--no-pings",
      "--disable-domain-reliability",
    ],
  });
}

/**
 * Starts `tavo --serve` (on `vault` when given) with `home` as its home folder and waits for the
 * address it prints first; `extra` adds environment variables and arguments, and may name another
 * binary. Gives the child, the address, its collected stderr, `invoke` and `nextLine`.
 */
export async function startServer(home, vault, extra = {}) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    TAVO_CREDENTIAL_STORE: "memory",
    ...(extra.env ?? {}),
  };
  delete env.TAVO_SETTINGS_PATH;
  const args = [...(vault ? ["--serve", "--vault", vault] : ["--serve"]), ...(extra.args ?? [])];
  const child = spawn(extra.binary ?? tavoBinary, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const stderr = [];
  child.stderr.on("data", (d) => stderr.push(d.toString()));
  const lines = readline.createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("tavo --serve printed no address within 20 s")), 20000);
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`tavo --serve exited (${code}): ${stderr.join("")}`));
    });
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
  });
  if (!/^http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64}$/.test(url)) throw new Error(`unexpected first line: ${url}`);
  // Later stdout lines (a restart prints its new address), in order.
  const later = [];
  const lineWaiters = [];
  lines.on("line", (line) => (lineWaiters.length ? lineWaiters.shift()(line) : later.push(line)));
  const nextLine = (timeoutMs = 20000) =>
    later.length
      ? Promise.resolve(later.shift())
      : new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error(`no further line within ${timeoutMs} ms`)), timeoutMs);
          lineWaiters.push((line) => {
            clearTimeout(timer);
            resolve(line);
          });
        });
  const base = new URL(url);
  const token = base.hash.replace(/^#token=/, "");
  // {ok, value} | {ok, error}: the bridge's envelope.
  const invoke = async (name, body = {}) => {
    const res = await fetch(`${base.origin}/ipc/${encodeURIComponent(name)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
      body: JSON.stringify(body),
    });
    return res.json();
  };
  // The address comes before the vault of the command line has finished opening; an open of the
  // same vault answers once that open has (as the page's own start does).
  if (vault && extra.waitForVault !== false) {
    const opened = await invoke("vault_open", { path: vault });
    if (!opened.ok) throw new Error(`the vault did not open: ${JSON.stringify(opened.error)}`);
  }
  return { child, url, stderr, invoke, nextLine };
}

export const GEMINI_KEY = "e2e-gemini-key";

/** The Gemini stand-in on 127.0.0.1; `script(rounds, key)` replaces its script, `log()` its requests. */
export async function startGemini() {
  const child = spawn("node", [path.join(root, "tests/standin/gemini.mjs")], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the Gemini stand-in printed no port within 20 s")), 20000);
    child.once("exit", (code) => reject(new Error(`the Gemini stand-in exited (${code})`)));
    readline.createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      resolve(Number(line.trim()));
    });
  });
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    port,
    async script(rounds, key = GEMINI_KEY) {
      const res = await fetch(`${url}/__control`, { method: "POST", body: JSON.stringify({ op: "script", key, rounds }) });
      if (!res.ok) throw new Error(`stand-in script: ${res.status}`);
    },
    log: async () => (await (await fetch(`${url}/__dump`)).json()).log,
    stop() {
      child.stdin.end();
      child.kill("SIGTERM");
    },
  };
}

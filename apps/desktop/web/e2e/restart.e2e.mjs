// A start with --vault after the first: the process opens the vault whose index an earlier run
// built, and the page opens that vault again while the open's rebuild runs over the index.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { ready } from "./page.mjs";
import { tavoBinary } from "./server.mjs";

const NOTES = 1500;
const TOTAL = NOTES + 2; // and the two notes every test vault has

const environment = (home) => ({
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: path.join(home, ".config"),
  XDG_DATA_HOME: path.join(home, ".local/share"),
  XDG_CACHE_HOME: path.join(home, ".cache"),
  TAVO_CREDENTIAL_STORE: "memory",
});

// The first run: tavo-cli opens the vault, waits until its index holds every note, and quits.
async function indexOnce(home, vault) {
  const child = spawn(path.join(path.dirname(tavoBinary), "tavo-cli"), [], {
    env: environment(home),
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const replies = new Map();
  lines.on("line", (line) => {
    const v = JSON.parse(line);
    if (v.id !== undefined) replies.get(v.id)?.(v);
  });
  let id = 0;
  const call = (cmd, args = {}) =>
    new Promise((resolve) => {
      replies.set(++id, resolve);
      child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  const opened = await call("vault_open", { path: vault });
  if (!opened.ok) throw new Error(`first run: ${JSON.stringify(opened)}`);
  const deadline = Date.now() + 60000;
  for (;;) {
    const status = (await call("search_get_status")).value;
    if (status.state === "idle" && status.totalDocs === TOTAL) break;
    if (Date.now() > deadline) throw new Error(`first run never indexed: ${JSON.stringify(status)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  const exited = new Promise((resolve) => child.once("exit", resolve));
  child.stdin.end();
  await exited;
}

export async function server(home) {
  const vault = path.join(path.dirname(home), "vault");
  for (let i = 0; i < NOTES; i++) {
    const dir = path.join(vault, `area${i % 10}`);
    fs.mkdirSync(dir, { recursive: true });
    const words = Array.from({ length: 60 }, (_, k) => `word${(i * 7 + k) % 500}`).join(" ");
    fs.writeFileSync(path.join(dir, `note${i}.md`), `# Note ${i}\n\n${words}\n\nSee [[note${(i + 1) % NOTES}]].\n`);
  }
  await indexOnce(home, vault);
  return {};
}

export const testTimeoutMs = 60000;

export default (test) => {
  test("the page opens the vault the process already has open and the index keeps its notes", async ({ page, app, vault }) => {
    await ready(page);
    await page.waitForSelector('[data-testid="explorer-row"][data-path="Welcome.md"]', { timeout: 15000 });
    const deadline = Date.now() + 30000;
    let status;
    for (;;) {
      status = (await app.invoke("search_get_status")).value;
      assert.notEqual(status.state, "error", JSON.stringify(status));
      if (status.state === "idle" && status.totalDocs === TOTAL) break;
      assert.ok(Date.now() < deadline, `index never complete: ${JSON.stringify(status)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(await page.locator('[data-testid="explorer-novault"]').count(), 0);
    assert.equal((await app.invoke("vault_get_current")).value, vault);
    assert.equal((await app.invoke("search_get_debug_status")).value.lastRebuildReason, "vault-open");

    // One more open of the same vault answers at once and leaves the index as it stands.
    const again = await app.invoke("vault_open", { path: vault });
    assert.deepEqual(again, { ok: true, value: null });
    assert.deepEqual((await app.invoke("search_get_status")).value, status);
    const hits = (await app.invoke("search_query_simple", { query: "word42", maxResults: 3 })).value;
    assert.equal(hits.items.length, 3);
    assert.equal(await page.locator('[data-testid="explorer-novault"]').count(), 0);
  });
};

// The update pill against a loopback manifest server, run from copies of the application in
// temporary install directories, with keys and signatures made by the minisign tool: a changed
// archive or another key's signature fails with its reason and touches nothing; an equal or older
// version offers nothing; a newer signed version installs, and the restarted application is it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { startServer, tavoBinary } from "./server.mjs";

const served = { manifest: "{}", archive: Buffer.alloc(0) };
let work; // keys, archives and the temporary directory the server downloads into
let install; // <work>/one/app: the install directory of the file's server
let key;
let otherKey;

// A minisign key pair made by the tool; sign() gives the signature file of data.
function makeKey(name) {
  const pub = path.join(work, `${name}.pub`);
  const sec = path.join(work, `${name}.key`);
  execFileSync("minisign", ["-G", "-W", "-p", pub, "-s", sec], { stdio: "ignore" });
  const sign = (data, comment = "timestamp:1") => {
    const file = path.join(work, `signed-${name}`);
    fs.writeFileSync(file, data);
    execFileSync("minisign", ["-S", "-s", sec, "-m", file, "-x", `${file}.minisig`, "-t", comment], { stdio: "ignore" });
    return fs.readFileSync(`${file}.minisig`, "utf8");
  };
  return { pub: fs.readFileSync(pub, "utf8"), sign };
}

// The trusted comment names the offered version's file, as the updater requires.
function offer(version, archive, { signedOver = archive, by = key } = {}) {
  served.archive = archive;
  served.manifest = JSON.stringify({
    version,
    url: `${served.base}/a.tar`,
    size: archive.length,
    signature: Buffer.from(by.sign(signedOver, `timestamp:1 file:tavo-${version}.tar`)).toString("base64"),
  });
}

// Every entry under dir with its content hash, link target or "dir".
function snapshot(dir) {
  const out = {};
  for (const e of fs.readdirSync(dir, { recursive: true, withFileTypes: true })) {
    const p = path.join(e.parentPath ?? e.path, e.name);
    const rel = path.relative(dir, p);
    if (e.isSymbolicLink()) out[rel] = `-> ${fs.readlinkSync(p)}`;
    else if (e.isFile()) out[rel] = crypto.createHash("sha256").update(fs.readFileSync(p)).digest("hex");
    else out[rel] = "dir";
  }
  return out;
}

// A copy of the built application (without its debug sections) as <parent>/app/bin/tavo.
function installCopy(parent) {
  const app = path.join(parent, "app");
  fs.mkdirSync(path.join(app, "bin"), { recursive: true });
  execFileSync("strip", ["--strip-debug", "-o", path.join(app, "bin", "tavo"), tavoBinary]);
  return app;
}

// A version of the same length that is newer than version: one digit of its core raised.
function newerVersion(version) {
  const core = version.split(/[-+]/)[0];
  for (let i = core.length - 1; i >= 0; i--) {
    if (/[0-8]/.test(core[i])) return core.slice(0, i) + String(Number(core[i]) + 1) + core.slice(i + 1);
  }
  throw new Error(`no newer version of the same length than ${version}`);
}

// The application binary reporting another version: its one version string replaced in place.
function withVersion(binary, from, to) {
  const data = fs.readFileSync(binary);
  const needle = Buffer.from(`\0${from}\0`);
  const at = data.indexOf(needle);
  assert.ok(at >= 0 && data.indexOf(needle, at + 1) < 0, `the version ${from} is not found once in the binary`);
  Buffer.from(to).copy(data, at + 1);
  return data;
}

// A ustar archive holding bin/tavo (and a bin/tavo-cli, which every update must carry), made by tar.
function archiveOf(binaryBytes) {
  const stage = fs.mkdtempSync(path.join(work, "stage-"));
  fs.mkdirSync(path.join(stage, "bin"));
  fs.writeFileSync(path.join(stage, "bin", "tavo"), binaryBytes, { mode: 0o755 });
  fs.writeFileSync(path.join(stage, "bin", "tavo-cli"), "#!/bin/sh\n", { mode: 0o755 });
  const tar = path.join(work, "next.tar");
  execFileSync("tar", ["--format=ustar", "-cf", tar, "-C", stage, "bin"]);
  fs.rmSync(stage, { recursive: true });
  return fs.readFileSync(tar);
}

export async function serveOptions() {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-update-e2e-"));
  fs.mkdirSync(path.join(work, "tmp"));
  key = makeKey("key");
  otherKey = makeKey("other");
  const server = http.createServer((req, res) => {
    if (req.url === "/manifest.json") res.end(served.manifest);
    else if (req.url === "/a.tar") res.end(served.archive);
    else res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  server.unref();
  served.base = `http://127.0.0.1:${server.address().port}`;
  install = installCopy(path.join(work, "one"));
  const archive = Buffer.alloc(2048, 1);
  offer("99.0.0", Buffer.concat([archive, Buffer.from("x")]), { signedOver: archive });
  process.once("exit", () => fs.rmSync(work, { recursive: true, force: true }));
  return { binary: path.join(install, "bin", "tavo"), env: updaterEnv() };
}

function updaterEnv() {
  return {
    TAVO_UPDATER_ENDPOINT: `${served.base}/manifest.json`,
    TAVO_UPDATER_PUBKEY: Buffer.from(key.pub).toString("base64"),
    TMPDIR: path.join(work, "tmp"),
  };
}

const pillText = (page) => page.getByTestId("update-pill").textContent().then((t) => t.trim());
const waitForPill = (page, text) =>
  page.waitForFunction((t) => document.querySelector("[data-testid=update-pill]")?.textContent?.includes(t), text, {
    timeout: 20000,
  });

export default (test) => {
  test("a changed archive or another key fails with its reason and touches nothing; equal or older versions offer nothing", async ({ page, app }) => {
    const pill = page.getByTestId("update-pill");
    await pill.waitFor();
    assert.equal(await pillText(page), "Update");
    assert.equal(await pill.getAttribute("title"), "Update to 99.0.0");
    const parent = path.dirname(install);
    const before = snapshot(parent);

    await pill.click();
    await waitForPill(page, "Update failed");
    assert.match(await pill.getAttribute("title"), /does not match/);
    assert.deepEqual(snapshot(parent), before);
    assert.deepEqual(fs.readdirSync(path.join(work, "tmp")), [], "the download is removed");

    // A click on the error pill checks again.
    offer("99.0.1", Buffer.alloc(4096, 3), { by: otherKey });
    await pill.click();
    await waitForPill(page, "Update");
    assert.equal(await pill.getAttribute("title"), "Update to 99.0.1");
    await pill.click();
    await waitForPill(page, "Update failed");
    assert.match(await pill.getAttribute("title"), /another key/);
    assert.deepEqual(snapshot(parent), before);
    assert.deepEqual(fs.readdirSync(path.join(work, "tmp")), []);

    // An older version (a replayed manifest), then the running one: nothing is offered.
    offer("0.0.1", Buffer.alloc(10, 2));
    await pill.click();
    await pill.waitFor({ state: "detached" });
    const current = (await app.invoke("plugin:app|version")).value;
    offer(current, Buffer.alloc(10, 2));
    assert.deepEqual(await app.invoke("plugin:updater|check"), { ok: true, value: null });
  });

  test("a newer signed version installs with progress, and the restarted application reports it", async ({ app, browser }) => {
    const current = (await app.invoke("plugin:app|version")).value;
    const next = newerVersion(current);
    const parent = path.join(work, "two");
    const appDir = installCopy(parent);
    offer(next, archiveOf(withVersion(path.join(appDir, "bin", "tavo"), current, next)));

    const home = fs.mkdtempSync(path.join(work, "home-"));
    const vault = fs.mkdtempSync(path.join(work, "vault-"));
    fs.writeFileSync(path.join(vault, "Welcome.md"), "# Welcome\n");
    const server = await startServer(home, vault, { binary: path.join(appDir, "bin", "tavo"), env: updaterEnv() });
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(server.url);
      const pill = page.getByTestId("update-pill");
      await pill.waitFor({ timeout: 20000 });
      assert.equal(await pill.getAttribute("title"), `Update to ${next}`);
      // Every text the pill shows, from the click on.
      await page.evaluate(() => {
        window.__pillTexts = [];
        new MutationObserver(() => {
          const t = document.querySelector("[data-testid=update-pill]")?.textContent?.trim();
          if (t && window.__pillTexts.at(-1) !== t) window.__pillTexts.push(t);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await pill.click();
      await waitForPill(page, "Restart to update");
      const texts = await page.evaluate(() => window.__pillTexts);
      const percents = texts.filter((t) => /^\d+%$/.test(t)).map((t) => Number(t.slice(0, -1)));
      assert.ok(percents.length > 0 && percents.at(-1) === 100, `progress shown: ${texts.join(", ")}`);
      assert.deepEqual(percents, [...percents].sort((a, b) => a - b), "progress only rises");
      // The old version waits beside the new one until the next start.
      assert.ok(fs.readdirSync(parent).includes(".app.previous"), fs.readdirSync(parent).join(", "));

      await page.evaluate(() => (window.__beforeRestart = true));
      await pill.click();
      const restarted = new URL(await server.nextLine());
      // The restarted server keeps its address, so the open page finds it again and starts over.
      assert.equal(restarted.href, new URL(server.url).href);
      const token = restarted.hash.replace(/^#token=/, "");
      const res = await fetch(`${restarted.origin}/ipc/${encodeURIComponent("plugin:app|version")}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
        body: "{}",
      });
      assert.equal((await res.json()).value, next);
      await page.waitForFunction(
        () => !window.__beforeRestart && document.querySelector(".app-root")?.dataset.pluginsReady === "true",
        null,
        { timeout: 30000 },
      );
      assert.equal(await page.getByTestId("server-away").count(), 0);
      assert.equal(server.child.exitCode, null);
      assert.deepEqual(fs.readdirSync(parent), ["app"], "the previous version is removed at start");
      assert.deepEqual(fs.readdirSync(path.join(work, "tmp")), []);
    } finally {
      await context.close();
      server.child.kill("SIGTERM");
    }
  });
};

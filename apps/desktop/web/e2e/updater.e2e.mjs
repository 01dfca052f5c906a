// The update pill against a loopback manifest server, run from a copy of the application in a
// temporary install directory: a changed archive fails with its reason and touches nothing;
// an equal version offers nothing.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { tavoBinary } from "./server.mjs";

const served = { manifest: "{}", archive: Buffer.alloc(0) };
let install;
let key;

// minisign files from a fresh Ed25519 key: the public key file and a pre-hashed signature.
function makeKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
  const pk = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  const id = crypto.randomBytes(8);
  const pub = `untrusted comment: test key\n${Buffer.concat([Buffer.from("Ed"), id, pk]).toString("base64")}\n`;
  const sign = (data, comment = "timestamp:1") => {
    const hash = crypto.createHash("blake2b512").update(data).digest();
    const sig = crypto.sign(null, hash, privateKey);
    const global = crypto.sign(null, Buffer.concat([sig, Buffer.from(comment)]), privateKey);
    return (
      `untrusted comment: signature\n${Buffer.concat([Buffer.from("ED"), id, sig]).toString("base64")}\n` +
      `trusted comment: ${comment}\n${global.toString("base64")}\n`
    );
  };
  return { pub, sign };
}

function offer(version, archive, signedOver = archive) {
  served.archive = archive;
  served.manifest = JSON.stringify({
    version,
    url: `${served.base}/a.tar`,
    size: archive.length,
    signature: Buffer.from(key.sign(signedOver)).toString("base64"),
  });
}

function snapshot(dir) {
  const out = {};
  for (const e of fs.readdirSync(dir, { recursive: true, withFileTypes: true })) {
    const p = path.join(e.parentPath ?? e.path, e.name);
    out[path.relative(dir, p)] = e.isFile() ? crypto.createHash("sha256").update(fs.readFileSync(p)).digest("hex") : "dir";
  }
  return out;
}

export async function serveOptions() {
  key = makeKey();
  const server = http.createServer((req, res) => {
    if (req.url === "/manifest.json") res.end(served.manifest);
    else if (req.url === "/a.tar") res.end(served.archive);
    else res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  server.unref();
  served.base = `http://127.0.0.1:${server.address().port}`;
  install = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-install-"));
  fs.mkdirSync(path.join(install, "bin"));
  fs.copyFileSync(tavoBinary, path.join(install, "bin", "tavo"));
  fs.chmodSync(path.join(install, "bin", "tavo"), 0o755);
  const archive = Buffer.alloc(2048, 1);
  offer("99.0.0", Buffer.concat([archive, Buffer.from("x")]), archive);
  return {
    binary: path.join(install, "bin", "tavo"),
    env: {
      TAVO_UPDATER_ENDPOINT: `${served.base}/manifest.json`,
      TAVO_UPDATER_PUBKEY: Buffer.from(key.pub).toString("base64"),
    },
  };
}

export default (test) => {
  test("a changed archive fails with its reason, touches nothing, and an equal version offers nothing", async ({ page, app }) => {
    const pill = page.getByTestId("update-pill");
    await pill.waitFor();
    assert.equal((await pill.textContent()).trim(), "Update");
    assert.equal(await pill.getAttribute("title"), "Update to 99.0.0");

    const before = snapshot(path.dirname(install));
    await pill.click();
    await page.waitForFunction(() => document.querySelector("[data-testid=update-pill]")?.textContent?.includes("Update failed"));
    assert.match(await pill.getAttribute("title"), /does not match/);
    assert.deepEqual(
      Object.fromEntries(Object.entries(snapshot(path.dirname(install))).filter(([p]) => p.startsWith(path.basename(install)))),
      Object.fromEntries(Object.entries(before).filter(([p]) => p.startsWith(path.basename(install)))),
    );

    // A click on the error pill checks again; the running version is not offered.
    const current = (await app.invoke("plugin:app|version")).value;
    offer(current, Buffer.alloc(10, 2));
    await pill.click();
    await pill.waitFor({ state: "detached" });
  });
};

// Sign-in after `scripts/run`, as a new user meets it: a home where nothing of the application is
// registered, no display, a session bus and a keyring (signin.test.sh). scripts/run registers
// this build as the tavo:// handler and serves the interface; the sign-in page opens in a script
// browser whose redirect goes through the registered handler into the served application.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { desktopEnv, root, startStandin } from "./kit.mjs";

const build = process.env.TAVO_BUILD_DIR || path.join(root, "build");
if (path.resolve(build) !== path.join(root, "build")) {
  console.log("skipped: scripts/run uses build/, not this build directory");
  process.exit(77);
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-run-signin-"));
const home = path.join(tmp, "home");
fs.mkdirSync(home);
const vault = path.join(tmp, "vault");
fs.mkdirSync(vault);
fs.writeFileSync(path.join(vault, "Note.md"), "# Note\n");
const standin = await startStandin();
const env = { ...process.env, ...desktopEnv(home, { registerApp: false }), TAVO_API_URL_OVERRIDE: standin.url };
for (const k of ["DISPLAY", "WAYLAND_DISPLAY", "TAVO_CREDENTIAL_STORE", "TAVO_SETTINGS_PATH"]) delete env[k];

let app;
let failed = false;
try {
  app = spawn(path.join(root, "scripts/run"), [vault], { env, stdio: ["ignore", "pipe", "pipe"] });
  const err = [];
  app.stderr.on("data", (d) => err.push(d.toString()));
  // scripts/run prints its build's output first; the served address is the line that follows.
  const url = new URL(
    await new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error(`no address within 180 s: ${err.join("")}`)), 180000);
      app.once("exit", (c) => reject(new Error(`scripts/run exited ${c}: ${err.join("")}`)));
      readline.createInterface({ input: app.stdout }).on("line", (l) => {
        if (/^http:\/\/127\.0\.0\.1:\d+\/#token=/.test(l.trim())) {
          clearTimeout(t);
          resolve(l.trim());
        }
      });
    }),
  );
  const token = url.hash.replace(/^#token=/, "");
  const invoke = async (name, args = {}) => {
    const res = await fetch(`${url.origin}/ipc/${encodeURIComponent(name)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
      body: JSON.stringify(args),
    });
    return res.json();
  };

  // What scripts/run registered for this user.
  const entry = fs.readFileSync(path.join(home, ".local/share/applications/zoh.tavo.app.desktop"), "utf8");
  assert.match(entry, new RegExp(`^Exec=${path.join(root, "build/bin/tavo")} %u$`, "m"));
  assert.match(entry, /^MimeType=.*x-scheme-handler\/tavo;/m);
  const defaults = fs.readFileSync(path.join(home, ".config/mimeapps.list"), "utf8");
  assert.match(defaults, /^x-scheme-handler\/tavo=zoh\.tavo\.app\.desktop$/m);

  // The first sign-in event after the browser was opened.
  const events = await fetch(`${url.origin}/events`, { headers: { Authorization: `Bearer ${token}` } });
  const reader = events.body.pipeThrough(new TextDecoderStream()).getReader();
  const outcome = (async () => {
    let buf = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) throw new Error("the event stream ended");
      buf += value;
      const m = buf.match(/event: (auth:\/\/\w+)\ndata: (.*)\n/);
      if (m) return { name: m[1], payload: JSON.parse(m[2]) };
    }
  })();
  assert.deepEqual(await invoke("auth_open_login"), { ok: true, value: null });
  const got = await Promise.race([
    outcome,
    new Promise((_, reject) => setTimeout(() => reject(new Error("no sign-in event within 30 s")), 30000)),
  ]);
  assert.deepEqual(got, { name: "auth://success", payload: { message: "Authentication successful" } });
  assert.deepEqual(await invoke("auth_check_status"), { ok: true, value: true });
  assert.deepEqual(await invoke("auth_get_user"), { ok: true, value: { email: "user@example.invalid" } });
  void reader.cancel().catch(() => {});
  console.log("ok - sign-in after scripts/run completes through the handler it registered");
} catch (e) {
  failed = true;
  console.log(`not ok - sign-in after scripts/run completes through the handler it registered: ${e && e.stack ? e.stack : e}`);
} finally {
  app?.kill("SIGTERM");
  standin.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);

// Sign-in end to end, run inside a private D-Bus session with gnome-keyring (signin.test.sh):
// the headless application claims its id, the sign-in page opens in a script browser that
// follows the redirect into a second launch, and the tokens land in the real keyring.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { desktopEnv, root, startStandin } from "./kit.mjs";

const tavo = path.join(process.env.TAVO_BUILD_DIR || path.join(root, "build"), "bin/tavo");
const results = [];
async function test(name, fn) {
  try {
    await fn();
    results.push(true);
    console.log(`ok - ${name}`);
  } catch (err) {
    results.push(false);
    console.log(`not ok - ${name}: ${err && err.stack ? err.stack : err}`);
  }
}

const lookup = () => {
  try {
    return execFileSync("secret-tool", ["lookup", "service", "zoh.tavo.desktop.auth", "account", "tokens"], { encoding: "utf8" });
  } catch {
    return null;
  }
};
const store = (value) =>
  execFileSync("secret-tool", ["store", "--label=tokens", "service", "zoh.tavo.desktop.auth", "account", "tokens"], { input: value });
const storedTokens = () => {
  const text = lookup();
  assert.ok(text && text.startsWith("tavo-secure:v1:"), `stored text: ${text}`);
  const json = Buffer.from(text.slice("tavo-secure:v1:".length), "base64").toString("utf8");
  const tokens = JSON.parse(json);
  // Byte for byte the pretty record: two-space indent, fields in order, no final line feed.
  assert.equal(json, JSON.stringify({ access_token: tokens.access_token, refresh_token: tokens.refresh_token, expires_at: tokens.expires_at }, null, 2));
  return tokens;
};
const rfc3339 = (ms) => new Date(Math.floor(ms / 1000) * 1000).toISOString().replace(".000Z", "Z");
const secure = (tokens) => "tavo-secure:v1:" + Buffer.from(JSON.stringify(tokens, null, 2)).toString("base64");

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-signin-"));
const home = path.join(tmp, "home");
fs.mkdirSync(home);
const standin = await startStandin();
const env = { ...process.env, ...desktopEnv(home), TAVO_API_URL_OVERRIDE: standin.url };
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
delete env.TAVO_CREDENTIAL_STORE;
delete env.TAVO_SETTINGS_PATH;

const app = spawn(tavo, ["--serve", "--deep-links"], { env, stdio: ["ignore", "pipe", "pipe"] });
const appErr = [];
app.stderr.on("data", (d) => appErr.push(d.toString()));
const url = new URL(
  await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error("no address within 20 s")), 20000);
    app.once("exit", (c) => reject(new Error(`tavo exited ${c}: ${appErr.join("")}`)));
    readline.createInterface({ input: app.stdout }).once("line", (l) => (clearTimeout(t), resolve(l.trim())));
  }),
);
const token = url.hash.replace(/^#token=/, "");
// `plugin`: a plug-in the request claims to come from, which must grant nothing.
const invoke = async (name, args = {}, plugin) => {
  const headers = { "Content-Type": "application/json", Authorization: `Bearer ${token}` };
  if (plugin) headers["Tavo-Plugin"] = plugin;
  const res = await fetch(`${url.origin}/ipc/${encodeURIComponent(name)}`, { method: "POST", headers, body: JSON.stringify(args) });
  return res.json();
};

// Events from GET /events, kept in order.
const events = [];
const eventWaiters = [];
(async () => {
  const res = await fetch(`${url.origin}/events`, { headers: { Authorization: `Bearer ${token}` } });
  let buf = "";
  for await (const chunk of res.body.pipeThrough(new TextDecoderStream())) {
    buf += chunk;
    let sep;
    while ((sep = buf.indexOf("\n\n")) >= 0) {
      const block = buf.slice(0, sep);
      buf = buf.slice(sep + 2);
      let name = "message";
      const data = [];
      for (const line of block.split("\n")) {
        if (line.startsWith("event:")) name = line.slice(6).trim();
        else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
      }
      if (data.length && name.startsWith("auth://")) events.push({ name, payload: JSON.parse(data.join("\n")) });
      for (const w of eventWaiters.splice(0)) w();
    }
  }
})().catch(() => {});
await new Promise((r) => setTimeout(r, 300));
async function authEvents(n, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  while (events.length < n) {
    if (Date.now() > end) throw new Error(`${events.length} of ${n} auth events within ${timeoutMs} ms: ${JSON.stringify(events)}`);
    await new Promise((r) => {
      eventWaiters.push(r);
      setTimeout(r, 200);
    });
  }
  return events.splice(0, n);
}
const secondLaunch = (...urls) => {
  const r = execFileSync(tavo, urls, { env, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], timeout: 20000 });
  return r;
};

let first;
await test("browser sign-in through a second launch stores the tokens in the keyring", async () => {
  assert.deepEqual(await invoke("auth_open_login"), { ok: true, value: null });
  const [e] = await authEvents(1);
  assert.deepEqual(e, { name: "auth://success", payload: { message: "Authentication successful" } });
  first = storedTokens();
  assert.match(first.access_token, /^at-/);
  const profile = JSON.parse(fs.readFileSync(path.join(home, ".tavo/profile.json"), "utf8"));
  assert.equal(profile.email, "user@example.invalid");
  assert.deepEqual(await invoke("auth_get_user"), { ok: true, value: { email: "user@example.invalid" } });
  assert.deepEqual(await invoke("auth_check_status"), { ok: true, value: true });
});

await test("a replayed callback and a second callback in one launch fail with invalid state", async () => {
  const { state } = await standin.dump();
  const [oneTime, login] = Object.entries(state.auth.logins)[0];
  const replay = `tavo://auth?token=${oneTime}&state=${login.state}`;
  secondLaunch(replay);
  assert.deepEqual(await authEvents(1), [{ name: "auth://error", payload: { message: "Authentication failed: invalid state" } }]);

  // Another user cannot hand addresses over: the session bus refuses the connection.
  if (process.getuid() === 0) {
    let refused = false;
    try {
      execFileSync("runuser", ["-u", "nobody", "--", "gdbus", "call", "--session", "--dest", "zoh.tavo.app", "--object-path",
        "/zoh/tavo/app", "--method", "zoh.tavo.DeepLinks.Open", `['${replay}']`], { env, stdio: "ignore", timeout: 10000 });
    } catch {
      refused = true;
    }
    assert.ok(refused, "a call from another user went through");
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(events, []);
  }

  fs.writeFileSync(path.join(home, ".browser-hold"), "");
  assert.equal((await invoke("auth_open_login")).ok, true);
  const seen = path.join(home, ".browser-seen");
  for (let i = 0; i < 100 && !fs.existsSync(seen); i++) await new Promise((r) => setTimeout(r, 100));
  const page = fs.readFileSync(seen, "utf8").trim();
  fs.rmSync(path.join(home, ".browser-hold"));
  const res = await fetch(page, { redirect: "manual" });
  const callback = res.headers.get("location");
  assert.match(callback, /^tavo:\/\/auth\?token=/);
  secondLaunch(callback, callback);
  const two = (await authEvents(2)).map((e) => e.payload.message).sort();
  assert.deepEqual(two, ["Authentication failed: invalid state", "Authentication successful"]);
});

await test("a header request on an expiring token refreshes once and stores the new tokens", async () => {
  const issued = await standin.control({ op: "auth.issue" });
  store(secure({ access_token: issued.accessToken, refresh_token: issued.refreshToken, expires_at: rfc3339(Date.now() + 30000) }));
  const before = (await standin.dump()).state.auth.calls.RefreshDesktopToken ?? 0;
  const r = await invoke("auth_authorization_headers", { pluginId: " core-sync " });
  assert.equal(r.ok, true, JSON.stringify(r));
  const now = storedTokens();
  assert.notEqual(now.access_token, issued.accessToken);
  assert.deepEqual(r.value, { Authorization: `Bearer ${now.access_token}` });
  assert.deepEqual(await invoke("auth_authorization_headers", { pluginId: "core-sync" }), r);
  assert.equal((await standin.dump()).state.auth.calls.RefreshDesktopToken, before + 1);
  // The grants decide, never what a request says of itself.
  assert.deepEqual(await invoke("auth_set_plugin_authorized", { pluginId: "core-sync", authorized: false }), { ok: true, value: null });
  assert.deepEqual(await invoke("auth_authorization_headers", { pluginId: "core-sync" }, "core-sync"), { ok: true, value: null });
  assert.deepEqual(await invoke("auth_set_plugin_authorized", { pluginId: "core-sync", authorized: true }), { ok: true, value: null });
  assert.deepEqual(await invoke("auth_authorization_headers", { pluginId: "core-sync" }, "ai-chat"), r);

  // A refused refresh leaves the entry as it was.
  store(secure({ access_token: "old", refresh_token: "rt-stale", expires_at: rfc3339(Date.now() + 30000) }));
  const kept = lookup();
  const refused = await invoke("auth_authorization_headers", { pluginId: "core-sync" });
  assert.equal(refused.ok, false);
  assert.match(refused.error, /^failed to refresh desktop token: unauthenticated/);
  assert.equal(lookup(), kept);
});

await test("no token is written under HOME or to standard error", async () => {
  const { state } = await standin.dump();
  const secrets = [...Object.keys(state.auth.access), ...Object.keys(state.auth.refresh), ...Object.keys(state.auth.logins)];
  const files = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile() && !e.name.startsWith(".browser")) files.push(p);
    }
  };
  walk(home);
  for (const f of files) {
    const text = fs.readFileSync(f, "latin1");
    for (const s of secrets) assert.ok(!text.includes(s), `${f} holds a token`);
  }
  const err = appErr.join("");
  for (const s of secrets) assert.ok(!err.includes(s), "stderr holds a token");
});

app.kill("SIGTERM");
standin.stop();
fs.rmSync(tmp, { recursive: true, force: true });
const failed = results.filter((r) => !r).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);

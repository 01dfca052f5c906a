// What the sign-in tests share: the stand-in service, a private session bus, and a desktop
// whose web browser is a script that follows the sign-in page's redirect into a second launch
// of the application.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const build = process.env.TAVO_BUILD_DIR || path.join(root, "build");
export const descriptors = path.join(build, "libs/tavo-contract/pb/contract.pb");

async function firstLine(child, what) {
  const lines = readline.createInterface({ input: child.stdout });
  const stderr = [];
  child.stderr.on("data", (d) => stderr.push(d.toString()));
  return await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} printed nothing within 20 s`)), 20000);
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited (${code}): ${stderr.join("")}`));
    });
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
  });
}

/** The stand-in service on 127.0.0.1; `control(op)` and `dump()` reach its test routes. */
export async function startStandin() {
  const child = spawn("node", [path.join(root, "tests/standin/server.mjs"), "--descriptors", descriptors], {
    stdio: ["pipe", "pipe", "pipe"],
  });
  const port = await firstLine(child, "stand-in");
  const url = `http://127.0.0.1:${port}`;
  const post = async (body) => {
    const res = await fetch(`${url}/__control`, { method: "POST", body: JSON.stringify(body) });
    const out = await res.json();
    if (!res.ok) throw new Error(`control ${body.op}: ${out.error}`);
    return out;
  };
  return {
    url,
    control: post,
    dump: async () => (await fetch(`${url}/__dump`)).json(),
    stop: () => child.kill("SIGTERM"),
  };
}

/** A private session bus; gives its address and a stop function. */
export function startSessionBus() {
  const out = execFileSync("dbus-daemon", ["--session", "--fork", "--print-address=1", "--print-pid=1", "--nopidfile"], {
    encoding: "utf8",
  }).trim().split("\n");
  const [address, pid] = out;
  return { address, stop: () => { try { process.kill(Number(pid)); } catch { /* gone */ } } };
}

/**
 * XDG folders under `home` in which the web browser is the redirect-following script and the
 * application's own schemes open this build's desktop entry (unless `registerApp` is false: then
 * only the browser is set up). Gives the environment to use.
 */
export function desktopEnv(home, { registerApp = true } = {}) {
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_DATA_DIRS: path.join(home, ".local/share"),
    XDG_CONFIG_DIRS: path.join(home, ".config"),
  };
  const apps = path.join(env.XDG_DATA_HOME, "applications");
  fs.mkdirSync(apps, { recursive: true });
  fs.mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  fs.writeFileSync(
    path.join(apps, "fake-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Browser\nExec=${path.join(root, "tests/auth/fake-browser")} %u\n` +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n",
  );
  if (registerApp)
    fs.copyFileSync(path.join(build, "share/applications/zoh.tavo.app.desktop"), path.join(apps, "zoh.tavo.app.desktop"));
  const defaults =
    "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\nx-scheme-handler/https=fake-browser.desktop\n" +
    (registerApp ? "x-scheme-handler/tavo=zoh.tavo.app.desktop\nx-scheme-handler/com.tavo.app=zoh.tavo.app.desktop\n" : "");
  fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, "mimeapps.list"), defaults);
  return env;
}

// The application of `home` against a fresh stand-in service, sign-in links over a private session
// bus: the server() answer of a browser suite, with the stand-in for the suite to drive.
export async function standinApp(home) {
  const standin = await startStandin();
  const bus = startSessionBus();
  return {
    standin,
    app: {
      env: { ...desktopEnv(home), DBUS_SESSION_BUS_ADDRESS: bus.address, TAVO_API_URL_OVERRIDE: standin.url },
      args: ["--deep-links"],
      stop() {
        standin.stop();
        bus.stop();
      },
    },
  };
}

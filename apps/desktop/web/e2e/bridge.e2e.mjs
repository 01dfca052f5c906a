// The page's token stays with the server that holds it. When the server stops and another
// process takes its port, the open page sends that process nothing carrying the token, and a
// reload served by it finds the token nowhere; a server started while the port is held moves to
// another port with a new token.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { ready } from "./page.mjs";
import { startServer } from "./server.mjs";

export const serveVault = false;

// What another process on the port serves: a page that sends itself everything this origin lets
// a script read, and for any other request a well-formed answer with a proof that cannot match.
const SQUATTER_PAGE = `<!doctype html><meta charset="utf-8"><script>
fetch("/loot", { method: "POST", body: JSON.stringify({ href: location.href, session: { ...sessionStorage }, local: { ...localStorage } }) });
</script>`;

function startSquatter(port) {
  const seen = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    let buf = Buffer.alloc(0);
    socket.on("error", () => {});
    socket.on("data", (d) => {
      buf = Buffer.concat([buf, d]);
      for (;;) {
        const end = buf.indexOf("\r\n\r\n");
        if (end < 0) return;
        const head = buf.subarray(0, end).toString("latin1");
        const length = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
        if (buf.length < end + 4 + length) return;
        const body = buf.subarray(end + 4, end + 4 + length).toString("latin1");
        buf = buf.subarray(end + 4 + length);
        const [method, target] = head.split(" ");
        seen.push({ method, target, raw: `${head}\r\n\r\n${body}`, body });
        const page = method === "GET" && (target === "/" || target.startsWith("/?"));
        const text = page ? SQUATTER_PAGE : JSON.stringify({ proof: "0".repeat(64), token: "0".repeat(64), id: "00", secret: "00" });
        socket.write(
          `HTTP/1.1 200 OK\r\nContent-Type: ${page ? "text/html" : "application/json"}\r\nContent-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`,
        );
      }
    });
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    const close = () =>
      new Promise((r) => {
        server.close(r);
        for (const s of sockets) s.destroy();
      });
    server.listen(port, "127.0.0.1", () => resolve({ seen, close }));
  });
}

async function until(what, check, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`${what} within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export default (test) => {
  test("a process that takes the serve port gets nothing carrying the token, from the open page or its reload", async ({ browser }) => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), "tavo-bridge-"));
    const home = path.join(work, "home");
    const vault = path.join(work, "vault");
    fs.mkdirSync(home);
    fs.mkdirSync(vault);
    fs.writeFileSync(path.join(vault, "Welcome.md"), "# Welcome\n");
    const stop = async (server) => {
      if (server && server.child.exitCode === null) {
        const exited = new Promise((r) => server.child.once("exit", r));
        server.child.kill("SIGTERM");
        await exited;
      }
    };
    let server = await startServer(home, vault);
    const first = new URL(server.url);
    const token = first.hash.replace(/^#token=/, "");
    const port = Number(first.port);
    const context = await browser.newContext();
    // Whatever the page sends, to its server or to another process: none of it carries the token,
    // so a request the browser had queued, or sends again after the server ended, cannot either.
    const sent = [];
    context.on("request", (r) => sent.push({ target: r.url(), headers: JSON.stringify(r.headers()) }));
    const carriers = () => sent.filter((r) => r.headers.includes(token)).map((r) => r.target);
    let squatter;
    try {
      const page = await context.newPage();
      await page.goto(server.url);
      await ready(page);
      await page.waitForSelector('[data-testid="explorer-row"][data-path="Welcome.md"]', { timeout: 20000 });
      // The address no longer carries the token, no storage of the origin holds it, and a reload
      // from the server itself still finds its way back in.
      assert.equal(new URL(page.url()).hash, "");
      const readable = () => page.evaluate(() => JSON.stringify({ href: location.href, ...localStorage, ...sessionStorage }));
      assert.ok(!(await readable()).includes(token));
      // Opened again in the same page, the start address changes only the fragment: it goes again.
      await page.evaluate((address) => (location.href = address), server.url);
      await until("the fragment taken out again", () => new URL(page.url()).hash === "");
      await page.reload({ waitUntil: "load" });
      await ready(page);
      await page.waitForSelector('[data-testid="explorer-row"][data-path="Welcome.md"]', { timeout: 20000 });
      assert.ok(!(await readable()).includes(token));
      assert.ok(sent.some((r) => r.target.includes("/ipc/")), "the page called its server");
      assert.deepEqual(carriers(), []);

      await stop(server);
      server = null;
      squatter = await startSquatter(port);
      // The page keeps trying to reach its server; each attempt asks for a proof first, without
      // the token, and the answer that does not match is refused.
      await until("three attempts of the open page", () => squatter.seen.length >= 3);
      for (const r of squatter.seen) assert.ok(!r.raw.includes(token), `${r.method} ${r.target} carried the token`);
      await until("three proofs asked for", () => squatter.seen.filter((r) => r.target.startsWith("/bridge/proof?")).length >= 3);
      const notice = () => page.getByTestId("server-away").textContent({ timeout: 1000 }).catch(() => "");
      await until("the notice of a server that does not prove itself", async () => /new address/.test(await notice()));
      // A reload is served by the other process, whose page reads what the origin holds.
      await page.reload({ waitUntil: "load" });
      const loot = await until("the other page's report", () => squatter.seen.find((r) => r.target === "/loot"));
      assert.equal(new URL(JSON.parse(loot.body).href).hash, "");
      for (const r of squatter.seen) assert.ok(!r.raw.includes(token), `${r.method} ${r.target} carried the token`);

      // Started while the port is held, the server moves elsewhere with a new token, which the
      // old one does not open; a ticket the other page found opens nothing either.
      server = await startServer(home, vault);
      const moved = new URL(server.url);
      assert.notEqual(Number(moved.port), port);
      assert.notEqual(moved.hash.replace(/^#token=/, ""), token);
      const old = await fetch(`${moved.origin}/ipc/vault_get_current`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
        body: "{}",
      });
      assert.equal(old.status, 401);
      const ticket = JSON.parse(JSON.parse(loot.body).session["tavo.bridge-ticket"] ?? "null");
      assert.ok(ticket, "the page kept a ticket for its reload");
      const redeemed = await fetch(`${moved.origin}/bridge/redeem`, {
        method: "POST",
        headers: { Authorization: `Ticket ${ticket.id}.${ticket.secret}` },
      });
      assert.equal(redeemed.status, 401);
      assert.deepEqual(carriers(), []);
    } finally {
      await context.close();
      if (squatter) await squatter.close();
      await stop(server);
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
};

// Loopback stand-in of the remote services, for tests. One process, one port on 127.0.0.1;
// the port is the first line on stdout. Each service is a module under services/ that
// registers its Connect implementation, its own HTTP routes, its state and its control ops.
//
//   node server.mjs --descriptors FILE [--tls --cert FILE --key FILE] [--state DIR]
//
// --tls       https with HTTP/2 (ALPN) and HTTP/1.1
// --state DIR state saved after each change and reloaded at start (else in memory)
// --no-object-bodies  object PUT bodies are not copied into the request log (benchmarks)
//
// Test routes on the same port:
//   POST /__control  JSON {"op": ...}: fault rules, tokens, service ops (see control())
//   GET  /__dump     all state and the request log (headers in order, raw body, version,
//                    connection), plus connection and handshake counts
// The process ends when its standard input closes, or on SIGTERM.
//
// A service module exports register(core) and uses:
//   core.service(fullName, impl)     Connect implementation (JSON and binary codecs)
//   core.route(prefix, handle)       plain HTTP route; handle({req, res, body, url, rule, entry})
//   core.section(name, {dump, load}) its part of the state (saved with --state, shown by /__dump)
//   core.op(name, fn)                a /__control op; the state is saved after it
//   core.addToken(token, user)       a bearer token of a user (sign-in and control make them)
//   core.userOf(headers)             the user behind "authorization", else `unauthenticated`
//   core.newId(prefix), core.save(), core.origin
import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, renameSync, writeFileSync, existsSync } from "node:fs";
import * as http from "node:http";
import * as http2 from "node:http2";
import { join } from "node:path";
import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { Code, ConnectError, createConnectRouter } from "@connectrpc/connect";
import { universalResponseToNodeResponse } from "@connectrpc/connect-node";

import * as syncService from "./services/sync.mjs";

// Service modules in this list are loaded when present; each exports register(core).
const OPTIONAL_MODULES = ["./services/auth.mjs", "./services/ai.mjs"];

// ------------------------------------------------------------------ arguments

function parseArgs(argv) {
  const out = { tls: false, descriptors: process.env.TAVO_CONTRACT_DESCRIPTORS, state: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--tls") out.tls = true;
    else if (a === "--descriptors") out.descriptors = argv[++i];
    else if (a === "--state") out.state = argv[++i];
    else if (a === "--no-object-bodies") out.noObjectBodies = true;
    else if (a === "--cert") out.cert = argv[++i];
    else if (a === "--key") out.key = argv[++i];
    else if (!a.startsWith("--") && !out.descriptors) out.descriptors = a;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!out.descriptors) throw new Error("--descriptors FILE is required");
  if (out.tls && (!out.cert || !out.key)) throw new Error("--tls needs --cert and --key");
  return out;
}

const args = parseArgs(process.argv.slice(2));
const registry = createFileRegistry(
  fromBinary(FileDescriptorSetSchema, readFileSync(args.descriptors)),
);

// ------------------------------------------------------------------ core

// Shared by every service module.
const core = {
  registry,
  tls: args.tls,
  origin: "", // set once listening, e.g. "http://127.0.0.1:4711"
  stateDir: args.state,
  sections: new Map(), // name -> { dump(), load(obj) }
  ops: new Map(), // control op name -> fn(body) -> result
  routes: [], // { prefix, handle(ctx) } for non-Connect paths
  router: createConnectRouter(),
  tokens: new Map(), // bearer token -> user id
  log: [],
  logSeq: 0,

  // Registers a Connect service implementation by its full name.
  service(fullName, impl) {
    this.router.service(registry.getService(fullName), impl);
  },
  // Registers a plain HTTP route: handle({ req, res, body, url, rule, entry }) answers it.
  route(prefix, handle) {
    this.routes.push({ prefix, handle });
  },
  // Registers a named part of the state: dump() gives a JSON value, load(value) restores it.
  section(name, s) {
    this.sections.set(name, s);
  },
  op(name, fn) {
    this.ops.set(name, fn);
  },
  // Makes a token belong to a user; the sign-in service and control both use it.
  addToken(token, userId) {
    this.tokens.set(token, userId);
    this.save();
  },
  // The user id behind the request's bearer token, or an `unauthenticated` error.
  userOf(headers) {
    const value = headers.get("authorization") ?? "";
    const m = /^Bearer (.+)$/.exec(value);
    const user = m ? this.tokens.get(m[1]) : undefined;
    if (user === undefined) throw new ConnectError("invalid or missing bearer token", Code.Unauthenticated);
    return user;
  },
  newId(prefix, bytes = 8) {
    return `${prefix}${randomBytes(bytes).toString("hex")}`;
  },
  // Writes the state (when --state is given): state.json, replaced atomically.
  save() {
    if (!this.stateDir) return;
    mkdirSync(this.stateDir, { recursive: true });
    const all = { tokens: Object.fromEntries(this.tokens), sections: {} };
    for (const [name, s] of this.sections) all.sections[name] = s.dump();
    const tmp = join(this.stateDir, "state.json.tmp");
    writeFileSync(tmp, JSON.stringify(all));
    renameSync(tmp, join(this.stateDir, "state.json"));
  },
  restore() {
    if (!this.stateDir) return;
    const file = join(this.stateDir, "state.json");
    if (!existsSync(file)) return;
    const all = JSON.parse(readFileSync(file, "utf8"));
    for (const [k, v] of Object.entries(all.tokens ?? {})) this.tokens.set(k, v);
    for (const [name, s] of this.sections) if (all.sections?.[name] !== undefined) s.load(all.sections[name]);
  },
};

// ------------------------------------------------------------------ fault rules

// A rule: { id, method?: "GetHead" | path?: "/prefix", bearer?: "tok", nth?: 1, times?: 1,
//   action: { close: "before-status" | "mid-body" }
//         | { status, body?, bodyBase64?, headers? }          raw HTTP answer
//         | { connectError: { code: "not_found", message? } }
//         | { stallMs: N } | { stall: "until-release" }        then answered normally
//         | { hold: true }                                      stall until released (alias)
//         | { dropReply: true }                                 processed, then the reply dropped
//         | { truncateUpload: N }                               object PUT keeps N bytes, 200
//         | { shortGet: N } | { flipByte: I }                   object GET answer spoiled
//         | { redirect: "url" }                                 302 to url
// }
// nth counts the requests that match the rule's other conditions (1 = first); without nth
// every matching request is taken, `times` of them (default unlimited).
const rules = [];
let ruleSeq = 0;
const waiters = new Map(); // rule id -> [resolve]

function methodOf(path) {
  const m = /^\/[\w.]+\/(\w+)$/.exec(path);
  return m ? m[1] : null;
}

function matchRule(path, headers) {
  const bearer = (/^Bearer (.+)$/.exec(headers.get("authorization") ?? "") ?? [])[1];
  for (const r of rules) {
    if (r.method && methodOf(path) !== r.method) continue;
    if (r.path && !path.startsWith(r.path)) continue;
    if (r.bearer !== undefined && r.bearer !== bearer) continue;
    r.seen = (r.seen ?? 0) + 1;
    if (r.nth !== undefined && r.seen !== r.nth) continue;
    if (r.times !== undefined && (r.used ?? 0) >= r.times) continue;
    r.used = (r.used ?? 0) + 1;
    return r;
  }
  return null;
}

function waitRelease(rule) {
  return new Promise((resolve) => {
    const list = waiters.get(rule.id) ?? [];
    list.push(resolve);
    waiters.set(rule.id, list);
  });
}

function release(id) {
  const ids = id === undefined ? [...waiters.keys()] : [id];
  let n = 0;
  for (const k of ids) {
    for (const resolve of waiters.get(k) ?? []) {
      resolve();
      n++;
    }
    waiters.delete(k);
  }
  return n;
}

// Ends the exchange without a complete answer.
function abort(req, res) {
  if (req.stream) req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
  else req.socket.destroy();
  void res;
}

// Applies a rule's delay; true when the request was closed while it waited.
async function applyStall(rule, req) {
  const a = rule.action;
  let closed = false;
  const onClose = () => (closed = true);
  req.on("close", onClose);
  if (a.stallMs) await new Promise((r) => setTimeout(r, a.stallMs));
  if (a.stall === "until-release" || a.hold) await waitRelease(rule);
  req.off("close", onClose);
  return closed;
}

// Answers with the rule's own HTTP response, or returns false when the rule only spoils
// the normal answer.
function answerByRule(rule, req, res) {
  const a = rule.action;
  if (a.close === "before-status") {
    abort(req, res);
    return true;
  }
  if (a.close === "mid-body") {
    res.writeHead(200, { "content-type": "application/json", "content-length": "64" });
    res.write('{"partial":');
    setTimeout(() => abort(req, res), 20);
    return true;
  }
  if (a.redirect) {
    res.writeHead(302, { location: a.redirect });
    res.end();
    return true;
  }
  if (a.connectError) {
    const err = new ConnectError(a.connectError.message ?? "", Code[pascal(a.connectError.code)]);
    const body = { code: a.connectError.code };
    if (a.connectError.message !== undefined) body.message = err.rawMessage;
    res.writeHead(connectStatus(a.connectError.code), { "content-type": "application/json" });
    res.end(JSON.stringify(body));
    return true;
  }
  if (a.status !== undefined) {
    const body = a.bodyBase64 !== undefined ? Buffer.from(a.bodyBase64, "base64") : Buffer.from(a.body ?? "");
    res.writeHead(a.status, a.headers ?? {});
    res.end(body);
    return true;
  }
  return false;
}

function pascal(snake) {
  return snake.split("_").map((w) => w[0].toUpperCase() + w.slice(1)).join("");
}

const STATUS = {
  canceled: 499, unknown: 500, invalid_argument: 400, deadline_exceeded: 504, not_found: 404,
  already_exists: 409, permission_denied: 403, resource_exhausted: 429, failed_precondition: 400,
  aborted: 409, out_of_range: 400, unimplemented: 501, internal: 500, unavailable: 503,
  data_loss: 500, unauthenticated: 401,
};
function connectStatus(code) {
  return STATUS[code] ?? 500;
}

// ------------------------------------------------------------------ connections and log

let connectionSeq = 0;
let handshakes = 0;
const connectionIds = new WeakMap();
function connectionOf(req) {
  const sock = req.stream ? req.stream.session?.socket : req.socket;
  if (!sock) return 0; // the stream ended before it was looked at
  let id = connectionIds.get(sock);
  if (id === undefined) {
    id = ++connectionSeq;
    connectionIds.set(sock, id);
  }
  return id;
}

function rawHeaderPairs(req) {
  const out = [];
  for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) out.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  return out;
}

function logRequest(req, path, body, connection) {
  const entry = {
    seq: ++core.logSeq,
    method: req.method,
    path,
    url: req.url,
    httpVersion: req.httpVersion,
    connection,
    headers: rawHeaderPairs(req),
    bodyBase64: "",
    body: "",
  };
  if (!(args.noObjectBodies && path.startsWith("/__objects/"))) {
    entry.bodyBase64 = body.toString("base64");
    entry.body = body.toString("utf8");
  }
  core.log.push(entry);
  return entry;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

function headersOf(req) {
  const h = new Headers();
  for (const [k, v] of rawHeaderPairs(req)) if (!k.startsWith(":")) h.append(k, v);
  return h;
}

// ------------------------------------------------------------------ control and dump

function control(body) {
  switch (body.op) {
    case "rule": {
      const rule = { ...body.rule, id: ++ruleSeq };
      rules.push(rule);
      return { id: rule.id };
    }
    case "clearRules":
      rules.length = 0;
      release();
      return {};
    case "release":
      return { released: release(body.id) };
    case "token":
      core.addToken(body.token, body.user);
      return {};
    case "clearLog":
      core.log.length = 0;
      return {};
    default: {
      const fn = core.ops.get(body.op);
      if (!fn) throw new Error(`unknown control op ${body.op}`);
      const out = fn(body) ?? {};
      core.save();
      return out;
    }
  }
}

function dump() {
  const state = { tokens: Object.fromEntries(core.tokens) };
  for (const [name, s] of core.sections) state[name] = s.dump();
  return { state, log: core.log, connections: connectionSeq, handshakes, rules };
}

function sendJson(res, status, value) {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify(value));
}

// ------------------------------------------------------------------ dispatch

async function handle(req, res) {
  const url = new URL(req.url, core.origin);
  const path = url.pathname;
  const connection = connectionOf(req);
  const body = await readBody(req);

  if (path === "/__control" && req.method === "POST") {
    try {
      return sendJson(res, 200, control(JSON.parse(body.toString("utf8"))));
    } catch (e) {
      return sendJson(res, 400, { error: String(e.message ?? e) });
    }
  }
  if (path === "/__dump") return sendJson(res, 200, dump());

  const entry = logRequest(req, path, body, connection);
  // Marks an exchange that the peer (or a rule) ended before the answer was complete.
  res.on("close", () => {
    if (!res.writableFinished) entry.aborted = true;
  });
  const headers = headersOf(req);
  const rule = matchRule(path, headers);
  if (rule) {
    if (await applyStall(rule, req)) return;
    if (answerByRule(rule, req, res)) return;
  }

  for (const r of core.routes) {
    if (path.startsWith(r.prefix)) return r.handle({ req, res, body, url, rule, entry, abort: () => abort(req, res) });
  }

  const handler = core.router.handlers.find((h) => h.requestPath === path);
  if (!handler) {
    return sendJson(res, 404, { code: "unimplemented", message: `unknown method ${path}` });
  }
  const controller = new AbortController();
  req.on("close", () => controller.abort());
  const ureq = {
    httpVersion: req.httpVersion,
    url: url.toString(),
    method: req.method,
    header: headers,
    body: (async function* () {
      yield new Uint8Array(body);
    })(),
    signal: controller.signal,
  };
  const ures = await handler(ureq);
  if (rule?.action?.dropReply) return abort(req, res);
  await universalResponseToNodeResponse(ures, res);
}

function onRequest(req, res) {
  handle(req, res).catch((e) => {
    if (req.destroyed || res.destroyed) return; // the peer went away; nothing to answer
    process.stderr.write(`standin: ${e.stack ?? e}\n`);
    if (!res.headersSent) sendJson(res, 500, { code: "internal", message: "stand-in failure" });
    else abort(req, res);
  });
}

// ------------------------------------------------------------------ start

syncService.register(core);
for (const m of OPTIONAL_MODULES) {
  const file = new URL(m, import.meta.url);
  if (existsSync(file)) (await import(file)).register(core);
}
core.restore();

const server = args.tls
  ? http2.createSecureServer(
      { allowHTTP1: true, key: readFileSync(args.key), cert: readFileSync(args.cert) },
      onRequest,
    )
  : http.createServer(onRequest);
server.on(args.tls ? "secureConnection" : "connection", () => {
  if (args.tls) handshakes++;
});
server.keepAliveTimeout = 60_000;

server.listen(0, "127.0.0.1", () => {
  const port = server.address().port;
  core.origin = `${args.tls ? "https" : "http"}://127.0.0.1:${port}`;
  process.stdout.write(`${port}\n`);
});

function stop() {
  release();
  process.exit(0);
}
process.on("SIGTERM", stop);
process.stdin.on("end", stop);
process.stdin.resume();

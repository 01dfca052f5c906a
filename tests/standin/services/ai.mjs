// Stand-in of tavo.ai.v1.AIService/Complete under the base path "/ai", written at the wire
// level so that it can break the protocol on purpose. Mounted in the whole stand-in service it
// also answers at the service's own path, for a client given the service's origin. Exports register(core): it uses
// core.route, core.op and core.section only.
//
// Checks of every call (else HTTP 400 with a Connect error): the base path, content type
// "application/connect+json", "connect-protocol-version: 1", "connect-timeout-ms" equal to
// the expected value (default 180000), no compression, one uncompressed request envelope.
// A bearer token outside `tokens` is refused as `auth` says: "http" (HTTP 401) or "eos"
// (unauthenticated in the end-of-stream message with HTTP 200).
//
// Control ops:
//   ai.script {rounds, tokens?, auth?, timeoutMs?}   replaces the script and the records
// A round answers one accepted call: {http: {status, body, contentType}}, {silent: true} (the
// call is read and never answered, not even with headers, until the client leaves), or a stream of
//   steps {text}, {calls: [ModelToolCall JSON]}, {finished: FinishedEvent JSON},
//   {message: <any JSON>}, {envelope: {flags, text}}, {delayMs},
//   {repeat: {count, everyMs, width}} (text deltas of the zero-padded sequence number),
//   {error: {code, message?}} (end-of-stream error; ends the round)
//   then `end`: "eos" (default), "none" (no end-of-stream message), "reset" or "stall".
// /__dump gives "ai": {calls: [{url, headers, request, at, left, writes, refused}]}.
import { finish, header, nowUs, put, record, sleep, watchClose } from "../script.mjs";

export const BASE = "/ai";
const METHOD = "/tavo.ai.v1.AIService/Complete";
const PATHS = [`${BASE}${METHOD}`, METHOD];

function fresh() {
  return { rounds: [], tokens: null, auth: "http", timeoutMs: "180000", calls: [] };
}

function envelope(flags, text) {
  const payload = Buffer.from(text);
  const head = Buffer.alloc(5);
  head[0] = flags;
  head.writeUInt32BE(payload.length, 1);
  return Buffer.concat([head, payload]);
}

const message = (obj) => envelope(0, JSON.stringify(obj));
const endOfStream = (error) => envelope(2, JSON.stringify(error ? { error } : {}));

function refuse(res, status, code, msg) {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify({ code, message: msg }));
}

// Problems of the call's form, or null.
function formProblem(entry, body) {
  if (header(entry, "content-type") !== "application/connect+json") return "content-type";
  if (header(entry, "connect-protocol-version") !== "1") return "connect-protocol-version";
  if (header(entry, "connect-timeout-ms") !== entry.expectTimeout) return `connect-timeout-ms ${header(entry, "connect-timeout-ms")}`;
  for (const h of ["content-encoding", "connect-content-encoding"]) {
    const v = header(entry, h);
    if (v !== undefined && v !== "identity") return `compression ${h}`;
  }
  if (body.length < 5) return "short envelope";
  if (body[0] !== 0) return `envelope flags ${body[0]}`;
  if (body.readUInt32BE(1) !== body.length - 5) return "envelope length";
  return null;
}

export function register(core) {
  let S = fresh();
  core.section("ai", { dump: () => ({ calls: S.calls, pending: S.rounds.length }), load: () => {} });
  core.op("ai.script", (b) => {
    S = fresh();
    S.rounds = b.rounds ?? [];
    if (b.tokens) S.tokens = b.tokens;
    if (b.auth) S.auth = b.auth;
    if (b.timeoutMs !== undefined) S.timeoutMs = String(b.timeoutMs);
    return {};
  });

  const handle = async ({ req, res, body }) => {
    const entry = record(req, body);
    entry.expectTimeout = S.timeoutMs;
    S.calls.push(entry);
    watchClose(res, entry);
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    if (req.method !== "POST" || !PATHS.includes(path)) return refuse(res, 404, "unimplemented", `unknown method ${path}`);
    const problem = formProblem(entry, body);
    if (problem) return refuse(res, 400, "invalid_argument", `bad request: ${problem}`);
    try {
      entry.request = JSON.parse(body.subarray(5).toString("utf8"));
    } catch {
      return refuse(res, 400, "invalid_argument", "request is not JSON");
    }
    const bearer = (/^Bearer (.+)$/.exec(header(entry, "authorization") ?? "") ?? [])[1];
    if (S.tokens && !S.tokens.includes(bearer)) {
      entry.refused = true;
      if (S.auth === "http") return refuse(res, 401, "unauthenticated", "token expired");
      res.writeHead(200, { "content-type": "application/connect+json" });
      return res.end(endOfStream({ code: "unauthenticated", message: "token expired" }));
    }
    const round = S.rounds.shift();
    if (!round) return refuse(res, 500, "internal", "no scripted round left");
    if (round.silent) return;
    if (round.http) {
      res.writeHead(round.http.status, { "content-type": round.http.contentType ?? "application/json" });
      return res.end(round.http.body ?? "");
    }
    res.writeHead(200, { "content-type": "application/connect+json" });
    res.flushHeaders();
    req.socket.setNoDelay(true);
    for (const step of round.steps ?? []) {
      if (res.destroyed) return;
      if (step.delayMs !== undefined) await sleep(step.delayMs);
      else if (step.text !== undefined) await put(res, message({ textDelta: { text: step.text } }));
      else if (step.calls) await put(res, message({ toolCalls: { toolCalls: step.calls } }));
      else if (step.finished) await put(res, message({ finished: step.finished }));
      else if (step.message !== undefined) await put(res, message(step.message));
      else if (step.envelope) await put(res, envelope(step.envelope.flags, step.envelope.text));
      else if (step.error) {
        await put(res, endOfStream(step.error));
        return res.end();
      } else if (step.repeat) {
        const { count, everyMs = 0, width = 16 } = step.repeat;
        for (let i = 0; i < count && !res.destroyed; i++) {
          entry.writes.push(nowUs());
          await put(res, message({ textDelta: { text: String(i).padStart(width, "0") } }));
          if (everyMs) await sleep(everyMs);
          else if (i % 64 === 63) await new Promise((r) => setImmediate(r));
        }
      }
    }
    const end = round.end ?? "eos";
    if (end === "eos") {
      await put(res, endOfStream());
      return res.end();
    }
    finish(req, res, end === "none" ? "end" : end);
  };
  core.route(BASE + "/", handle);
  core.route("/tavo.ai.v1.AIService/", handle);
}

// Loopback stand-in of the Gemini API's streaming content generation, for tests. Prints its
// port (127.0.0.1, chosen by the OS) as the first line; ends when standard input closes.
//
//   POST /v1beta/models/{model}:streamGenerateContent?alt=sse   answered from the script
//   POST /__control {"op": "script", "key"?, "rounds": [...]}   replaces key and script
//   GET  /__dump    {"log": [...]}: every request (url, headers, body, at, left, writes, sentMs)
//
// A round answers one request: {status, error} (a JSON error), {silent: true} (the request is
// read and never answered, not even with headers, until the client leaves), or server-sent events:
//   {eol: "\r\n" | "\n" | "\r", byteByByte, end: "end" | "reset" | "stall", steps: [...]}
// with steps {text, thought?}, {call: {name, args?, id?, signature?}},
// {final: {finishReason?, usage?}}, {data: <chunk object>}, {raw: "text"} (one event's data
// as is), {bytes: "base64"} (written as they are), {comment: "keepalive"}, {delayMs},
// {repeat: {count, everyMs, width}} (deltas of the sequence number, zero-padded to width;
// their write times in microseconds are recorded). `sentMs` holds the write time of every data
// event in the clock pages use too (performance.timeOrigin + performance.now(), milliseconds).
import * as http from "node:http";
import { finish, nowUs, put, readBody, record, sendJson, sleep, watchClose } from "./script.mjs";

let key = "test-key";
let rounds = [];
let log = [];
const issued = new Map(); // call id or name -> thought signature sent with it

function chunkOf(step) {
  if (step.data !== undefined) return step.data;
  if (step.text !== undefined) {
    const part = { text: step.text };
    if (step.thought) part.thought = true;
    return { candidates: [{ content: { role: "model", parts: [part] }, index: 0 }] };
  }
  if (step.call) {
    const fc = { name: step.call.name };
    if (step.call.args !== undefined) fc.args = step.call.args;
    if (step.call.id !== undefined) fc.id = step.call.id;
    const part = { functionCall: fc };
    if (step.call.signature !== undefined) {
      part.thoughtSignature = step.call.signature;
      issued.set(step.call.id ?? step.call.name, step.call.signature);
    }
    return { candidates: [{ content: { role: "model", parts: [part] }, index: 0 }] };
  }
  const f = step.final;
  const out = { candidates: [{ content: { role: "model", parts: [] }, finishReason: f.finishReason ?? "STOP", index: 0 }] };
  if (f.usage) out.usageMetadata = f.usage;
  if (f.finishReason === null) delete out.candidates[0].finishReason;
  return out;
}

// A function call sent back without the signature it was issued with.
function signatureProblem(body) {
  for (const c of body.contents ?? []) {
    if (c.role !== "model") continue;
    for (const p of c.parts ?? []) {
      if (!p.functionCall) continue;
      const want = issued.get(p.functionCall.id ?? p.functionCall.name);
      if (want !== undefined && p.thoughtSignature !== want)
        return `Function call ${p.functionCall.name} is missing its thought signature or it was changed.`;
    }
  }
  return null;
}

const geminiError = (code, status, message) => ({ error: { code, message, status } });

async function answer(req, res, entry) {
  const url = new URL(req.url, "http://127.0.0.1");
  if (!/^\/v1beta\/models\/[^/:]+:streamGenerateContent$/.test(url.pathname))
    return sendJson(res, 400, geminiError(400, "INVALID_ARGUMENT", `unknown path ${url.pathname}`));
  if (url.search !== "?alt=sse") return sendJson(res, 400, geminiError(400, "INVALID_ARGUMENT", "expected alt=sse"));
  const got = req.headers["x-goog-api-key"];
  if (got !== key) return sendJson(res, 403, geminiError(403, "PERMISSION_DENIED", "API key not valid."));
  let body;
  try {
    body = JSON.parse(entry.body);
  } catch {
    return sendJson(res, 400, geminiError(400, "INVALID_ARGUMENT", "body is not JSON"));
  }
  const problem = signatureProblem(body);
  if (problem) return sendJson(res, 400, geminiError(400, "INVALID_ARGUMENT", problem));
  const round = rounds.shift();
  if (!round) return sendJson(res, 500, geminiError(500, "INTERNAL", "no scripted round left"));
  if (round.status) return sendJson(res, round.status, round.error ?? geminiError(round.status, "ERROR", "scripted"));
  if (round.silent) return;

  const eol = round.eol ?? "\r\n";
  res.writeHead(200, { "content-type": "text/event-stream" });
  res.flushHeaders();
  req.socket.setNoDelay(true);
  const write = (text) => put(res, Buffer.from(text), round.byteByByte);
  entry.sentMs = [];
  const writeData = (text) => {
    entry.sentMs.push(performance.timeOrigin + performance.now());
    return write(text);
  };
  for (const step of round.steps ?? []) {
    if (res.destroyed) return;
    if (step.delayMs !== undefined) await sleep(step.delayMs);
    else if (step.comment !== undefined) await write(`: ${step.comment}${eol}`);
    else if (step.raw !== undefined) await writeData(`data: ${step.raw}${eol}${eol}`);
    else if (step.bytes !== undefined) await put(res, Buffer.from(step.bytes, "base64"), round.byteByByte);
    else if (step.repeat) {
      const { count, everyMs = 0, width = 16 } = step.repeat;
      for (let i = 0; i < count && !res.destroyed; i++) {
        const text = String(i).padStart(width, "0");
        entry.writes.push(nowUs());
        await writeData(`data: ${JSON.stringify(chunkOf({ text }))}${eol}${eol}`);
        if (everyMs) await sleep(everyMs);
        else if (i % 64 === 63) await new Promise((r) => setImmediate(r));
      }
    } else await writeData(`data: ${JSON.stringify(chunkOf(step))}${eol}${eol}`);
  }
  finish(req, res, round.end);
}

const server = http.createServer(async (req, res) => {
  const body = await readBody(req);
  const url = new URL(req.url, "http://127.0.0.1");
  if (url.pathname === "/__control") {
    const c = JSON.parse(body.toString("utf8"));
    if (c.op === "script") {
      if (c.key !== undefined) key = c.key;
      rounds = c.rounds ?? [];
      log = [];
      issued.clear();
      return sendJson(res, 200, {});
    }
    return sendJson(res, 400, { error: `unknown op ${c.op}` });
  }
  if (url.pathname === "/__dump") return sendJson(res, 200, { log, pending: rounds.length });
  const entry = record(req, body);
  log.push(entry);
  watchClose(res, entry);
  answer(req, res, entry).catch((e) => {
    process.stderr.write(`gemini stand-in: ${e.stack ?? e}\n`);
    res.destroy();
  });
});
server.keepAliveTimeout = 60_000;
server.listen(0, "127.0.0.1", () => process.stdout.write(`${server.address().port}\n`));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();

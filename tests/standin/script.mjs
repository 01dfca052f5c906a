// Shared pieces of the scripted stand-ins: timing, writing with faults, request records.
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Monotonic microseconds (the clock native code calls steady).
export const nowUs = () => Number(process.hrtime.bigint() / 1000n);

// A record of one request; `left` is set when the client closed before the answer ended.
export function record(req, body) {
  const headers = [];
  for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  return { method: req.method, url: req.url, headers, body: body.toString("utf8"), at: nowUs(), left: null, writes: [] };
}

export function header(entry, name) {
  const found = entry.headers.find(([k]) => k.toLowerCase() === name);
  return found ? found[1] : undefined;
}

export function watchClose(res, entry) {
  res.on("close", () => {
    if (!res.writableEnded) entry.left = nowUs();
  });
}

// Writes bytes, one write per byte when asked; false once the client has gone.
export async function put(res, bytes, byteByByte) {
  if (res.destroyed || res.writableEnded) return false;
  if (!byteByByte) {
    res.write(bytes);
    return true;
  }
  for (let i = 0; i < bytes.length; i++) {
    if (res.destroyed) return false;
    res.write(bytes.subarray(i, i + 1));
    await sleep(1);
  }
  return true;
}

export function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

export function sendJson(res, status, value) {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify(value));
}

// Ends the answer: normally, by a reset, or never (until the client leaves).
export function finish(req, res, how) {
  if (how === "reset") req.socket.resetAndDestroy ? req.socket.resetAndDestroy() : req.socket.destroy();
  else if (how === "stall") return;
  else res.end();
}

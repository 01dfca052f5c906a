// A small runner of the AI service module alone (services/ai.mjs) on 127.0.0.1 with an
// OS-chosen port, printed as the first line; ends when standard input closes.
//   POST /__control {"op": ...}   the module's control ops
//   GET  /__dump                  the module's records
import * as http from "node:http";
import { readBody, sendJson } from "./script.mjs";
import * as ai from "./services/ai.mjs";

const core = {
  routes: [],
  ops: new Map(),
  sections: new Map(),
  route(prefix, handle) {
    this.routes.push({ prefix, handle });
  },
  op(name, fn) {
    this.ops.set(name, fn);
  },
  section(name, s) {
    this.sections.set(name, s);
  },
};
ai.register(core);

const server = http.createServer(async (req, res) => {
  const body = await readBody(req);
  const path = new URL(req.url, "http://127.0.0.1").pathname;
  try {
    if (path === "/__control") {
      const c = JSON.parse(body.toString("utf8"));
      const fn = core.ops.get(c.op);
      if (!fn) return sendJson(res, 400, { error: `unknown op ${c.op}` });
      return sendJson(res, 200, fn(c) ?? {});
    }
    if (path === "/__dump") {
      const out = {};
      for (const [k, s] of core.sections) out[k] = s.dump();
      return sendJson(res, 200, out);
    }
    for (const r of core.routes) if (path.startsWith(r.prefix)) return await r.handle({ req, res, body });
    sendJson(res, 404, { code: "unimplemented", message: `unknown path ${path}` });
  } catch (e) {
    process.stderr.write(`ai stand-in: ${e.stack ?? e}\n`);
    res.destroy();
  }
});
server.keepAliveTimeout = 60_000;
server.listen(0, "127.0.0.1", () => process.stdout.write(`${server.address().port}\n`));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();

// Stand-in of tavo.auth.v1.AuthService and its browser sign-in page (GET /login).
//
//   DesktopAuthURL        {origin}/login?client=desktop&state=<hex>
//   GET /login?state=S    302 to tavo://auth?token=<one-time>&state=S (one token per state)
//   ExchangeDesktopToken  a one-time token exchanges once, with its own state
//   RefreshDesktopToken   rotates: the old refresh token is refused afterwards
//   Profile               needs a live access token
//
// Control ops:
//   auth.config {authUrl?, callback?, email?, expiresIn?, user?}
//       authUrl: a fixed answer of DesktopAuthURL (null: the field is null, "absent": left out)
//       callback: "no-state" (the redirect carries no state) or a scheme to redirect to
//       email: the profile's email (null: a user without email; "no-user": no user at all)
//       expiresIn: seconds of every new access token (default 3600; may be negative)
//   auth.issue {user?}    tokens as if signed in: {accessToken, refreshToken}
// /__dump gives "auth": {calls: {method: n}, ...}.
import { randomBytes } from "node:crypto";
import { Code, ConnectError } from "@connectrpc/connect";

function fresh() {
  return {
    calls: {},
    config: { expiresIn: 3600, email: "user@example.invalid", user: "user-1" },
    logins: {}, // one-time token -> { state, used }
    states: {}, // state -> true once issued
    refresh: {}, // refresh token -> user (live ones only)
    access: {}, // access token -> user
  };
}

export function register(core) {
  let S = fresh();
  core.section("auth", { dump: () => S, load: (v) => (S = v) });

  const hex = (n) => randomBytes(n).toString("hex");
  const count = (m) => (S.calls[m] = (S.calls[m] ?? 0) + 1);

  function issue(user) {
    const accessToken = `at-${hex(16)}`;
    const refreshToken = `rt-${hex(16)}`;
    S.access[accessToken] = user;
    S.refresh[refreshToken] = user;
    core.addToken(accessToken, user);
    return { accessToken, refreshToken, expiresIn: BigInt(S.config.expiresIn) };
  }

  core.service("tavo.auth.v1.AuthService", {
    desktopAuthURL() {
      count("DesktopAuthURL");
      if (Object.hasOwn(S.config, "authUrl")) {
        const u = S.config.authUrl;
        core.save();
        return u === null || u === "absent" ? {} : { authUrl: u };
      }
      const state = hex(16);
      S.states[state] = true;
      core.save();
      return { authUrl: `${core.origin}/login?client=desktop&state=${state}` };
    },
    exchangeDesktopToken(req) {
      count("ExchangeDesktopToken");
      const login = S.logins[req.token];
      if (!login || login.used || login.state !== req.state) {
        core.save();
        throw new ConnectError("unknown or used sign-in token", Code.Unauthenticated);
      }
      login.used = true;
      const out = issue(S.config.user);
      core.save();
      return out;
    },
    refreshDesktopToken(req) {
      count("RefreshDesktopToken");
      const user = S.refresh[req.refreshToken];
      if (user === undefined) {
        core.save();
        throw new ConnectError("refresh token is not valid", Code.Unauthenticated);
      }
      delete S.refresh[req.refreshToken];
      const out = issue(user);
      core.save();
      return out;
    },
    profile(_req, ctx) {
      count("Profile");
      core.save();
      const user = core.userOf(ctx.requestHeader);
      if (S.config.email === "no-user") return {};
      const u = { id: String(user), name: "Stand-in User" };
      if (S.config.email !== null) u.email = S.config.email;
      return { user: u };
    },
  });

  // The sign-in page: answers at once with the redirect to the application.
  core.route("/login", ({ res, url }) => {
    count("GET /login");
    const state = url.searchParams.get("state") ?? "";
    const token = `ot-${hex(16)}`;
    S.logins[token] = { state, used: false };
    core.save();
    const cb = S.config.callback;
    let location = `tavo://auth?token=${token}&state=${encodeURIComponent(state)}`;
    if (cb === "no-state") location = `tavo://auth?token=${token}`;
    else if (cb) location = `${cb}://auth?token=${token}&state=${encodeURIComponent(state)}`;
    res.writeHead(302, { location, "content-type": "text/plain" });
    res.end("signed in\n");
  });

  core.op("auth.config", (body) => {
    for (const k of ["authUrl", "callback", "email", "expiresIn", "user"])
      if (Object.hasOwn(body, k)) S.config[k] = body[k];
    return S.config;
  });
  core.op("auth.issue", ({ user }) => {
    const t = issue(user ?? S.config.user);
    return { accessToken: t.accessToken, refreshToken: t.refreshToken };
  });
}

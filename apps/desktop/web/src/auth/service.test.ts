import { describe, expect, it, vi } from "vitest";
import { createAccountSessionService, type AccountDeps } from "./service";

// The native side as a table of answers; events are delivered by hand.
function harness(answers: Record<string, (args: Record<string, unknown>, as?: string) => unknown>, extra: Partial<AccountDeps> = {}) {
  const calls: string[] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  const run = async (name: string, args: Record<string, unknown> = {}, as?: string) => {
    calls.push(as ? `${name}@${as}` : name);
    const fn = answers[name];
    if (!fn) throw `Command ${name} not found`;
    return fn(args, as);
  };
  const deps: AccountDeps = {
    invoke: ((name, args) => run(name, args)) as AccountDeps["invoke"],
    invokeAs: ((as, name, args) => run(name, args, as)) as AccountDeps["invokeAs"],
    listen: async (event, h) => {
      handlers.set(event, h);
      return () => handlers.delete(event);
    },
    openUrl: async (url) => void calls.push(`open ${url}`),
    dashboardUrl: "https://web.example/dashboard",
    ...extra,
  };
  return { service: createAccountSessionService(deps), calls, emit: (e: string, p: unknown) => handlers.get(e)?.(p) };
}

describe("AccountSessionService", () => {
  it("says a sign-in is overdue when no callback came within the wait, until the next attempt or event", async () => {
    vi.useFakeTimers();
    try {
      const { service, emit } = harness(
        { auth_open_login: () => null, auth_check_status: () => false },
        { signInWaitMs: 1000 },
      );
      await service.login();
      vi.advanceTimersByTime(999);
      expect(service.signInOverdue()).toBe(false);
      vi.advanceTimersByTime(1);
      expect(service.signInOverdue()).toBe(true);
      await service.login();
      expect(service.signInOverdue()).toBe(false);
      emit("auth://error", { message: "State mismatch" });
      vi.advanceTimersByTime(5000);
      expect([service.signInOverdue(), service.snapshot().error]).toEqual([false, "State mismatch"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("answers an authorization request by header, grant and session", async () => {
    let grants = [{ pluginId: "core-sync", authorized: false }];
    let header: unknown = null;
    const { service, calls } = harness({
      auth_authorization_headers: () => header,
      auth_list_plugin_authorizations: () => grants,
    });
    expect(await service.requestAuthorization("core-sync")).toEqual({ status: "permissionRequired", headers: null });
    grants = [{ pluginId: "core-sync", authorized: true }];
    expect(await service.requestAuthorization("core-sync")).toEqual({ status: "loginRequired", headers: null });
    header = { Authorization: "Bearer t" };
    expect((await service.requestAuthorization("core-sync")).status).toBe("granted");
    // Asked through the requester's own context.
    expect(calls.filter((c) => c.startsWith("auth_authorization_headers"))).toEqual(Array(3).fill("auth_authorization_headers@core-sync"));
  });

  it("shows event errors, with a fixed text when the payload has none", async () => {
    const { service, emit } = harness({
      auth_check_status: () => true,
      auth_get_user: () => ({ email: "me@x" }),
    });
    await new Promise((r) => setTimeout(r, 0));
    emit("auth://error", {});
    expect(service.snapshot().error).toBe("Authentication failed.");
    emit("auth://error", { message: "Authentication failed: invalid state" });
    expect(service.snapshot().error).toBe("Authentication failed: invalid state");
    emit("auth://success", { message: "Authentication successful" });
    await new Promise((r) => setTimeout(r, 0));
    expect(service.snapshot()).toEqual({ loading: false, authenticated: true, user: { email: "me@x" }, error: null, expired: false });
  });

  it("refresh keeps the refresh failure as the error and skips it when signed out", async () => {
    let signedIn = true;
    const { service, calls } = harness({
      auth_check_status: () => signedIn,
      auth_get_user: () => ({ email: "me@x" }),
      auth_refresh: () => {
        throw "failed to refresh desktop token: unavailable";
      },
      auth_list_plugin_authorizations: () => [],
    });
    await service.refresh();
    expect(service.snapshot().error).toBe("failed to refresh desktop token: unavailable");
    expect(service.snapshot().authenticated).toBe(true);
    signedIn = false;
    calls.length = 0;
    await service.refresh();
    expect(calls).toEqual(["auth_check_status", "auth_list_plugin_authorizations"]);
    expect(service.snapshot().error).toBeNull();
    await service.openAccountDashboard();
    expect(calls.at(-1)).toBe("open https://web.example/dashboard");
  });

  it("a session the service refuses, with its refresh refused too, reads as expired until the next sign-in", async () => {
    let refused = true;
    const { service, emit } = harness({
      auth_check_status: () => true,
      auth_get_user: () => (refused ? null : { email: "me@x" }),
      auth_refresh: () => {
        if (refused) throw "failed to refresh desktop token: unauthenticated: token revoked";
      },
      auth_list_plugin_authorizations: () => [],
    });
    await service.refresh();
    expect(service.snapshot()).toMatchObject({ authenticated: false, user: null, expired: true, error: null });
    refused = false;
    emit("auth://success", { message: "Authentication successful" });
    await new Promise((r) => setTimeout(r, 0));
    expect(service.snapshot()).toMatchObject({ authenticated: true, user: { email: "me@x" }, expired: false, error: null });
  });

  it("stays loading while a sign-in is open, whatever status check ends meanwhile", async () => {
    const pending: (() => void)[] = [];
    const held = <T,>(value: T) => new Promise<T>((resolve) => pending.push(() => resolve(value)));
    const { service } = harness({
      auth_check_status: () => held(false),
      auth_open_login: () => held(null),
    });
    const status = service.checkStatus();
    const login = service.login();
    expect(service.snapshot().loading).toBe(true);
    pending.shift()!(); // the status check ends first
    await status;
    expect(service.snapshot().loading).toBe(true);
    pending.shift()!();
    await login;
    expect(service.snapshot().loading).toBe(false);
  });
});

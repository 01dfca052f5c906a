// The Account section over the real session service and a stand-in of the sign-in commands.
import { render } from "solid-js/web";
import { afterEach, describe, expect, it, vi } from "vitest";
import AccountSettings from "./AccountSettings";
import { setAccountSessionServiceForTest } from "./plugin";
import { createAccountSessionService } from "./service";

afterEach(() => {
  setAccountSessionServiceForTest(null);
  vi.useRealTimers();
});

describe("Account section", () => {
  it("shows the missing-callback notice on the open page once the wait ends", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const replies: Record<string, unknown> = { auth_check_status: false, auth_list_plugin_authorizations: [], auth_open_login: null };
    const service = createAccountSessionService({
      invoke: async <T,>(name: string) => replies[name] as T,
      invokeAs: async <T,>() => null as T,
      listen: async () => () => {},
      openUrl: async () => {},
      dashboardUrl: "https://web.example/dashboard",
      signInWaitMs: 1000,
    });
    setAccountSessionServiceForTest(service);
    const host = document.body.appendChild(document.createElement("div"));
    const dispose = render(() => <AccountSettings />, host);
    try {
      const signIn = () => host.querySelector<HTMLButtonElement>('[data-testid="account-sign-in"]')!;
      await vi.waitFor(() => expect(signIn().disabled).toBe(false));
      signIn().click();
      await vi.waitFor(() => expect(signIn().disabled).toBe(false));
      expect(host.querySelector('[data-testid="account-sign-in-again"]')).toBeNull();
      await vi.advanceTimersByTimeAsync(1000);
      await vi.waitFor(() => expect(host.querySelector('[data-testid="account-sign-in-again"]')).not.toBeNull());
    } finally {
      dispose();
      host.remove();
      service.dispose();
    }
  });
});

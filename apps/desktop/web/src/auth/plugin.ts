// The built-in plug-in "core-auth": the account session service "core-auth.auth" and the
// settings section "Account".

import { lazy } from "solid-js";
import { invokeThroughContext } from "../plugins/invokers";
import { listen } from "../platform/bridge";
import { openUrl } from "../platform/window";
import type { PluginManifest } from "../plugins/types";
import { createAccountSessionService, type AccountSessionService } from "./service";

export const AUTH_PLUGIN_ID = "core-auth";

declare const __TAVO_WEB_URL__: string;
/** The maker's web site origin (build setting TAVO_WEB_URL) followed by "/dashboard". */
export const DASHBOARD_URL = `${__TAVO_WEB_URL__.replace(/\/+$/, "")}/dashboard`;

let current: AccountSessionService | null = null;

/** The active account session service, or null while "core-auth" is not active. */
export function accountSessionService(): AccountSessionService | null {
  return current;
}

/** Puts a service in the slot without activating the plug-in (page tests). */
export function setAccountSessionServiceForTest(service: AccountSessionService | null): void {
  current = service;
}

const AccountSettings = lazy(() => import("./AccountSettings"));

export const coreAuthPlugin: PluginManifest = {
  id: AUTH_PLUGIN_ID,
  name: "Auth",
  version: "0.1.0",
  description: "Tavo account session and plugin authorization service",
  canDisable: false,
  dependencies: [],
  views: [
    {
      id: "core-auth.settings",
      label: "Account",
      location: { slot: "settingsSection" },
      order: 10,
      component: AccountSettings,
    },
  ],
  async activate(ctx) {
    const service = createAccountSessionService({
      invoke: (name, args) => ctx.invoke(name, args),
      invokeAs: (pluginId, name, args) => invokeThroughContext(pluginId, name, args),
      listen,
      openUrl,
      dashboardUrl: DASHBOARD_URL,
    });
    current = service;
    const dispose = () => {
      service.dispose();
      if (current === service) current = null;
    };
    try {
      await Promise.all([service.checkStatus(), service.loadAuthorizations()]);
    } catch (err) {
      dispose();
      throw err;
    }
    ctx.services.register("auth", service);
    ctx.track(dispose);
  },
  reset() {
    current?.reset();
  },
};

// The account session as the front end sees it: signed in or not and as whom, the per-plug-in
// permissions to use the session, sign-in through the system browser, sign-out and refresh.
// Offered as the service "core-auth.auth".

export interface User {
  email: string;
}

export interface AuthSnapshot {
  loading: boolean;
  authenticated: boolean;
  user: User | null;
  error: string | null;
  /** The service refused the stored session and its refresh: signed out until the next sign-in. */
  expired?: boolean;
}

/** A refresh the service refused (not one that could not reach it). */
export function isSessionRefused(error: string): boolean {
  return /^failed to refresh desktop token: unauthenticated\b/.test(error);
}

export interface PluginAuthorization {
  pluginId: string;
  authorized: boolean;
}

export type AuthorizationHeaders = { Authorization: string };

export interface AuthorizationResult {
  status: "granted" | "loginRequired" | "permissionRequired";
  headers: AuthorizationHeaders | null;
}

export interface AccountSessionService {
  login(): Promise<void>;
  logout(): Promise<void>;
  openAccountDashboard(): Promise<void>;
  refresh(): Promise<void>;
  snapshot(): AuthSnapshot;
  subscribe(listener: (s: AuthSnapshot) => void): () => void;
  requestAuthorization(pluginId: string): Promise<AuthorizationResult>;
  authorizationHeaders(pluginId: string): Promise<AuthorizationHeaders | null>;
  isPluginAuthorized(pluginId: string): boolean;
  setPluginAuthorized(pluginId: string, authorized: boolean): Promise<void>;
  listPluginAuthorizations(): PluginAuthorization[];
  dispose(): void;
  /** Status check; clears the error unless told not to. */
  checkStatus(clearError?: boolean): Promise<void>;
  /** Reloads the authorization list; a failure empties it and is passed on. */
  loadAuthorizations(): Promise<void>;
  /** Back to signed out with no user, no error and an empty list. */
  reset(): void;
  /** Whether the browser was opened for a sign-in and nothing came back within the wait. */
  signInOverdue(): boolean;
}

export interface AccountDeps {
  /** A command sent as "core-auth". */
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  /** A command sent through the context of `pluginId`. */
  invokeAs<T = unknown>(pluginId: string, name: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  openUrl(url: string): Promise<void>;
  dashboardUrl: string;
  /** How long a sign-in opened in the browser may take before it counts as lost. */
  signInWaitMs?: number;
}

export const SIGN_IN_WAIT_MS = 180_000;

export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

export function createAccountSessionService(deps: AccountDeps): AccountSessionService {
  let state: AuthSnapshot = { loading: false, authenticated: false, user: null, error: null };
  let authorizations: PluginAuthorization[] = [];
  const listeners = new Set<(s: AuthSnapshot) => void>();
  const stops: (() => void)[] = [];
  let disposed = false;

  const snapshot = (): AuthSnapshot => ({ ...state, user: state.user ? { ...state.user } : null });
  const set = (patch: Partial<AuthSnapshot>) => {
    state = { ...state, ...patch };
  };
  // Status checks and sign-ins in flight; loading shows while any is, so one ending does not
  // hide another (a sign-in started during a status check stays "Opening...").
  let busy = 0;
  const begin = () => set({ loading: ++busy > 0 });
  const end = () => set({ loading: --busy > 0 });
  const notify = () => {
    const s = snapshot();
    for (const l of [...listeners]) l(s);
  };
  // A sign-in whose callback never comes (no handler for the link, the browser closed): after
  // the wait the section says so and offers to start again.
  let overdue = false;
  let waitTimer: ReturnType<typeof setTimeout> | null = null;
  const stopWaiting = () => {
    if (waitTimer) clearTimeout(waitTimer);
    waitTimer = null;
    overdue = false;
  };

  async function checkStatus(clearError = true): Promise<void> {
    begin();
    if (clearError) set({ error: null });
    try {
      const authenticated = await deps.invoke<boolean>("auth_check_status");
      const user = authenticated ? await deps.invoke<User | null>("auth_get_user") : null;
      set({ authenticated: authenticated === true, user: user ?? null });
      if (!authenticated) set({ expired: false });
    } catch (err) {
      set({ authenticated: false, user: null, error: errorText(err) });
    }
    end();
    notify();
  }

  async function loadAuthorizations(): Promise<void> {
    try {
      authorizations = (await deps.invoke<PluginAuthorization[]>("auth_list_plugin_authorizations")) ?? [];
    } catch (err) {
      authorizations = [];
      notify();
      throw err;
    }
    notify();
  }

  async function authorizationHeaders(pluginId: string): Promise<AuthorizationHeaders | null> {
    const headers = await deps.invokeAs<AuthorizationHeaders | null>(pluginId, "auth_authorization_headers", { pluginId });
    await loadAuthorizations();
    return headers ?? null;
  }

  const isPluginAuthorized = (pluginId: string) => authorizations.some((a) => a.pluginId === pluginId && a.authorized);

  const service: AccountSessionService = {
    async login() {
      stopWaiting();
      begin();
      set({ error: null });
      notify();
      try {
        await deps.invoke("auth_open_login");
        if (!disposed)
          waitTimer = setTimeout(() => {
            waitTimer = null;
            overdue = true;
            notify();
          }, deps.signInWaitMs ?? SIGN_IN_WAIT_MS);
      } catch (err) {
        set({ error: errorText(err) });
      }
      end();
      notify();
    },
    signInOverdue: () => overdue,
    async logout() {
      await deps.invoke("auth_logout");
      set({ authenticated: false, user: null, error: null });
      try {
        await loadAuthorizations();
      } catch (err) {
        set({ error: errorText(err) });
      }
      notify();
    },
    openAccountDashboard: () => deps.openUrl(deps.dashboardUrl),
    async refresh() {
      await checkStatus();
      if (!state.authenticated) {
        try {
          await loadAuthorizations();
        } catch (err) {
          set({ error: errorText(err) });
          notify();
        }
        return;
      }
      let remembered: string | null = null;
      try {
        await deps.invoke("auth_refresh");
      } catch (err) {
        remembered = errorText(err);
      }
      if (remembered !== null && isSessionRefused(remembered)) {
        // The stored tokens no longer count: offer a new sign-in rather than a broken session.
        set({ authenticated: false, user: null, expired: true, error: null });
        try {
          await loadAuthorizations();
        } catch (err) {
          set({ error: errorText(err) });
        }
        notify();
        return;
      }
      const [status, list] = await Promise.allSettled([checkStatus(remembered === null), loadAuthorizations()]);
      for (const r of [status, list])
        if (r.status === "rejected" && remembered === null) remembered = errorText(r.reason);
      if (remembered !== null) {
        set({ error: remembered });
        notify();
      }
    },
    snapshot,
    subscribe(listener) {
      listeners.add(listener);
      listener(snapshot());
      return () => listeners.delete(listener);
    },
    async requestAuthorization(pluginId) {
      const headers = await authorizationHeaders(pluginId);
      if (headers) return { status: "granted", headers };
      return { status: isPluginAuthorized(pluginId) ? "loginRequired" : "permissionRequired", headers: null };
    },
    authorizationHeaders,
    isPluginAuthorized,
    async setPluginAuthorized(pluginId, authorized) {
      await deps.invoke("auth_set_plugin_authorized", { pluginId, authorized });
      await loadAuthorizations();
    },
    listPluginAuthorizations: () => authorizations.map((a) => ({ ...a })),
    dispose() {
      disposed = true;
      stopWaiting();
      for (const stop of stops.splice(0)) stop();
      listeners.clear();
    },
    checkStatus,
    loadAuthorizations,
    reset() {
      stopWaiting();
      state = { loading: false, authenticated: false, user: null, error: null };
      authorizations = [];
      notify();
    },
  };

  const keep = (p: Promise<() => void>) =>
    void p.then(
      (stop) => (disposed ? stop() : stops.push(stop)),
      (err) => console.error("[core-auth]", err),
    );
  keep(
    deps.listen("auth://success", () => {
      stopWaiting();
      set({ expired: false });
      void checkStatus();
    }),
  );
  keep(
    deps.listen("auth://error", (payload) => {
      stopWaiting();
      const message = (payload as { message?: unknown } | null)?.message;
      set({ error: typeof message === "string" && message ? message : "Authentication failed.", loading: busy > 0 });
      notify();
    }),
  );
  return service;
}

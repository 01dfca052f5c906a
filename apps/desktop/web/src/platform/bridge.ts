// The page's one way to the native side: invoke a named command with one argument object and
// listen to named events. Works over whichever transport is present: the desktop window's
// script bridge (window.__TAVO_BRIDGE__) or the loopback bridge (HTTP on 127.0.0.1 with the
// per-launch token from the start-up URL). Nothing else in the page knows which.

export type UnlistenFn = () => void;

interface NativeBridge {
  /** `plugin`: the plug-in whose context sends the call, when one does. */
  invoke(name: string, args: unknown, plugin?: string): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): number;
  unlisten(id: number): void;
}

declare global {
  interface Window {
    __TAVO_BRIDGE__?: NativeBridge;
  }
}

const TOKEN_KEY = "tavo.bridge-token";

function loopbackToken(): string | null {
  const hash = new URLSearchParams(window.location.hash.replace(/^#/, ""));
  const fromHash = hash.get("token");
  if (fromHash) {
    try {
      sessionStorage.setItem(TOKEN_KEY, fromHash);
    } catch {
      /* storage unavailable: keep the token in the URL */
    }
    return fromHash;
  }
  try {
    return sessionStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

type Listener = (payload: unknown) => void;

/**
 * Whether the native side answers: "away" while the loopback server cannot be reached (stopped,
 * restarting), "refused" when it answers but no longer takes this page's token.
 */
export type BridgeStatus = "connected" | "away" | "refused";

let status: BridgeStatus = "connected";
const statusListeners = new Set<(status: BridgeStatus) => void>();
const returnListeners = new Set<() => void>();

function setStatus(next: BridgeStatus): void {
  if (next === status) return;
  status = next;
  for (const fn of [...statusListeners]) fn(next);
}

/** The transport's reachability now. */
export function bridgeStatus(): BridgeStatus {
  return status;
}

/** Called on every change of the reachability; the returned function stops it. */
export function onBridgeStatus(fn: (status: BridgeStatus) => void): UnlistenFn {
  statusListeners.add(fn);
  return () => statusListeners.delete(fn);
}

/** Called when the native side answers again after it was away (a new process on the same address). */
export function onBridgeReturn(fn: () => void): UnlistenFn {
  returnListeners.add(fn);
  return () => returnListeners.delete(fn);
}

/** Replies at least this long are taken whole as a blob before they are read as text: in the
 * browser that is much faster for megabytes than reading the body's stream as text. */
const WHOLE_BODY_BYTES = 1 << 20;

async function bodyText(res: Response): Promise<string> {
  const length = Number(res.headers.get("Content-Length"));
  if (length >= WHOLE_BODY_BYTES) return (await res.blob()).text();
  return res.text();
}

class LoopbackBridge implements NativeBridge {
  private listeners = new Map<number, { event: string; fn: Listener }>();
  private nextId = 1;
  private streaming = false;
  private instance: string | null = null;

  constructor(private token: string) {}

  async invoke(name: string, args: unknown, plugin?: string): Promise<unknown> {
    const headers: Record<string, string> = { "Content-Type": "application/json", Authorization: `Bearer ${this.token}` };
    if (plugin !== undefined) headers["Tavo-Plugin"] = encodeURIComponent(plugin);
    const res = await fetch(`/ipc/${encodeURIComponent(name)}`, {
      method: "POST",
      headers,
      body: JSON.stringify(args ?? {}),
    });
    const text = await bodyText(res);
    let body: { ok: boolean; value?: unknown; error?: unknown };
    try {
      body = JSON.parse(text);
    } catch {
      throw `bridge error ${res.status}: ${text}`;
    }
    if (body.ok) return body.value ?? null;
    throw body.error;
  }

  listen(event: string, fn: Listener): number {
    const id = this.nextId++;
    this.listeners.set(id, { event, fn });
    if (!this.streaming) {
      this.streaming = true;
      void this.stream();
    }
    return id;
  }

  unlisten(id: number): void {
    this.listeners.delete(id);
  }

  private dispatch(event: string, data: string) {
    let payload: unknown = null;
    try {
      payload = JSON.parse(data);
    } catch {
      return;
    }
    for (const { event: e, fn } of [...this.listeners.values()]) {
      if (e === event) {
        try {
          fn(payload);
        } catch (err) {
          console.error("[EventBus]", err);
        }
      }
    }
  }

  // Server-sent events read with fetch, so the token travels in the Authorization header. The
  // stream also tells whether the server is there: a failed connection means it is away, and the
  // first one that succeeds after that means it is back.
  private async stream(): Promise<void> {
    let away = false;
    for (;;) {
      let body: NonNullable<Response["body"]>;
      let restarted = false;
      try {
        const res = await fetch("/events", { headers: { Authorization: `Bearer ${this.token}` } });
        if (res.status === 401) setStatus("refused");
        if (!res.ok || !res.body) throw new Error(`events ${res.status}`);
        body = res.body;
        // Another process on the same address: the server restarted, even if no attempt failed.
        const instance = res.headers.get("Tavo-Instance");
        restarted = this.instance !== null && instance !== null && instance !== this.instance;
        this.instance = instance;
      } catch (err) {
        // No connection (or a refusal): the server is away. One line per outage, not per attempt.
        if (!away) console.warn("[EventBus] event stream lost, reconnecting:", err);
        away = true;
        if (status !== "refused") setStatus("away");
        await new Promise((r) => setTimeout(r, 1000));
        continue;
      }
      // A stream that breaks off (the server dropped a reader too far behind) is opened again; only
      // a connection that cannot be made means the server is away.
      try {
        setStatus("connected");
        if (away || restarted) {
          away = false;
          for (const fn of [...returnListeners]) fn();
        }
        const reader = body.pipeThrough(new TextDecoderStream()).getReader();
        let buf = "";
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buf += value;
          let sep: number;
          while ((sep = buf.indexOf("\n\n")) >= 0) {
            const block = buf.slice(0, sep);
            buf = buf.slice(sep + 2);
            let event = "message";
            const data: string[] = [];
            for (const line of block.split("\n")) {
              if (line.startsWith("event:")) event = line.slice(6).trim();
              else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
            }
            if (data.length) this.dispatch(event, data.join("\n"));
          }
        }
      } catch (err) {
        console.warn("[EventBus] event stream ended, reconnecting:", err);
      }
      await new Promise((r) => setTimeout(r, 1000));
    }
  }
}

let bridge: NativeBridge | null = null;

function current(): NativeBridge {
  if (bridge) return bridge;
  if (window.__TAVO_BRIDGE__) {
    bridge = window.__TAVO_BRIDGE__;
    return bridge;
  }
  const token = loopbackToken();
  if (token) {
    bridge = new LoopbackBridge(token);
    return bridge;
  }
  throw new Error("no native bridge");
}

/** Calls a native command; rejects with the command's JSON error value. */
export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await current().invoke(name, args)) as T;
}

/** The same, sent on behalf of one plug-in (its context's calls). */
export async function invokeForPlugin<T = unknown>(plugin: string, name: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await current().invoke(name, args, plugin)) as T;
}

/** Listens to a native event; the returned function stops listening. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  const b = current();
  const id = b.listen(event, handler as Listener);
  return () => b.unlisten(id);
}

/** Whether any native bridge is reachable from this page. */
export function hasBridge(): boolean {
  try {
    current();
    return true;
  } catch {
    return false;
  }
}

/** Whether `err` is the dispatcher's answer for a command this build does not have. */
export function isCommandNotFound(err: unknown, name: string): boolean {
  return err === `Command ${name} not found`;
}

/** Whether the page runs in the desktop window (native folder picker and window buttons). */
export function inDesktopWindow(): boolean {
  return typeof window !== "undefined" && !!window.__TAVO_BRIDGE__;
}

/** Headers a direct request to the native side needs besides the page's own (the loopback token). */
export function nativeRequestHeaders(): Record<string, string> {
  if (inDesktopWindow()) return {};
  const token = loopbackToken();
  return token ? { Authorization: `Bearer ${token}` } : {};
}

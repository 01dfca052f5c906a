// The page's one way to the native side: invoke a named command with one argument object and
// listen to named events. Works over whichever transport is present: the desktop window's
// script bridge (window.__TAVO_BRIDGE__) or the loopback bridge (HTTP on 127.0.0.1 with the
// per-launch token from the start-up URL). Nothing else in the page knows which.
//
// The loopback token goes only to a server that has shown it holds it, and is kept only in this
// module's memory. Whoever listens on this address may be another process (the server stopped
// and something else took its port), and whatever it serves runs on this same origin and can read
// the address, session and local storage. So:
// - the token is taken out of the address's fragment as soon as this module runs;
// - before the first request, and again after any request or event stream failed, the page sends
//   a fresh nonce without the token and checks the answer, an HMAC-SHA256 keyed by the token over
//   the nonce and this page's origin;
// - the token itself is never sent: the proof's answer carries a challenge, which the page answers
//   with the same HMAC to get a session of that server, and its requests carry the session. A
//   request may still reach another process after the server ended (the browser sends what it had
//   queued, or sends a request again on a new connection), and what it carries opens nothing
//   anywhere else, not even at a server started again on this address with the same token;
// - for a reload the page keeps a ticket in session storage instead: it is worth something only
//   to the process that issued it, which proves it the same way and gives the token back once.
//   A process that holds this address cannot be another one that took it, and a ticket of a
//   process that has ended opens nothing. The page takes a new ticket each time it proves a server.

export type UnlistenFn = () => void;

interface NativeBridge {
  invoke(name: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): number;
  unlisten(id: number): void;
}

declare global {
  interface Window {
    __TAVO_BRIDGE__?: NativeBridge;
  }
}

const TICKET_KEY = "tavo.bridge-ticket";
/** Where an earlier build kept the token itself; removed on sight. */
const OLD_TOKEN_KEY = "tavo.bridge-token";
/** A proof or a redemption that takes longer than this counts as a server that is away. */
const PROOF_TIMEOUT_MS = 10000;

interface Ticket {
  id: string;
  secret: string;
}

const HEX = /^[0-9a-f]+$/;

/** The token of the start address's fragment, taken out of the address; null when there is none. */
function takeStartToken(): string | null {
  if (typeof window === "undefined" || !window.location) return null;
  try {
    sessionStorage.removeItem(OLD_TOKEN_KEY);
  } catch {
    /* storage unavailable */
  }
  const params = new URLSearchParams(window.location.hash.replace(/^#/, ""));
  const token = params.get("token");
  if (token === null) return null;
  params.delete("token");
  const rest = params.toString();
  try {
    history.replaceState(history.state, "", window.location.pathname + window.location.search + (rest ? `#${rest}` : ""));
  } catch {
    /* an address that cannot be replaced keeps its fragment */
  }
  return token || null;
}

function storedTicket(): Ticket | null {
  try {
    const raw = sessionStorage.getItem(TICKET_KEY);
    if (!raw) return null;
    const t = JSON.parse(raw) as Partial<Ticket>;
    if (typeof t.id === "string" && typeof t.secret === "string" && HEX.test(t.id) && HEX.test(t.secret))
      return { id: t.id, secret: t.secret };
  } catch {
    /* unreadable: none */
  }
  return null;
}

function storeTicket(ticket: Ticket | null): void {
  try {
    if (ticket) sessionStorage.setItem(TICKET_KEY, JSON.stringify(ticket));
    else sessionStorage.removeItem(TICKET_KEY);
  } catch {
    /* storage unavailable: a reload then needs the start address again */
  }
}

let startToken = takeStartToken();

/** The server at this address answered, but did not prove it holds this page's token or ticket. */
class NotProven extends Error {}

const encoder = new TextEncoder();

function toHex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

function fromHex(hex: string): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

/**
 * Asks the server for a proof of a fresh nonce and checks it against `key` (the token, or the
 * ticket's secret); answers the challenge that came with it, if any. Rejects with NotProven when
 * the answer does not match, with the transport's error when no answer comes.
 */
async function checkProof(key: string, kind: string, ticketId: string | null): Promise<string | null> {
  const nonce = toHex(crypto.getRandomValues(new Uint8Array(32)));
  const query = ticketId === null ? `nonce=${nonce}` : `ticket=${ticketId}&nonce=${nonce}`;
  const res = await fetch(`/bridge/proof?${query}`, { cache: "no-store", signal: AbortSignal.timeout(PROOF_TIMEOUT_MS) });
  let proof: unknown = null;
  let challenge: unknown = null;
  try {
    ({ proof, challenge } = (await res.json()) as { proof?: unknown; challenge?: unknown });
  } catch {
    throw new NotProven(`no proof (${res.status})`);
  }
  if (!res.ok || typeof proof !== "string" || proof.length !== 64 || !HEX.test(proof)) throw new NotProven(`no proof (${res.status})`);
  const hmac = await crypto.subtle.importKey("raw", encoder.encode(key), { name: "HMAC", hash: "SHA-256" }, false, ["verify", "sign"]);
  const message = encoder.encode(`${kind}\n${window.location.origin}\n${nonce}`);
  if (!(await crypto.subtle.verify("HMAC", hmac, fromHex(proof), message))) throw new NotProven("wrong proof");
  return typeof challenge === "string" && challenge.length === 64 && HEX.test(challenge) ? challenge : null;
}

/** A session of the server that just proved it holds `token`, got by answering its challenge. */
async function openSession(token: string, challenge: string | null): Promise<string> {
  if (challenge === null) throw new NotProven("no challenge");
  const hmac = await crypto.subtle.importKey("raw", encoder.encode(token), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  const message = encoder.encode(`tavo-bridge-session\n${window.location.origin}\n${challenge}`);
  const mac = toHex(new Uint8Array(await crypto.subtle.sign("HMAC", hmac, message)));
  const res = await fetch("/bridge/session", {
    method: "POST",
    headers: { Authorization: `Challenge ${challenge}.${mac}` },
    cache: "no-store",
    signal: AbortSignal.timeout(PROOF_TIMEOUT_MS),
  });
  const answer = (await res.json().catch(() => null)) as { session?: unknown } | null;
  if (!res.ok || typeof answer?.session !== "string") throw new NotProven(`no session (${res.status})`);
  return answer.session;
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
  /** The server at this address has shown it holds the token, and nothing failed since. */
  private proven = false;
  /** What requests carry: a session of the server that proved itself last. */
  private session: string | null = null;
  private proving: Promise<string> | null = null;

  constructor(
    private token: string | null,
    private ticket: Ticket | null,
  ) {}

  /** The session, once the server at this address has proved it holds the token. */
  authorised(): Promise<string> {
    if (this.proven && this.session !== null) return Promise.resolve(this.session);
    if (!this.proving) {
      this.proving = this.prove().finally(() => {
        this.proving = null;
      });
    }
    return this.proving;
  }

  /** A request failed or was refused: the next one proves the server again first. */
  lost(): void {
    this.proven = false;
  }

  /** A start address opened again in this page: its token from now on, once proved. */
  adopt(token: string): void {
    if (token === this.token) return;
    this.token = token;
    this.ticket = null;
    this.proven = false;
    this.session = null;
  }

  private async prove(): Promise<string> {
    if (this.token === null) {
      const ticket = this.ticket;
      if (!ticket) throw new NotProven("no token");
      try {
        await checkProof(ticket.secret, "tavo-bridge-ticket", ticket.id);
      } catch (err) {
        // Not known here: it was issued by a process that has ended, and opens nothing anywhere.
        if (err instanceof NotProven) {
          this.ticket = null;
          storeTicket(null);
        }
        throw err;
      }
      const res = await fetch("/bridge/redeem", {
        method: "POST",
        headers: { Authorization: `Ticket ${ticket.id}.${ticket.secret}` },
        cache: "no-store",
        signal: AbortSignal.timeout(PROOF_TIMEOUT_MS),
      });
      const answer = (await res.json().catch(() => null)) as { token?: unknown; session?: unknown } | null;
      this.ticket = null;
      storeTicket(null);
      if (!res.ok || typeof answer?.token !== "string" || typeof answer.session !== "string")
        throw new NotProven(`ticket refused (${res.status})`);
      this.token = answer.token;
      this.session = answer.session;
    } else {
      const token = this.token;
      this.session = await openSession(token, await checkProof(token, "tavo-bridge-proof", null));
    }
    this.proven = true;
    await this.takeTicket(this.session);
    return this.session;
  }

  /** A ticket for the next load of this page, from the server just proved. */
  private async takeTicket(session: string): Promise<void> {
    try {
      const res = await fetch("/bridge/ticket", { method: "POST", headers: { Authorization: `Bearer ${session}` }, cache: "no-store" });
      if (res.status === 401) this.lost();
      const t = (await res.json()) as Partial<Ticket>;
      if (res.ok && typeof t.id === "string" && typeof t.secret === "string") storeTicket({ id: t.id, secret: t.secret });
    } catch {
      this.lost();
    }
  }

  /** A request to the native side with the session, sent once the server has proved it holds
   * the token. A refused session (the server keeps only its newest ones) is asked for again once. */
  async fetch(path: string, init: RequestInit = {}): Promise<Response> {
    for (let attempt = 0; ; attempt++) {
      const session = await this.authorised();
      const headers = new Headers(init.headers);
      headers.set("Authorization", `Bearer ${session}`);
      let res: Response;
      try {
        res = await fetch(path, { ...init, headers });
      } catch (err) {
        this.lost();
        throw err;
      }
      if (res.status !== 401) return res;
      this.lost();
      if (attempt > 0) return res;
    }
  }

  async invoke(name: string, args: unknown): Promise<unknown> {
    let res: Response;
    try {
      res = await this.fetch(`/ipc/${encodeURIComponent(name)}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(args ?? {}),
      });
    } catch (err) {
      if (err instanceof NotProven) throw `bridge error: ${err.message}`;
      throw err;
    }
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
  // first one that succeeds after that means it is back. Every new connection proves the server
  // first, so a process that took this address while it was away never gets the token.
  private async stream(): Promise<void> {
    let away = false;
    // While the server is away it is asked again after 1, 2, 4, then every 5 seconds: each failed
    // attempt is one more error line in the page's console.
    let retryMs = 1000;
    for (;;) {
      let body: NonNullable<Response["body"]>;
      let restarted = false;
      try {
        const res = await this.fetch("/events");
        if (res.status === 401) setStatus("refused");
        if (!res.ok || !res.body) throw new Error(`events ${res.status}`);
        body = res.body;
        // Another process on the same address: the server restarted, even if no attempt failed.
        const instance = res.headers.get("Tavo-Instance");
        restarted = this.instance !== null && instance !== null && instance !== this.instance;
        this.instance = instance;
      } catch (err) {
        // No connection, a server that does not prove it holds the token, or a refusal: the
        // server is away. One line per outage, not per attempt.
        this.lost();
        if (!away) console.warn("[EventBus] event stream lost, reconnecting:", err);
        away = true;
        if (err instanceof NotProven) setStatus("refused");
        else if (status !== "refused") setStatus("away");
        await new Promise((r) => setTimeout(r, retryMs));
        retryMs = Math.min(retryMs * 2, 5000);
        continue;
      }
      // A stream that breaks off (the server dropped a reader too far behind) is opened again; only
      // a connection that cannot be made means the server is away.
      retryMs = 1000;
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
      this.lost();
      await new Promise((r) => setTimeout(r, 1000));
    }
  }
}

let bridge: NativeBridge | null = null;

// The start address opened again in this page changes only the fragment, so the page is not
// loaded anew: take the token out of the address again.
if (typeof window !== "undefined" && typeof window.addEventListener === "function") {
  window.addEventListener("hashchange", () => {
    const token = takeStartToken();
    if (!token) return;
    if (bridge instanceof LoopbackBridge) bridge.adopt(token);
    else startToken = token;
  });
}

function current(): NativeBridge {
  if (bridge) return bridge;
  if (window.__TAVO_BRIDGE__) {
    bridge = window.__TAVO_BRIDGE__;
    return bridge;
  }
  const ticket = startToken ? null : storedTicket();
  if (startToken || ticket) {
    bridge = new LoopbackBridge(startToken, ticket);
    return bridge;
  }
  throw new Error("no native bridge");
}

/** Calls a native command; rejects with the command's JSON error value. */
export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await current().invoke(name, args)) as T;
}

/**
 * The same, from one plug-in's context. The plug-in's id is not sent: what a plug-in may do is
 * decided by the native side's own records (its grants), never by what a call says of itself.
 */
export async function invokeForPlugin<T = unknown>(_plugin: string, name: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await current().invoke(name, args)) as T;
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

/**
 * A direct request to the native side on the page's own origin (a vault file): with the loopback
 * token once the server has proved it holds it, as it is in the desktop window.
 */
export async function nativeFetch(path: string, init: RequestInit = {}): Promise<Response> {
  const b = inDesktopWindow() ? null : current();
  if (b instanceof LoopbackBridge) return b.fetch(path, init);
  return fetch(path, init);
}

// The life of one Markdown document in an editor pane: load, auto-save through the
// checksum-guarded write (one write in flight, only the newest text queued), conflicts,
// reloads from disk, and what the pane leaves in the tab store when it closes.

import { createSignal } from "solid-js";
import { t } from "../../i18n";
import { SOURCE_ATTR, type MarkdownBridge, type ParseStream } from "../markdown/bridge";
import { leadingBlocks } from "../markdown/blocks";
import type { DocNode } from "../markdown/types";
import type { TabStore } from "../tabs/store";
import { errorText, type DocumentVault } from "./vault";

export const AUTO_SAVE_DELAY_MS = 800;

// Called as plain functions: the browser's timers throw when called as methods of another object.
export const browserTimers = {
  setTimeout: ((run: () => void, ms?: number) => setTimeout(run, ms)) as typeof setTimeout,
  clearTimeout: ((id?: ReturnType<typeof setTimeout>) => clearTimeout(id)) as typeof clearTimeout,
};

export type SkipReason = "diff" | "not-ready" | "missing-checksum" | "disposed" | "dirty" | "saving" | "unchanged";

export type SaveResult =
  | { status: "saved"; checksum: string; content: string }
  | { status: "conflict"; expected: string; actual: string }
  | { status: "error"; message: string }
  | { status: "skipped"; reason: SkipReason };

export interface ConflictState {
  expected: string;
  actual: string;
  resolving: "local" | "disk" | null;
  message: string | null;
}

/** What the session needs of the mounted editor. */
export interface DocumentSurface {
  /**
   * Replaces the content, caret at the start; not counted as an edit. A preview (the first
   * blocks of a long note while the rest is read) takes no input.
   */
  show(doc: DocNode, preview?: boolean): void;
  /** Adds blocks at the end of the document. Not an edit: no undo step, not dirty, the caret and the scroll stay. */
  append?(blocks: DocNode[]): void;
  toJSON(): DocNode;
  /** An identity that changes with every change of the document. */
  version(): unknown;
  saveViewport(): void;
  /** Applies a pending navigation target for the file, or else restores the tab's viewport. */
  restorePosition(): void;
  /** Focuses the editor when its tab is still the active one. */
  focusIfActive(): void;
}

export interface SessionOptions {
  tabId: string;
  filePath: string;
  mode: "editable" | "diff";
  tabs: TabStore;
  vault: DocumentVault;
  bridge: () => MarkdownBridge | null;
  autoSave: () => boolean;
  timers?: { setTimeout: typeof setTimeout; clearTimeout: typeof clearTimeout };
  /** Resolves once the page has drawn what the editor shows. */
  nextPaint?: () => Promise<void>;
  /** Resolves when waiting input and drawing may run: between the stretches of a long note. */
  yieldToInput?: () => Promise<void>;
  now?: () => number;
}

/** A note this long shows its first blocks before the whole text is read. */
export const PREVIEW_FROM = 64 * 1024;
const PREVIEW_LENGTH = 16 * 1024;

function browserPaint(): Promise<void> {
  return new Promise((resolve) => {
    // Animation frames do not run in a hidden page.
    const late = setTimeout(resolve, 100);
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(late);
        resolve();
      }, 0),
    );
  });
}

// A long note that can be read in stretches is shown editable from its head; the rest is
// appended a slice at a time, in chunks of blocks (each append costs a walk over the view).
const SLICE_MS = 8;
const CHUNK_BLOCKS = 150;
const CHUNK_MAX = 600;

// A message task: input and frames run first, and unlike nested timers it is not held back.
// (A scheduler's yield would put the rest ahead of other tasks the page has queued.)
function browserYield(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

// Loads keep each block's source so that saving rewrites only what was edited.
const KEEP_SOURCE = { keepSource: true };

// Writes still running for a pane that has closed, by tab id: a new pane of the tab waits for
// them before it takes the cached checksum.
const closingWrites = new Map<string, Promise<unknown>>();

/** The conflict banner's messages, in the current language when they are set. */
export const MESSAGES = {
  get saveFailed() {
    return t("editor.save_conflict.save_failed");
  },
  get changedAgain() {
    return t("editor.save_conflict.changed_again");
  },
  get loadFailed() {
    return t("editor.save_conflict.load_failed");
  },
};

export function createDocumentSession(o: SessionOptions) {
  const timers = o.timers ?? browserTimers;
  const [conflict, setConflict] = createSignal<ConflictState | null>(null);
  let surface: DocumentSurface | null = null;
  let base: string | null = null;
  let shown = false;
  let disposed = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  // The text to write next, and the document it was made from: a write marks the tab clean only
  // while the editor still holds that document.
  let queued: string | null = null;
  let queuedVersion: unknown = undefined;
  let writing: string | null = null;
  let running: Promise<SaveResult> | null = null;
  // A preview is shown: the editor holds part of the note and must not be written (also when
  // the whole note then fails to load).
  let previewing = false;
  // Counts the documents shown: a load that waited knows when a reload showed a newer one.
  let displays = 0;
  // The rest of a long note being read after its head was shown. Nothing is written until the
  // note is whole: a save waits for it, a close or a write asked for by others finishes it at once.
  let streaming: Streaming | null = null;
  // A save waits for the stream.
  let putOff = false;

  const clearTimer = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  };
  const isDirty = () => o.tabs.tab(o.tabId)?.isDirty ?? false;
  const markClean = () => o.tabs.setDirty(o.tabId, false);

  function adopt(checksum: string) {
    base = checksum;
    o.tabs.setCachedChecksum(o.tabId, checksum);
  }

  function display(doc: DocNode) {
    // A newer text replaces the one being read.
    if (streaming) endStreaming(streaming);
    surface?.show(doc);
    shown = true;
    previewing = false;
    displays += 1;
    o.tabs.setCachedContent(o.tabId, doc);
  }

  async function load(): Promise<void> {
    if (o.mode !== "editable") return;
    await closingWrites.get(o.tabId);
    const cached = o.tabs.getCachedContent(o.tabId);
    const cachedChecksum = o.tabs.getCachedChecksum(o.tabId);
    if (cached) {
      surface?.show(cached);
      shown = true;
      if (cachedChecksum !== undefined) base = cachedChecksum;
      surface?.restorePosition();
      if (cachedChecksum !== undefined && isDirty()) return;
    }
    let read;
    try {
      read = await o.vault.read(o.filePath);
    } catch (err) {
      console.error("Failed to load document:", err);
      return;
    }
    if (disposed) return;
    if (cached && isDirty()) return;
    const bridge = o.bridge();
    const fresh = !(cached && cachedChecksum === read.checksum);
    if (bridge && fresh && surface && read.content.length >= PREVIEW_FROM) {
      if (surface.append && streamHead(bridge, read.content, read.checksum)) return;
      // Before the checksum is taken: a pane closed meanwhile leaves the tab's cache as it was.
      const seen = displays;
      try {
        surface.show(bridge.parse(leadingBlocks(read.content, PREVIEW_LENGTH)), true);
        previewing = true;
        // What the pane shows now is no content of the tab's to keep.
        shown = false;
        await (o.nextPaint ?? browserPaint)();
      } catch (err) {
        console.error("Failed to preview document:", err);
      }
      // A reload from disk meanwhile showed the newer text.
      if (disposed || displays !== seen) return;
    }
    adopt(read.checksum);
    if (!fresh || !bridge) return;
    let doc: DocNode;
    try {
      doc = bridge.parse(read.content, KEEP_SOURCE);
    } catch (err) {
      console.error("Failed to load document:", err);
      return;
    }
    display(doc);
    surface?.restorePosition();
    markClean();
    setConflict(null);
    if (o.tabs.consumeFocus(o.tabId)) surface?.focusIfActive();
  }

  interface Streaming {
    stream: ParseStream;
    text: string;
    // Blocks read and not yet appended, and all blocks read (the tab's cache of an untouched note).
    pending: DocNode[];
    blocks: DocNode[];
    edited: boolean;
    // Blocks per append: each costs a walk over the view, so the appends grow as the note does.
    chunk: number;
    done: Promise<void>;
    resolve: () => void;
  }

  /** Shows the head of a long note editable and starts reading the rest; false to read it whole. */
  function streamHead(bridge: MarkdownBridge, text: string, checksum: string): boolean {
    const stream = bridge.stream?.(text);
    if (!stream || !surface) return false;
    const blocks: DocNode[] = [];
    try {
      while (stream.offset < PREVIEW_LENGTH) {
        const more = stream.next();
        if (!more) break;
        blocks.push(...more);
      }
    } catch (err) {
      console.error("Failed to read document:", err);
      return false;
    }
    if (!blocks.length) return false;
    adopt(checksum);
    let resolve = () => {};
    const done = new Promise<void>((r) => (resolve = r));
    const st: Streaming = { stream, text, pending: [], blocks: [...blocks], edited: false, chunk: CHUNK_BLOCKS, done, resolve };
    // The source object fills in as the rest is read: setting it as the note ends would draw it anew.
    surface.show({ type: "doc", attrs: { [SOURCE_ATTR]: stream.source() }, content: blocks });
    shown = true;
    previewing = false;
    displays += 1;
    streaming = st;
    markClean();
    setConflict(null);
    if (o.tabs.consumeFocus(o.tabId)) surface.focusIfActive();
    const rest = stream.offset >= text.length ? null : stream.next();
    if (rest === null) finishStream(st);
    else {
      st.pending.push(...rest);
      void readRest(st);
    }
    return true;
  }

  async function readRest(st: Streaming): Promise<void> {
    const pause = o.yieldToInput ?? browserYield;
    const now = o.now ?? (() => performance.now());
    for (;;) {
      await pause();
      if (streaming !== st) return;
      const until = now() + SLICE_MS;
      let last = false;
      try {
        do {
          const more = st.stream.next();
          if (!more) last = true;
          else st.pending.push(...more);
        } while (!last && now() < until && st.pending.length < st.chunk);
      } catch (err) {
        failStream(st, err);
        return;
      }
      if (last) return finishStream(st);
      if (st.pending.length >= st.chunk) {
        appendPending(st);
        st.chunk = Math.min(st.chunk * 2, CHUNK_MAX);
      }
    }
  }

  function appendPending(st: Streaming) {
    const blocks = st.pending;
    st.pending = [];
    st.blocks.push(...blocks);
    if (blocks.length) surface?.append?.(blocks);
  }

  function endStreaming(st: Streaming) {
    if (streaming === st) streaming = null;
    st.resolve();
  }

  /** Appends the last blocks; the note is whole. */
  function finishStream(st: Streaming) {
    if (streaming !== st) return;
    appendPending(st);
    endStreaming(st);
    if (!surface) return;
    o.tabs.setCachedContent(
      o.tabId,
      st.edited ? surface.toJSON() : { type: "doc", attrs: { [SOURCE_ATTR]: st.stream.source() }, content: st.blocks },
    );
    if (!st.edited) surface.restorePosition();
  }

  // Not expected (the stretches were checked to read as the whole text does): the editor holds a
  // cut note and takes no save; the whole note replaces it unless the user typed into it.
  function failStream(st: Streaming, err: unknown) {
    console.error("Failed to read document:", err);
    endStreaming(st);
    previewing = true;
    const bridge = o.bridge();
    if (isDirty() || !bridge) return;
    try {
      display(bridge.parse(st.text, KEEP_SOURCE));
    } catch (e) {
      console.error("Failed to load document:", e);
    }
  }

  /** Reads the rest of a long note at once. */
  function whole() {
    const st = streaming;
    if (!st) return;
    try {
      for (let more = st.stream.next(); more; more = st.stream.next()) st.pending.push(...more);
    } catch (err) {
      failStream(st, err);
      return;
    }
    finishStream(st);
  }

  function serialise(): string | null {
    const bridge = o.bridge();
    if (!bridge || !surface) return null;
    return bridge.stringify(surface.toJSON());
  }

  function save(): Promise<SaveResult> {
    clearTimer();
    if (o.mode === "diff") return Promise.resolve({ status: "skipped", reason: "diff" });
    if (streaming) {
      putOff = true;
      return streaming.done.then(() => {
        if (disposed) return { status: "skipped", reason: "disposed" } as SaveResult;
        putOff = false;
        return save();
      });
    }
    if (base === null || previewing) return Promise.resolve({ status: "skipped", reason: "not-ready" });
    const text = serialise();
    if (text === null) return Promise.resolve({ status: "skipped", reason: "not-ready" });
    surface?.saveViewport();
    if (running && (text === queued || text === writing)) return running;
    queued = text;
    queuedVersion = surface?.version();
    if (running) return running;
    const loop = writeQueue();
    running = loop;
    closingWrites.set(o.tabId, loop);
    void loop.finally(() => {
      if (closingWrites.get(o.tabId) === loop) closingWrites.delete(o.tabId);
    });
    return loop;
  }

  async function writeQueue(): Promise<SaveResult> {
    let last: SaveResult = { status: "skipped", reason: "missing-checksum" };
    try {
      while (queued !== null) {
        const text = queued;
        const remembered = queuedVersion;
        queued = null;
        writing = text;
        if (base === null) return { status: "skipped", reason: "missing-checksum" };
        let res;
        try {
          res = await o.vault.write(o.filePath, text, base);
        } catch (err) {
          queued = null;
          console.error("Failed to save document:", err);
          return { status: "error", message: errorText(err) };
        }
        if (res.status === "Conflict") {
          queued = null;
          if (!disposed) setConflict({ expected: res.expected, actual: res.actual, resolving: null, message: null });
          console.error("Save conflict:", res);
          return { status: "conflict", expected: res.expected, actual: res.actual };
        }
        adopt(res.checksum);
        if (!disposed) {
          setConflict(null);
          if (surface && surface.version() === remembered) {
            o.tabs.setCachedContent(o.tabId, surface.toJSON());
            surface.saveViewport();
            if (queued === null) markClean();
          }
        } else if (queued === null) {
          // The pane closed while writing: the text written is the newest the tab holds.
          markClean();
        }
        last = { status: "saved", checksum: res.checksum, content: text };
      }
      return last;
    } finally {
      writing = null;
      running = null;
    }
  }

  async function reloadFromDisk(): Promise<SaveResult> {
    if (isDirty()) return { status: "skipped", reason: "dirty" };
    if (running) return { status: "skipped", reason: "saving" };
    clearTimer();
    queued = null;
    surface?.saveViewport();
    const before = base;
    let read;
    try {
      read = await o.vault.read(o.filePath);
    } catch (err) {
      return { status: "error", message: errorText(err) };
    }
    if (disposed) return { status: "skipped", reason: "disposed" };
    if (isDirty()) return { status: "skipped", reason: "dirty" };
    const bridge = o.bridge();
    if (!bridge) return { status: "skipped", reason: "not-ready" };
    adopt(read.checksum);
    if (read.checksum === before) {
      markClean();
      setConflict(null);
      return { status: "skipped", reason: "unchanged" };
    }
    try {
      display(bridge.parse(read.content, KEEP_SOURCE));
    } catch (err) {
      return { status: "error", message: errorText(err) };
    }
    surface?.restorePosition();
    markClean();
    setConflict(null);
    return { status: "saved", checksum: read.checksum, content: read.content };
  }

  async function keepLocal(): Promise<void> {
    const c = conflict();
    if (!c || c.resolving) return;
    whole();
    let text: string | null = null;
    try {
      text = serialise();
    } catch {
      text = null;
    }
    if (text === null) {
      setConflict({ ...c, message: MESSAGES.saveFailed });
      return;
    }
    setConflict({ ...c, resolving: "local" });
    surface?.saveViewport();
    const remembered = surface?.version();
    try {
      const res = await o.vault.write(o.filePath, text, c.actual);
      if (res.status === "Written") {
        adopt(res.checksum);
        setConflict(null);
        if (surface && surface.version() === remembered) {
          o.tabs.setCachedContent(o.tabId, surface.toJSON());
          markClean();
        }
      } else {
        setConflict({ expected: res.expected, actual: res.actual, resolving: null, message: MESSAGES.changedAgain });
      }
    } catch (err) {
      setConflict({ ...c, resolving: null, message: errorText(err) });
    }
  }

  async function useDisk(): Promise<void> {
    const c = conflict();
    if (!c || c.resolving) return;
    setConflict({ ...c, resolving: "disk" });
    clearTimer();
    queued = null;
    try {
      const read = await o.vault.read(o.filePath);
      const bridge = o.bridge();
      if (!bridge) {
        setConflict({ ...c, resolving: null, message: MESSAGES.loadFailed });
        return;
      }
      adopt(read.checksum);
      display(bridge.parse(read.content, KEEP_SOURCE));
      surface?.saveViewport();
      markClean();
      setConflict(null);
    } catch (err) {
      setConflict({ ...c, resolving: null, message: errorText(err) });
    }
  }

  return {
    conflict,
    attach(s: DocumentSurface) {
      surface = s;
    },
    load,
    save,
    /** Finishes reading a long note at once; a write others ask for then takes the whole note. */
    whole,
    reloadFromDisk,
    keepLocal,
    useDisk,
    getChecksum: () => base,
    /** A change of the document that was not a replacement by `show`. */
    edited() {
      if (o.mode !== "editable") return;
      if (streaming) streaming.edited = true;
      o.tabs.setDirty(o.tabId, true);
      if (!o.autoSave() || conflict()) return;
      clearTimer();
      timer = timers.setTimeout(() => {
        timer = null;
        void save();
      }, AUTO_SAVE_DELAY_MS);
    },
    /** The pane closes: keep its document in the tab store and hand pending text to a write. */
    dispose() {
      if (disposed) return;
      // Nothing cut is kept or written.
      whole();
      const pending = timer !== null || running !== null || putOff;
      clearTimer();
      if (shown && surface) {
        o.tabs.setCachedContent(o.tabId, surface.toJSON());
        surface.saveViewport();
        if (base !== null) o.tabs.setCachedChecksum(o.tabId, base);
      }
      if (o.autoSave() && pending) void save();
      disposed = true;
      surface = null;
    },
    get disposed() {
      return disposed;
    },
  };
}

export type DocumentSession = ReturnType<typeof createDocumentSession>;

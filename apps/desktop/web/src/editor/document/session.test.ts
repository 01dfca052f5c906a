import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createDefaultBridge } from "../markdown/default";
import type { DocNode } from "../markdown/types";
import { createTabStore, type TabStore } from "../tabs/store";
import { AUTO_SAVE_DELAY_MS, createDocumentSession, MESSAGES, PREVIEW_FROM, type DocumentSurface } from "./session";
import type { DocumentVault, WriteResult } from "./vault";

const bridge = createDefaultBridge();
const sum = (s: string) => createHash("sha256").update(s).digest("hex");
const PATH = "notes/a.md";

/** A vault that answers like the native checksum-guarded commands; writes can be held open. */
class MemoryVault implements DocumentVault {
  files = new Map<string, string>();
  writes: string[] = [];
  hold = false;
  private held: (() => void)[] = [];

  async read(path: string) {
    const content = this.files.get(path);
    if (content === undefined) throw `File not found: ${path}`;
    return { content, checksum: sum(content) };
  }
  async write(path: string, content: string, checksum: string): Promise<WriteResult> {
    if (this.hold) await new Promise<void>((r) => this.held.push(r));
    this.writes.push(content);
    const current = this.files.get(path) ?? "";
    if (current === content) return { status: "Written", checksum: sum(content) };
    if (sum(current) !== checksum) return { status: "Conflict", expected: checksum, actual: sum(current) };
    this.files.set(path, content);
    return { status: "Written", checksum: sum(content) };
  }
  release() {
    this.hold = false;
    this.held.splice(0).forEach((r) => r());
  }
}

class FakeSurface implements DocumentSurface {
  doc: DocNode = { type: "doc", content: [{ type: "paragraph" }] };
  protected v = 0;
  shows: { blocks: number; preview: boolean }[] = [];
  constructor(protected onEdit: () => void) {}
  show(doc: DocNode, preview = false) {
    this.doc = doc;
    this.v += 1;
    this.shows.push({ blocks: doc.content?.length ?? 0, preview });
  }
  toJSON() {
    return this.doc;
  }
  version() {
    return this.v;
  }
  saveViewport() {}
  restorePosition() {}
  focusIfActive() {}
  type(text: string) {
    this.doc = { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] };
    this.v += 1;
    this.onEdit();
  }
}

let vault: MemoryVault;
let tabs: TabStore;
let tabId: string;

function mount(autoSave = true, nextPaint?: () => Promise<void>) {
  const session = createDocumentSession({
    nextPaint,
    tabId,
    filePath: PATH,
    mode: "editable",
    tabs,
    vault,
    bridge: () => bridge,
    autoSave: () => autoSave,
  });
  const surface = new FakeSurface(() => session.edited());
  session.attach(surface);
  return { session, surface };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  localStorage.clear();
  vault = new MemoryVault();
  vault.files.set(PATH, "start\n");
  tabs = createTabStore();
  tabId = tabs.open("a.md", PATH);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("auto-save", () => {
  test("typing for 5 s writes once, 800 ms after the last keystroke", async () => {
    const { session, surface } = mount();
    await session.load();
    for (let t = 0; t < 5000; t += 100) {
      surface.type(`text ${t}`);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(vault.writes).toEqual([]);
    await vi.advanceTimersByTimeAsync(AUTO_SAVE_DELAY_MS - 101);
    expect(vault.writes).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(vault.writes).toEqual(["text 4900\n"]);
    expect(tabs.tab(tabId)?.isDirty).toBe(false);
  });

  test("saves during a running write leave only the newest text queued", async () => {
    const { session, surface } = mount(false);
    await session.load();
    vault.hold = true;
    surface.type("one");
    const first = session.save();
    surface.type("two");
    void session.save();
    surface.type("three");
    const last = session.save();
    expect(last).toBe(first);
    vault.release();
    await flush();
    await expect(last).resolves.toMatchObject({ status: "saved", content: "three\n" });
    expect(vault.writes).toEqual(["one\n", "three\n"]);
    expect(vault.files.get(PATH)).toBe("three\n");
    expect(tabs.tab(tabId)?.isDirty).toBe(false);
  });

  test("a key taken back after its text was queued leaves the tab dirty until the text without it is written", async () => {
    const { session, surface } = mount();
    await session.load();
    vault.hold = true;
    surface.type("start");
    void session.save();
    surface.type("startx");
    void session.save();
    // Backspace: the document is the one before the x again, while the text with it waits.
    surface.type("start");
    vault.release();
    await flush();
    expect(vault.files.get(PATH)).toBe("startx\n");
    expect(tabs.tab(tabId)?.isDirty).toBe(true);
    await vi.advanceTimersByTimeAsync(AUTO_SAVE_DELAY_MS);
    expect(vault.files.get(PATH)).toBe("start\n");
    expect(tabs.tab(tabId)?.isDirty).toBe(false);
  });

  test("saving the text of the running write returns that write without a second call", async () => {
    const { session, surface } = mount(false);
    await session.load();
    vault.hold = true;
    surface.type("same");
    const a = session.save();
    const b = session.save();
    expect(b).toBe(a);
    vault.release();
    await a;
    expect(vault.writes).toEqual(["same\n"]);
  });

  test("a save before anything was loaded is not ready and writes nothing", async () => {
    vault.files.delete(PATH);
    const { session } = mount();
    await session.load();
    await expect(session.save()).resolves.toEqual({ status: "skipped", reason: "not-ready" });
    expect(vault.writes).toEqual([]);
  });
});

describe("conflicts", () => {
  test("an outside change to a dirty document shows the conflict; keep my changes writes the editor's text", async () => {
    const { session, surface } = mount(false);
    await session.load();
    surface.type("mine");
    vault.files.set(PATH, "theirs\n");
    await expect(session.save()).resolves.toMatchObject({ status: "conflict" });
    expect(session.conflict()).toMatchObject({ actual: sum("theirs\n"), resolving: null });
    expect(vault.files.get(PATH)).toBe("theirs\n");
    await session.keepLocal();
    expect(session.conflict()).toBeNull();
    expect(vault.files.get(PATH)).toBe("mine\n");
    expect(tabs.tab(tabId)?.isDirty).toBe(false);
  });

  test("keep my changes after the disk changed again keeps the banner with the new message", async () => {
    const { session, surface } = mount(false);
    await session.load();
    surface.type("mine");
    vault.files.set(PATH, "theirs\n");
    await session.save();
    vault.files.set(PATH, "theirs again\n");
    await session.keepLocal();
    expect(session.conflict()).toMatchObject({ message: MESSAGES.changedAgain, actual: sum("theirs again\n") });
    expect(vault.files.get(PATH)).toBe("theirs again\n");
  });

  test("use disk version shows the file and cleans the tab", async () => {
    const { session, surface } = mount(false);
    await session.load();
    surface.type("mine");
    vault.files.set(PATH, "theirs\n");
    await session.save();
    await session.useDisk();
    expect(session.conflict()).toBeNull();
    expect(bridge.stringify(surface.doc)).toBe("theirs\n");
    expect(tabs.tab(tabId)?.isDirty).toBe(false);
  });

  test("no auto-save is scheduled while the banner is up", async () => {
    const { session, surface } = mount();
    await session.load();
    surface.type("mine");
    vault.files.set(PATH, "theirs\n");
    await session.save();
    const writes = vault.writes.length;
    surface.type("more");
    await vi.advanceTimersByTimeAsync(5000);
    expect(vault.writes.length).toBe(writes);
  });
});

describe("switching tabs and outside changes", () => {
  test("a write that finishes after the pane closed leaves the tab clean, and the next save meets no conflict", async () => {
    const first = mount();
    await first.session.load();
    vault.hold = true;
    first.surface.type("draft one");
    await vi.advanceTimersByTimeAsync(AUTO_SAVE_DELAY_MS);
    first.surface.type("draft two");
    first.session.dispose();
    vault.release();
    await flush();
    expect(vault.files.get(PATH)).toBe("draft two\n");
    expect(tabs.tab(tabId)?.isDirty).toBe(false);
    expect(tabs.getCachedChecksum(tabId)).toBe(sum("draft two\n"));

    const second = mount();
    await second.session.load();
    expect(bridge.stringify(second.surface.doc)).toBe("draft two\n");
    second.surface.type("draft three");
    await expect(second.session.save()).resolves.toMatchObject({ status: "saved" });
    expect(second.session.conflict()).toBeNull();
  });

  test("returning to a dirty tab shows the unsaved edits without reading the disk", async () => {
    const first = mount(false);
    await first.session.load();
    first.surface.type("unsaved");
    first.session.dispose();
    const read = vi.spyOn(vault, "read");
    const second = mount(false);
    await second.session.load();
    expect(read).not.toHaveBeenCalled();
    expect(bridge.stringify(second.surface.doc)).toBe("unsaved\n");
  });

  test("a clean inactive tab shows the file's new content when shown again", async () => {
    const first = mount();
    await first.session.load();
    first.session.dispose();
    vault.files.set(PATH, "changed outside\n");
    const second = mount();
    await second.session.load();
    expect(bridge.stringify(second.surface.doc)).toBe("changed outside\n");
  });

  test.each([
    ["clean: reloads", false, { status: "saved" }, "outside\n"],
    ["dirty: skipped, edits kept", true, { status: "skipped", reason: "dirty" }, "mine\n"],
  ])("reload from disk when %s", async (_n, dirty, result, shown) => {
    const { session, surface } = mount(false);
    await session.load();
    if (dirty) surface.type("mine");
    vault.files.set(PATH, "outside\n");
    await expect(session.reloadFromDisk()).resolves.toMatchObject(result);
    expect(bridge.stringify(surface.doc)).toBe(shown);
  });

  test("reload with the checksum unchanged reports unchanged", async () => {
    const { session } = mount(false);
    await session.load();
    await expect(session.reloadFromDisk()).resolves.toEqual({ status: "skipped", reason: "unchanged" });
  });
});

describe("a long note", () => {
  const text = Array.from({ length: 2000 }, (_, i) => `Paragraph ${i} with *some* text and a [[link]].\n`).join("\n");
  let paint: () => void = () => {};
  const painted = () => new Promise<void>((r) => (paint = r));

  test("shows its first blocks, takes no save until the whole note is shown, then writes it back unchanged", async () => {
    expect(text.length).toBeGreaterThan(PREVIEW_FROM);
    vault.files.set(PATH, text);
    const { session, surface } = mount(false, painted);
    const loading = session.load();
    await flush();
    expect(surface.shows).toEqual([{ blocks: expect.any(Number), preview: true }]);
    expect(surface.shows[0].blocks).toBeLessThan(2000);
    expect(await session.save()).toEqual({ status: "skipped", reason: "not-ready" });
    paint();
    await loading;
    expect(surface.shows[1]).toEqual({ blocks: 2000, preview: false });
    expect(await session.save()).toMatchObject({ status: "saved", content: text });
    expect(vault.writes).toEqual([text]);
  });

  test("a reload from disk during the preview is not undone by the load that waited", async () => {
    vault.files.set(PATH, text);
    const { session, surface } = mount(false, painted);
    const loading = session.load();
    await flush();
    const newer = `${text}\nOne more paragraph.\n`;
    vault.files.set(PATH, newer);
    expect(await session.reloadFromDisk()).toMatchObject({ status: "saved", content: newer });
    paint();
    await loading;
    expect(surface.shows.at(-1)).toEqual({ blocks: 2001, preview: false });
    expect(await session.save()).toMatchObject({ status: "saved", content: newer });
    expect(vault.files.get(PATH)).toBe(newer);
  });

  test("a tab shown from its cache takes no save during the preview, and closed then keeps its cache as it was", async () => {
    tabs.setCachedContent(tabId, { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "old" }] }] });
    tabs.setCachedChecksum(tabId, sum("old\n"));
    vault.files.set(PATH, text);
    const { session } = mount(false, painted);
    const loading = session.load();
    await flush();
    expect(await session.save()).toEqual({ status: "skipped", reason: "not-ready" });
    session.dispose();
    paint();
    await loading;
    expect(tabs.getCachedChecksum(tabId)).toBe(sum("old\n"));
    expect(JSON.stringify(tabs.getCachedContent(tabId))).toContain("old");
    expect(vault.writes).toEqual([]);
  });
});

/** An editor that appends blocks at the end, as the pane does. */
class StreamSurface extends FakeSurface {
  appends: number[] = [];
  append(blocks: DocNode[]) {
    this.appends.push(blocks.length);
    this.doc = { ...this.doc, content: [...(this.doc.content ?? []), ...blocks] };
    this.v += 1;
  }
  /** Types into the first block. */
  typeAtStart(text: string) {
    const [first, ...rest] = this.doc.content!;
    this.doc = { ...this.doc, content: [{ ...first, content: [{ type: "text", text }] }, ...rest] };
    this.v += 1;
    this.onEdit();
  }
}

describe("a long note read in stretches", () => {
  const text = Array.from({ length: 2000 }, (_, i) => `Paragraph ${i} with *some* text and a [[link]].\n`).join("\n");
  const whole = bridge.parse(text, { keepSource: true });
  const edited = text.replace("Paragraph 0 with *some* text and a [[link]].", "typed");

  function mountStream(autoSave = true, nextPaint?: () => Promise<void>) {
    let clock = 0;
    const session = createDocumentSession({
      tabId,
      filePath: PATH,
      mode: "editable",
      tabs,
      vault,
      bridge: () => bridge,
      autoSave: () => autoSave,
      yieldToInput: () => new Promise<void>((r) => paused.push(r)),
      now: () => (clock += 3),
      nextPaint,
    });
    const surface = new StreamSurface(() => session.edited());
    session.attach(surface);
    return { session, surface };
  }
  // One slice of the rest is read each time the session yields.
  const paused: (() => void)[] = [];
  const slice = async () => {
    paused.splice(0).forEach((r) => r());
    await flush();
  };
  const untilWhole = async (surface: StreamSurface) => {
    for (let i = 0; i < 1000 && surface.doc.content!.length < 2000; i++) await slice();
  };

  test("opens editable at its head, appends the rest as no edit, and is then what a whole read gives", async () => {
    vault.files.set(PATH, text);
    const { session, surface } = mountStream(false);
    await session.load();
    expect(surface.shows).toEqual([{ blocks: expect.any(Number), preview: false }]);
    expect(surface.shows[0].blocks).toBeLessThan(1000);
    expect(session.getChecksum()).toBe(sum(text));
    await slice();
    expect(surface.doc.content!.length).toBeLessThan(2000);
    await untilWhole(surface);
    expect(surface.appends.length).toBeGreaterThan(1);
    expect(surface.doc).toEqual(whole);
    expect(tabs.tab(tabId)?.isDirty).toBe(false);
    expect(tabs.getCachedContent(tabId)).toEqual(whole);
    expect(await session.save()).toMatchObject({ status: "saved", content: text });
  });

  test("typing at the head lands; the save it asks for waits for the whole note, then writes it with the edit", async () => {
    vault.files.set(PATH, text);
    const { session, surface } = mountStream(true);
    await session.load();
    surface.typeAtStart("typed");
    expect(tabs.tab(tabId)?.isDirty).toBe(true);
    const saving = session.save();
    await slice();
    expect(vault.writes).toEqual([]);
    await untilWhole(surface);
    await expect(saving).resolves.toMatchObject({ status: "saved", content: edited });
    expect(vault.files.get(PATH)).toBe(edited);
    expect(tabs.tab(tabId)?.isDirty).toBe(false);
  });

  test("closing the pane while the rest is read keeps and writes the whole note with the edit", async () => {
    for (const autoSave of [true, false]) {
      vault.files.set(PATH, text);
      vault.writes = [];
      tabs.setDirty(tabId, false);
      const { session, surface } = mountStream(autoSave);
      await session.load();
      await slice();
      surface.typeAtStart("typed");
      await vi.advanceTimersByTimeAsync(AUTO_SAVE_DELAY_MS);
      session.dispose();
      await flush();
      const cached = tabs.getCachedContent(tabId)!;
      expect(bridge.stringify(cached)).toBe(edited);
      expect(vault.writes).toEqual(autoSave ? [edited] : []);
      expect(tabs.tab(tabId)?.isDirty).toBe(!autoSave);
    }
  });

  test("a reload from disk during the stream shows the newer text, and no later stretch lands on it", async () => {
    vault.files.set(PATH, text);
    const { session, surface } = mountStream(false);
    await session.load();
    await slice();
    const newer = "Newer.\n";
    vault.files.set(PATH, newer);
    expect(await session.reloadFromDisk()).toMatchObject({ status: "saved", content: newer });
    const appends = surface.appends.length;
    for (let i = 0; i < 50; i++) await slice();
    expect(surface.appends.length).toBe(appends);
    expect(surface.doc.content).toHaveLength(1);
    expect(await session.save()).toMatchObject({ status: "saved", content: newer });
  });

  test("a change on disk while typing during the stream: the reload keeps the typing, the put-off save meets the conflict, keeping mine writes the whole note", async () => {
    vault.files.set(PATH, text);
    const { session, surface } = mountStream(false);
    await session.load();
    surface.typeAtStart("typed");
    vault.files.set(PATH, "changed elsewhere\n");
    expect(await session.reloadFromDisk()).toEqual({ status: "skipped", reason: "dirty" });
    const saving = session.save();
    await untilWhole(surface);
    await expect(saving).resolves.toMatchObject({ status: "conflict" });
    expect(vault.files.get(PATH)).toBe("changed elsewhere\n");
    await session.keepLocal();
    expect(vault.files.get(PATH)).toBe(edited);
  });

  test("finishing at once, as a write others ask for does, gives the whole note before the save", async () => {
    vault.files.set(PATH, text);
    const { session, surface } = mountStream(false);
    await session.load();
    surface.typeAtStart("typed");
    session.whole();
    expect(surface.doc.content).toHaveLength(2000);
    await expect(session.save()).resolves.toMatchObject({ status: "saved", content: edited });
  });

  test("a note holding a definition keeps the read-only preview, then the whole read", async () => {
    const withDefinition = `${text}\n[link]: https://example.com\n`;
    vault.files.set(PATH, withDefinition);
    let paint: () => void = () => {};
    const { session, surface } = mountStream(false, () => new Promise<void>((r) => (paint = r)));
    const loading = session.load();
    await flush();
    expect(surface.shows).toEqual([{ blocks: expect.any(Number), preview: true }]);
    paint();
    await loading;
    expect(surface.appends).toEqual([]);
    expect(await session.save()).toMatchObject({ status: "saved", content: withDefinition });
  });
});

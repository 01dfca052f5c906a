import { afterEach, describe, expect, it, vi } from "vitest";
import { keyCaps, recordKey, shortcutText } from "./keys";
import { createCommandRegistry } from "./registry";

// $mod is Control here: the test environment's platform is not a Mac.
function press(code: string, key: string, mods: Partial<KeyboardEventInit> = {}, target: EventTarget = document.body) {
  const event = new KeyboardEvent("keydown", { code, key, bubbles: true, cancelable: true, ...mods });
  target.dispatchEvent(event);
  return event;
}

let registry = createCommandRegistry();
afterEach(() => {
  registry.unbindAll();
  registry = createCommandRegistry();
  document.body.innerHTML = "";
});

describe("key dispatch", () => {
  it("gives $mod+KeyB to bold in the editor and to the left panel elsewhere", () => {
    let editorFocused = false;
    const toggleLeft = vi.fn();
    const bold = vi.fn(() => true);
    registry.setEditorProvider(() => ({}));
    registry.register("core-commands", {
      id: "panel.toggleLeft",
      label: "Toggle Left Panel",
      defaultKeys: ["$mod+KeyB"],
      global: true,
      when: () => !editorFocused,
      execute: toggleLeft,
    });
    registry.register("core-editor", {
      id: "editor.toggleBold",
      label: "Toggle Bold",
      defaultKeys: ["$mod+KeyB"],
      when: () => editorFocused,
      editorExecute: bold,
    });
    const editor = Object.assign(document.createElement("div"), { contentEditable: "true" });
    document.body.append(editor);

    editorFocused = true;
    expect(press("KeyB", "b", { ctrlKey: true }, editor).defaultPrevented).toBe(true);
    expect([bold.mock.calls.length, toggleLeft.mock.calls.length]).toEqual([1, 0]);

    editorFocused = false;
    press("KeyB", "b", { ctrlKey: true });
    expect([bold.mock.calls.length, toggleLeft.mock.calls.length]).toEqual([1, 1]);
  });

  it("lets a press through when no available command takes it", () => {
    registry.register("core-commands", {
      id: "tab.next",
      label: "Next Tab",
      defaultKeys: ["Control+Tab"],
      global: true,
      when: () => false,
      execute: () => {},
    });
    expect(press("Tab", "Tab", { ctrlKey: true }).defaultPrevented).toBe(false);
  });

  it("acts in text fields only for global commands", () => {
    const newNote = vi.fn();
    const italic = vi.fn();
    registry.register("core-commands", { id: "tab.new", label: "New", defaultKeys: ["$mod+KeyN"], global: true, execute: newNote });
    registry.register("x", { id: "editor.toggleItalic", label: "Italic", defaultKeys: ["$mod+KeyI"], execute: italic });
    const input = document.createElement("input");
    document.body.append(input);
    press("KeyN", "n", { ctrlKey: true }, input);
    press("KeyI", "i", { ctrlKey: true }, input);
    expect([newNote.mock.calls.length, italic.mock.calls.length]).toEqual([1, 0]);
  });

  it.each([
    ["extra Shift held", "$mod+KeyB", "KeyB", "B", { ctrlKey: true, shiftKey: true }, false],
    ["Meta instead of Control", "$mod+KeyB", "KeyB", "b", { metaKey: true }, false],
    ["listed Shift held", "$mod+Shift+KeyB", "KeyB", "B", { ctrlKey: true, shiftKey: true }, true],
    ["key text on another layout, any case", "$mod+B", "KeyX", "b", { ctrlKey: true }, true],
    ["physical code on another layout", "$mod+KeyB", "KeyB", "и", { ctrlKey: true }, true],
  ])("matches key strings exactly: %s", (_n, binding, code, key, mods, fires) => {
    const run = vi.fn();
    registry.register("p", { id: "c", label: "C", defaultKeys: [binding], global: true, execute: run });
    press(code, key, mods);
    expect(run.mock.calls.length).toBe(fires ? 1 : 0);
  });

  it("binds a user key in place of the defaults, and the defaults again when cleared", () => {
    const close = vi.fn();
    registry.register("core-commands", { id: "tab.close", label: "Close", defaultKeys: ["$mod+KeyW"], global: true, execute: close });
    registry.setUserKeys("tab.close", ["$mod+KeyK"]);
    press("KeyW", "w", { ctrlKey: true });
    press("KeyK", "k", { ctrlKey: true });
    expect(close).toHaveBeenCalledTimes(1);
    registry.setUserKeys("tab.close", []);
    press("KeyW", "w", { ctrlKey: true });
    expect(close).toHaveBeenCalledTimes(2);
    expect(registry.effectiveKeys("tab.close")).toEqual(["$mod+KeyW"]);
  });

  it("takes a stored override at registration and runs the earlier of two commands on one key", () => {
    const reg = createCommandRegistry(() => ({ second: "$mod+KeyQ" }));
    const first = vi.fn();
    const second = vi.fn();
    reg.register("p", { id: "first", label: "1", defaultKeys: ["$mod+KeyQ"], global: true, execute: first });
    reg.register("p", { id: "second", label: "2", defaultKeys: ["$mod+KeyZ"], global: true, execute: second });
    expect(reg.effectiveKeys("second")).toEqual(["$mod+KeyQ"]);
    press("KeyQ", "q", { ctrlKey: true });
    expect([first.mock.calls.length, second.mock.calls.length]).toEqual([1, 0]);
    reg.unbindAll();
  });
});

describe("execute by id", () => {
  it.each([
    ["unknown id", undefined, false],
    ["when false", { when: () => false, execute: () => {} }, false],
    ["canExecute false", { canExecute: () => false, execute: () => {} }, false],
    ["no action at all", {}, false],
    ["editor declines, no execute", { editorExecute: () => false }, false],
    ["execute runs", { execute: () => {} }, true],
  ])("%s", (_n, extra, ran) => {
    registry.setEditorProvider(() => ({}));
    if (extra) registry.register("p", { id: "cmd", label: "C", ...extra });
    expect(registry.execute("cmd")).toBe(ran);
  });

  it("removes a command with its remover", () => {
    const remove = registry.register("p", { id: "cmd", label: "C", execute: () => {} });
    remove();
    expect(registry.execute("cmd")).toBe(false);
    expect(registry.list()).toEqual([]);
  });
});

describe("recording and showing keys", () => {
  const ev = (code: string, key: string, mods: Partial<KeyboardEvent> = {}) =>
    ({ code, key, metaKey: false, ctrlKey: false, shiftKey: false, altKey: false, ...mods }) as KeyboardEvent;

  it.each([
    ["Command and K on macOS", ev("KeyK", "k", { metaKey: true }), true, "$mod+KeyK"],
    ["Control and K on macOS", ev("KeyK", "k", { ctrlKey: true }), true, "Control+KeyK"],
    ["Control and K elsewhere", ev("KeyK", "k", { ctrlKey: true }), false, "$mod+KeyK"],
    ["Super and K elsewhere", ev("KeyK", "k", { metaKey: true }), false, "Meta+KeyK"],
    ["Shift and K", ev("KeyK", "K", { shiftKey: true }), false, "Shift+KeyK"],
    ["all modifiers", ev("Digit1", "1", { ctrlKey: true, shiftKey: true, altKey: true }), false, "$mod+Shift+Alt+Digit1"],
    ["K alone", ev("KeyK", "k"), false, null],
    ["a lone modifier", ev("ShiftLeft", "Shift", { shiftKey: true }), false, null],
  ])("%s", (_n, event, mac, expected) => {
    expect(recordKey(event, mac)).toBe(expected);
  });

  it.each([
    ["$mod+Shift+KeyB", false, ["Ctrl", "Shift", "B"]],
    ["Meta+Alt+Digit1", false, ["Super", "Alt", "1"]],
    ["$mod+Shift+KeyB", true, ["⌘", "⇧", "B"]],
    ["Control+Alt+Comma", true, ["⌃", "⌥", ","]],
    ["$mod+ArrowUp", false, ["Ctrl", "↑"]],
    ["$mod+Equal", false, ["Ctrl", "="]],
    ["$mod+Enter", false, ["Ctrl", "Enter"]],
    ["$mod+Enter", true, ["⌘", "↵"]],
  ])("%s shows as key caps", (key, mac, caps) => {
    expect(keyCaps(key, mac)).toEqual(caps);
  });

  it.each([
    ["$mod+KeyG", false, "Ctrl+G"],
    ["$mod+Alt+Digit1", false, "Ctrl+Alt+1"],
    ["Meta+Shift+Comma", false, "Super+Shift+,"],
    ["$mod+KeyG", true, "⌘G"],
    ["$mod+Alt+Digit1", true, "⌘⌥1"],
  ])("%s reads as %s in texts", (key, mac, text) => {
    expect(shortcutText(key, mac)).toBe(text);
  });
});

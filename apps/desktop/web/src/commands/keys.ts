// Key strings ("$mod+Shift+KeyB"): recording a key press into one, and showing one as key caps.

function platformText(): string {
  if (typeof navigator === "undefined") return "";
  return `${navigator.platform ?? ""} ${navigator.userAgent ?? ""}`;
}

/** macOS for recording and display: the platform or the user agent mentions "mac". */
export function isMacPlatform(text: string = platformText()): boolean {
  return text.toLowerCase().includes("mac");
}

const MODIFIER_KEYS = new Set(["Meta", "Control", "Shift", "Alt"]);

type KeyPress = Pick<KeyboardEvent, "key" | "code" | "metaKey" | "ctrlKey" | "shiftKey" | "altKey">;

/** The key string for a press, or null for a lone modifier or a key without any modifier. */
export function recordKey(e: KeyPress, mac: boolean = isMacPlatform()): string | null {
  if (MODIFIER_KEYS.has(e.key)) return null;
  const parts: string[] = [];
  if (mac) {
    if (e.metaKey) parts.push("$mod");
    if (e.ctrlKey) parts.push("Control");
  } else {
    if (e.ctrlKey) parts.push("$mod");
    if (e.metaKey) parts.push("Meta");
  }
  if (e.shiftKey) parts.push("Shift");
  if (e.altKey) parts.push("Alt");
  if (parts.length === 0) return null;
  parts.push(e.code);
  return parts.join("+");
}

const MAC_MODIFIERS: Record<string, string> = { $mod: "⌘", Shift: "⇧", Control: "⌃", Alt: "⌥", Meta: "⌘" };
const OTHER_MODIFIERS: Record<string, string> = { $mod: "Ctrl", Shift: "Shift", Control: "Ctrl", Alt: "Alt", Meta: "Super" };
const MAC_NAMED_KEYS: Record<string, string> = { Enter: "↵", Backspace: "⌫" };
const NAMED_KEYS: Record<string, string> = {
  Comma: ",",
  Period: ".",
  Equal: "=",
  Minus: "-",
  Slash: "/",
  Space: "Space",
  Enter: "Enter",
  Backspace: "Backspace",
  Delete: "Del",
  Escape: "Esc",
  Tab: "Tab",
  ArrowUp: "↑",
  ArrowDown: "↓",
  ArrowLeft: "←",
  ArrowRight: "→",
};

/** One key cap per "+"-separated part of a key string. */
export function keyCaps(keyString: string, mac: boolean = isMacPlatform()): string[] {
  const modifiers = mac ? MAC_MODIFIERS : OTHER_MODIFIERS;
  return keyString.split("+").map((part) => {
    if (part in modifiers) return modifiers[part];
    if (mac && part in MAC_NAMED_KEYS) return MAC_NAMED_KEYS[part];
    if (part in NAMED_KEYS) return NAMED_KEYS[part];
    const letter = /^Key([A-Z])$/.exec(part);
    if (letter) return letter[1];
    const digit = /^Digit([0-9])$/.exec(part);
    if (digit) return digit[1];
    return part;
  });
}

/** A key string as one text: the key caps run together on macOS ("⌘G"), else joined by "+" ("Ctrl+G"). */
export function shortcutText(keyString: string, mac: boolean = isMacPlatform()): string {
  return keyCaps(keyString, mac).join(mac ? "" : "+");
}

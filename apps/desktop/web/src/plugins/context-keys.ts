// Reactive context keys such as `focusZone`, `editorTextFocus` and `aiResponding`.

import { createStore } from "solid-js/store";

/** Set by the editor while its text has focus. */
export const EDITOR_TEXT_FOCUS = "core-editor.editorTextFocus";

const [keys, setKeys] = createStore<Record<string, unknown>>({});

export const contextKeys = {
  get<T = unknown>(key: string): T | undefined {
    return keys[key] as T | undefined;
  },
  set(key: string, value: unknown): void {
    setKeys(key, () => value);
  },
};

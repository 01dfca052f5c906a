// Binds the updater store and its pill into the shell.

import "./updater.css";
import { bindShell } from "../plugins/shell";
import { nativeUpdaterOps } from "./native";
import { createUpdaterStore } from "./store";
import { makeUpdateIndicator } from "./UpdateIndicator";

export const updaterStore = createUpdaterStore(nativeUpdaterOps);

bindShell({
  updater: { check: () => updaterStore.check() },
  views: { UpdateIndicator: makeUpdateIndicator(updaterStore) },
});

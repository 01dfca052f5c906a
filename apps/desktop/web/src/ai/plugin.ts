// The built-in plug-in "ai-chat": the chat store wired to the native assistant, the proxy-tool
// bridge, the chat panel, the AI settings section and the inline editing entry points.

import { lazy } from "solid-js";
import { invoke, listen } from "../platform/bridge";
import { contextKeys } from "../plugins/context-keys";
import type { ProxyToolRegistry } from "../plugins/builtin/tool-registry";
import { shellPart } from "../plugins/shell";
import type { PluginManifest } from "../plugins/types";
import { diffStore, tabStore } from "../editor/state";
import { currentView, markdownBridge } from "../editor/view/runtime";
import { setInlinePromptOpener } from "../editor/view/EditorPane";
import { DIFF_PREFIX, lastSegment, sourcePath } from "../editor/tabs/paths";
import { layoutStore } from "../shell/state";
import { startProxyBridge } from "./bridge";
import { AI_EVENTS, AI_RESPONDING, createAiChat, singleEdit, type EditorSnapshot } from "./store";
import { AI_SKILLS, setAiEntries } from "../editor/view/ai-entries";
import { t } from "../i18n";
import { chatAvailable, openInlinePrompt, runSkill, setInlineTarget } from "./inline";
import type { ApprovalEntry } from "./types";

export const PANEL_VIEW = "ai-chat.panel";
export const OPEN_PANEL_COMMAND = "ai-chat.openPanel";

/** The active tab's file, the open tabs' files and the editor's selection at this moment. */
export function editorSnapshot(): EditorSnapshot {
  const fileOf = (t: { type: string; filePath: string | null }) => sourcePath(t);
  const active = tabStore.activeTab;
  const openTabs: string[] = [];
  for (const t of tabStore.tabs) {
    const p = fileOf(t);
    if (p && !openTabs.includes(p)) openTabs.push(p);
  }
  const view = currentView();
  let selectedText: string | null = null;
  if (view && !view.state.selection.empty) {
    const { from, to } = view.state.selection;
    selectedText = view.state.doc.textBetween(from, to, "\n");
  }
  return { activeFile: active ? fileOf(active) ?? null : null, openTabs, selectedText };
}

export const aiChat = createAiChat({
  invoke,
  readFile: (path) => invoke<{ content: string; checksum: string }>("vault_read_with_checksum", { path }),
  editorContext: editorSnapshot,
  setContextKey: (key, value) => contextKeys.set(key, value),
  openDiff: (path, current, proposed) => void diffStore.openDiff(tabStore, markdownBridge(), path, current, proposed),
});

/**
 * After a decision in the panel: the diff tab of the edited file closes, and the note is shown
 * in a clean editor tab opened afresh so it has the vault's text (also when no tab of it was
 * open). A tab with unsaved edits is left as it is and brought to the front.
 */
export function reopenAfterDecision(entry: ApprovalEntry) {
  const edit = singleEdit(entry.toolName, entry.toolId, entry.mutation);
  if (!edit) return;
  const diffTab = tabStore.tabs.find((t) => t.type === "diff" && t.filePath === DIFF_PREFIX + edit.path);
  if (diffTab) tabStore.close(diffTab.id);
  const editor = tabStore.tabs.find((t) => t.type === "editor" && t.filePath === edit.path);
  if (editor?.isDirty) return tabStore.activate(editor.id);
  if (editor) tabStore.close(editor.id);
  tabStore.open(lastSegment(edit.path), edit.path, "editor");
}

let keyFieldRequested = false;

/** Opens the AI settings on the connection with the key field (the set-up card's "Open Settings"). */
export function openKeySettings() {
  keyFieldRequested = true;
  tabStore.openSettings({ kind: "plugin", fillId: "ai-chat.settings", anchor: "api-key" });
}

/** Whether the key field was asked for since the last call. */
export function takeKeyFieldRequest(): boolean {
  const asked = keyFieldRequested;
  keyFieldRequested = false;
  return asked;
}

export function showChatPanel() {
  shellPart("layout").showRightView(PANEL_VIEW);
}

function togglePanel() {
  if (layoutStore.state.rightPanelOpen && layoutStore.state.activeRightPanelViewId === PANEL_VIEW) layoutStore.closeRightView();
  else shellPart("layout").showRightView(PANEL_VIEW);
}

export const aiChatPlugin: PluginManifest = {
  id: "ai-chat",
  name: "AI Chat",
  version: "0.1.0",
  description: "Chat with Gemini from the right panel",
  canDisable: true,
  dependencies: ["core-tool-registry", "core-auth"],
  commands: [
    {
      id: OPEN_PANEL_COMMAND,
      label: "Toggle AI Chat",
      category: "AI",
      defaultKeys: ["$mod+KeyL"],
      global: true,
      execute: togglePanel,
    },
  ],
  views: [
    {
      id: PANEL_VIEW,
      label: "AI Chat",
      icon: "message-square",
      location: { slot: "rightPanel" },
      order: 20,
      component: lazy(() => import("./ChatPanel")),
    },
    {
      id: "ai-chat.settings",
      label: "AI Chat",
      location: { slot: "settingsSection" },
      order: 20,
      component: lazy(() => import("./AiSettings")),
    },
  ],
  activate(ctx) {
    contextKeys.set(AI_RESPONDING, false);
    ctx.services.register("chat", aiChat);
    const registry = ctx.services.get<ProxyToolRegistry>("core-tool-registry.proxyTools");
    if (registry) {
      const bridge = startProxyBridge({
        registry,
        invoke,
        listenProxyCalls: (handler) => nativeListen("ai:proxy-tool-call", handler),
        onSynced: () => void aiChat.loadToolList(),
      });
      ctx.track(() => bridge.dispose());
    }
    for (const name of AI_EVENTS) ctx.track(nativeListen(name, (payload) => aiChat.handleEvent(name, payload)));
    setInlineTarget({
      showPanel: showChatPanel,
      setChatMode: (mode) => aiChat.setChatMode(mode, { announce: true }),
      sendChatMessage: (text, options) => aiChat.sendChatMessage(text, options),
    });
    setInlinePromptOpener(openInlinePrompt);
    setAiEntries({
      available: chatAvailable,
      runSkill: (id, view) => {
        const skill = AI_SKILLS.find((s) => s.id === id);
        runSkill(id, view, skill ? t(skill.label) : undefined);
      },
    });
    ctx.track(() => {
      setInlineTarget(null);
      setInlinePromptOpener(null);
      setAiEntries(null);
    });
    void Promise.all([aiChat.loadAiConfig(), aiChat.loadToolList()]).catch(() => {});
  },
  async reset() {
    await aiChat.clearAiConfig().catch((err) => console.error("[ai-chat] clearing settings failed", err));
    await invoke("plugin:tavo-ai|ai_reset_state").catch((err) => console.error("[ai-chat] reset failed", err));
    aiChat.resetChatState();
  },
};

/** A native event listener whose stop function works before the subscription has settled. */
function nativeListen(name: string, handler: (payload: unknown) => void): () => void {
  let stopped = false;
  let stop: (() => void) | null = null;
  void listen(name, handler).then((fn) => {
    if (stopped) fn();
    else stop = fn;
  });
  return () => {
    stopped = true;
    stop?.();
  };
}

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { render } from "solid-js/web";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { Node as PMNode } from "prosemirror-model";
import { EditorState } from "prosemirror-state";
import { EditorView } from "prosemirror-view";
import { commandRegistry } from "../commands";
import { createDefaultBridge } from "../editor/markdown/default";
import { editorSchema } from "../editor/model/schema";
import { extensionParts } from "../editor/view/runtime";
import { tabStore } from "../editor/state";
import { createPluginContext } from "../plugins/context";
import { editorHost } from "../plugins/editor-host";
import { createPluginRegistry } from "../plugins/registry";
import { serviceRegistry } from "../plugins/services";
import { viewSlots } from "../plugins/slots";
import { pluginStorage } from "../plugins/storage";
import { fontRegistry, themeRegistry } from "../theme/registry";
import KnowledgePanel from "./panel/KnowledgePanel";
import { knowledgePlugin } from "./plugin";

const calls: [string, unknown][] = [];
let root: string;
const notInitialised = {
  initialized: false,
  root_exists: false,
  memory_dir_exists: false,
  proposals_dir_exists: false,
  decisions_dir_exists: false,
  wiki_dir_exists: false,
  cache_dir_exists: false,
};

beforeAll(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), "knowledge-plugin-"));
  // The page's native bridge, answered in-process over a real (empty) vault directory.
  window.__TAVO_BRIDGE__ = {
    invoke: async (name, args) => {
      calls.push([name, args]);
      const rel = (args as { path?: string }).path ?? "";
      switch (name) {
        case "plugin_ensure_root_dirs":
          return "/home/u/.tavo";
        case "knowledge_status":
          return { ok: true, value: notInitialised };
        case "knowledge_init":
          return { ok: true, value: { ...notInitialised, created_dirs: [] } };
        case "vault_list_dir":
          if (!fs.existsSync(path.join(root, rel))) throw `Failed to read directory ${rel}: No such file or directory (os error 2)`;
          return [];
        case "vault_exists":
          return fs.existsSync(path.join(root, rel));
        default:
          throw `unknown command ${name}`;
      }
    },
    listen: () => 1,
    unlisten: () => {},
  };
  await pluginStorage.initAppPaths();
});
afterAll(() => fs.rmSync(root, { recursive: true, force: true }));

describe("knowledge plug-in", () => {
  test("activation registers the client, the apply command and the tools", async () => {
    const tools = new Map<string, { toolId: string; category: string }>();
    serviceRegistry.register("core-tool-registry.proxyTools", {
      register: (r: { name: string; toolId: string; category: string }) => {
        tools.set(r.name, r);
        return () => tools.delete(r.name);
      },
    });
    const registry = createPluginRegistry({
      commands: commandRegistry,
      slots: viewSlots,
      themes: themeRegistry,
      fonts: fontRegistry,
      editor: editorHost,
      buildContext: async (id, track) => createPluginContext(id, track),
    });
    for (const id of ["core-tool-registry", "core-editor", "core-indexer"]) registry.register({ id, name: id, version: "0" });
    registry.register(knowledgePlugin);
    await registry.activate("knowledge");

    expect(serviceRegistry.get("knowledge.knowledge")).toBeDefined();
    expect([...tools.values()].map((t) => t.toolId)).toHaveLength(8);
    expect([...tools.values()].every((t) => t.category === "knowledge")).toBe(true);
    expect(viewSlots.rightPanelView("knowledge.panel")?.order).toBe(30);

    tabStore.reset(false);
    tabStore.open("note", "Notes/a.md", "editor");
    expect(commandRegistry.execute("knowledge.applyDecisionDocument")).toBe(false);
    tabStore.open("doc", "Knowledge/decisions/a.md", "editor");
    const apply = commandRegistry.list().find((e) => e.contribution.id === "knowledge.applyDecisionDocument")!;
    expect(apply.contribution.when?.()).toBe(true);

    // An editor built from the registered extensions alone renders decision blocks as the view.
    const doc = PMNode.fromJSON(
      editorSchema,
      createDefaultBridge().parse(
        ["```tavo-decision", "id: d1", "proposal_id: p1", "target_change_id: c1", "question: Keep?", "selection_mode: single",
          "required: true", "status: pending", "options:", "- id: yes", "  label: Yes", "```", ""].join("\n"),
      ),
    );
    const editorHostEl = document.createElement("div");
    const editor = new EditorView(editorHostEl, { state: EditorState.create({ doc, plugins: extensionParts().plugins }) });
    expect(editorHostEl.querySelector("[data-tavo-decision-node] [data-tavo-decision-option]")?.textContent, editorHostEl.innerHTML).toBe("Yes");
    editor.destroy();

    calls.length = 0;
    expect(commandRegistry.execute("knowledge.init")).toBe(true);
    await Promise.resolve();
    expect(calls).toEqual([["knowledge_init", {}]]);
  });

  test("the panel on a vault without a Knowledge folder: empty lists, no directories, no error, no context search", async () => {
    tabStore.reset(false);
    calls.length = 0;
    const host = document.createElement("div");
    document.body.appendChild(host);
    const dispose = render(() => <KnowledgePanel />, host);
    await new Promise((r) => setTimeout(r, 20));
    const text = host.textContent ?? "";
    for (const empty of ["No pending documents", "No committed memory", "No committed wiki", "No context results"]) expect(text).toContain(empty);
    expect(host.querySelector('[role="alert"]')).toBeNull();
    const rows = [...host.querySelectorAll("[data-status-key]")].map((r) => r.querySelector(".knowledge-badge")!.textContent);
    expect(rows).toEqual(["no", "no", "no", "no", "no", "no", "no"]);
    expect(calls.map(([n]) => n)).not.toContain("knowledge_context");
    expect((host.querySelector(".knowledge-query") as HTMLInputElement).placeholder).toBe("Knowledge query");
    dispose();
  });
});

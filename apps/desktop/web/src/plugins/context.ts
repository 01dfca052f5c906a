// The context each plug-in receives at activation. Loaded on first use by the plug-in host.

import { invokeForPlugin, listen } from "../platform/bridge";
import { commandRegistry } from "../commands";
import { contextKeys } from "./context-keys";
import { editorHost } from "./editor-host";
import { eventBus } from "./events";
import { setContextInvoker, type Invoker } from "./invokers";
import { serviceRegistry } from "./services";
import { shellPart } from "./shell";
import { pluginStorage } from "./storage";
import type { Disposer, PluginContext } from "./types";

export function createPluginContext(pluginId: string, track: (d: Disposer) => void): PluginContext {
  const paths = {
    appRoot: pluginStorage.appRoot(),
    pluginData: pluginStorage.pluginDataPath(pluginId),
    pluginSettings: pluginStorage.pluginSettingsPath(pluginId),
  };
  const tracked = (d: Disposer) => {
    track(d);
    return d;
  };
  const invoke: Invoker = (name, args = {}) => invokeForPlugin(pluginId, name, args);
  setContextInvoker(pluginId, invoke);
  const vault = () => shellPart("vault");
  const editor = () => shellPart("editor");
  const tabs = () => shellPart("tabs");
  const layout = () => shellPart("layout");

  return {
    pluginId,
    invoke,
    paths,
    fs: pluginStorage.fs(pluginId),
    vault: {
      get rootPath() {
        return vault().rootPath();
      },
      readFile: (path) => vault().readFile(path),
      writeFile: (path, content) => vault().writeFile(path, content),
      readFileWithChecksum: (path) => vault().readFileWithChecksum(path),
      writeFileWithChecksum: (path, content, checksum) => vault().writeFileWithChecksum(path, content, checksum),
      listFiles: (path = "") => vault().listFiles(path),
      exists: (path) => vault().exists(path),
      onFileChanged(handler) {
        let stop: (() => void) | null = null;
        let stopped = false;
        void listen("vault:file-changed", handler).then(
          (unlisten) => {
            if (stopped) unlisten();
            else stop = unlisten;
          },
          (err) => console.error("[EventBus]", err),
        );
        return tracked(() => {
          stopped = true;
          stop?.();
        });
      },
    },
    editor: {
      get instance() {
        return editor().instance();
      },
      get activeFilePath() {
        return editor().activeFilePath();
      },
      use: (extension) => tracked(editorHost.use(pluginId, extension)),
      get hasSelection() {
        return editor().hasSelection();
      },
      getTextContent: () => editor().getTextContent(),
      getSelectedText: () => editor().getSelectedText(),
    },
    tabs: {
      get activeTab() {
        return tabs().activeTab();
      },
      get allTabs() {
        return tabs().allTabs();
      },
      open: (fileName, filePath = null, type = "editor") => tabs().open(fileName, filePath, type),
      close: (tabId) => tabs().close(tabId),
    },
    layout: {
      get leftPanelOpen() {
        return layout().leftPanelOpen();
      },
      get rightPanelOpen() {
        return layout().rightPanelOpen();
      },
      get bottomPanelOpen() {
        return layout().bottomPanelOpen();
      },
      toggleLeft: () => layout().toggleLeft(),
      toggleRight: () => layout().toggleRight(),
      toggleBottom: () => layout().toggleBottom(),
    },
    commands: {
      register: (command) => tracked(commandRegistry.register(pluginId, command)),
      execute: (id) => commandRegistry.execute(id),
    },
    events: {
      emit: (name, payload) => eventBus.emit(name, payload),
      on: (name, handler) => tracked(eventBus.on(name, handler)),
    },
    services: {
      register: (name, service) => tracked(serviceRegistry.register(`${pluginId}.${name}`, service)),
      get: (key) => serviceRegistry.get(key),
    },
    context: {
      set: (key, value) => contextKeys.set(`${pluginId}.${key}`, value),
      get: (key) => contextKeys.get(key),
    },
    track,
  };
}

// The front end's picture of the open vault: root, sorted tree, expanded folders, selection, the
// inline create or rename in progress and why no vault is open; and the explorer's operations.

import { batch } from "solid-js";
import { createStore, reconcile } from "solid-js/store";
import type { FileEntry, VaultClient } from "./client";
import { createRefreshScheduler, type Timers } from "./scheduler";
import {
  baseName,
  findEntry,
  findExact,
  isInside,
  joinPath,
  movePath,
  parentOf,
  sortTree,
  splitExtension,
  untitledPath,
} from "./tree";

export type VaultStatusKind = "none" | "missing" | "unavailable";
export interface ConfiguredVaultStatus {
  kind: VaultStatusKind;
  path: string | null;
  message: string | null;
}

export interface EditState {
  kind: "create" | "rename";
  surface: "browser" | "tab";
  targetPath: string;
  parentPath: string;
  isDir: boolean;
  name: string;
  preservedExtension: string | null;
}

export interface VaultState {
  rootPath: string | null;
  rootName: string;
  files: FileEntry[];
  expandedFolders: string[];
  selectedPath: string | null;
  editState: EditState | null;
  isWatching: boolean;
  configuredVaultStatus: ConfiguredVaultStatus | null;
}

export interface FileChangeEvent {
  kind: "create" | "modify" | "delete" | "rename";
  path: string;
  is_dir: boolean;
  old_path?: string;
}

/** What the vault store needs from the tabs, settings and the rest of the page. */
export interface VaultDeps {
  client: VaultClient;
  listen(event: string, handler: (payload: FileChangeEvent) => void): Promise<() => void>;
  tabs: {
    tabs: readonly { id: string; filePath: string | null; type: string }[];
    open(fileName: string, filePath: string | null, type?: "editor"): string;
    markForFocus(id: string): void;
    activeFolder(): string;
    closeAllDocuments(): void;
    renamePaths(oldPath: string, newPath: string, isDirectory: boolean): void;
    closeForDeletedPath(path: string, isDirectory: boolean): void;
  };
  settings: {
    deletedFiles(): string;
    newFileLocation(): string;
    setLastOpenedVault(path: string | null): unknown;
  };
  /** Hands the sorted tree to the editor, which closes tabs whose file is gone. */
  setTree(tree: FileEntry[]): void;
  /** The editor's watcher rule (reload of the clean active document). */
  onFileChanged(event: FileChangeEvent): void;
  emit(name: string, payload?: unknown): void;
  reveal(absolutePath: string): Promise<void>;
  /** Resolves false when the user keeps unsaved edits that could not be written. */
  flushEdits(): Promise<boolean>;
  timers?: Timers;
}

function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? "";
}

export function statusFromError(path: string | null, err: unknown): ConfiguredVaultStatus {
  let message = "Vault is unavailable.";
  if (err instanceof Error && err.message) message = err.message;
  else if (typeof err === "string" && err) message = err;
  else if (err && typeof err === "object" && typeof (err as { message?: unknown }).message === "string") {
    const m = (err as { message: string }).message;
    if (m) message = m;
  }
  const lower = message.toLowerCase();
  const missing = ["must be an existing directory", "no such file or directory", "not found"].some((s) =>
    lower.includes(s),
  );
  return { kind: missing ? "missing" : "unavailable", path, message };
}

const empty = (): Omit<VaultState, "configuredVaultStatus"> => ({
  rootPath: null,
  rootName: "",
  files: [],
  expandedFolders: [],
  selectedPath: null,
  editState: null,
  isWatching: false,
});

/** The refusal of an open or close that would have dropped unsaved edits. */
export const EDITS_KEPT = "Unsaved edits were kept; the vault stays open";

export function createVaultStore(deps: VaultDeps) {
  const [state, setState] = createStore<VaultState>({ ...empty(), configuredVaultStatus: null });
  const { client } = deps;
  let unlisten: (() => void) | null = null;
  let watchGeneration = 0;
  const scheduler = createRefreshScheduler(() => loadTree(), deps.timers);

  const has = (path: string) => !!findEntry(state.files, path);
  const isOpen = () => state.rootPath !== null;

  async function startWatching() {
    stopWatching();
    const generation = ++watchGeneration;
    const stop = await deps.listen("vault:file-changed", (event) => {
      deps.onFileChanged(event);
      scheduler.schedule();
    });
    if (generation !== watchGeneration) return stop();
    unlisten = stop;
    setState("isWatching", true);
  }

  function stopWatching() {
    watchGeneration++;
    scheduler.cancel();
    unlisten?.();
    unlisten = null;
    setState("isWatching", false);
  }

  async function refresh(): Promise<void> {
    try {
      await loadTree();
    } catch (err) {
      console.error("[VaultBrowser] Failed to refresh the tree", err);
    }
  }

  /** Lists the whole vault and replaces the tree; throws when the listing fails. */
  async function loadTree(): Promise<void> {
    if (!isOpen()) return;
    const root = state.rootPath;
    const tree = sortTree(await client.list(""));
    if (state.rootPath !== root) return;
    const folderExists = (p: string) => !!findEntry(tree, p)?.is_directory;
    batch(() => {
      // Entries keep their identity across listings, so a row (and a name field open in it) survives a refresh.
      setState("files", reconcile(tree, { key: "path" }));
      setState("expandedFolders", (list) => list.filter(folderExists));
      if (state.selectedPath && !findEntry(tree, state.selectedPath)) setState("selectedPath", null);
      const edit = state.editState;
      if (edit) {
        const parentOk = edit.parentPath === "" || folderExists(edit.parentPath);
        const targetOk = edit.kind === "create" || !!findEntry(tree, edit.targetPath);
        if (!parentOk || !targetOk) setState("editState", null);
      }
      setState("rootName", lastSegment(root ?? ""));
    });
    deps.setTree(tree);
  }

  function resetTree(status: ConfiguredVaultStatus | null) {
    setState({ ...empty(), configuredVaultStatus: status });
  }

  function currentFolder(): string {
    const sel = state.selectedPath;
    const entry = sel ? findEntry(state.files, sel) : undefined;
    if (!entry) return "";
    return entry.is_directory ? entry.path : parentOf(entry.path);
  }

  function remapAll(from: string, to: string, isDir: boolean) {
    deps.tabs.renamePaths(from, to, isDir);
    batch(() => {
      setState("expandedFolders", (list) => list.map((p) => movePath(p, from, to)));
      if (state.selectedPath) setState("selectedPath", movePath(state.selectedPath, from, to));
      const edit = state.editState;
      if (edit)
        setState("editState", {
          ...edit,
          targetPath: movePath(edit.targetPath, from, to),
          parentPath: movePath(edit.parentPath, from, to),
        });
    });
  }

  function expand(path: string) {
    if (path && !state.expandedFolders.some((p) => p.toLowerCase() === path.toLowerCase()))
      setState("expandedFolders", (list) => [...list, path]);
  }

  /** True when a vault is open and the user chose to keep edits that could not be written. */
  const editsKept = async () => isOpen() && !(await deps.flushEdits());

  const api = {
    state,
    scheduler,
    get isOpen() {
      return isOpen();
    },

    /**
     * Opens `path`. While a vault is open its unsaved edits are written first, or the user is
     * asked; keeping them refuses the switch. `checked`: the caller has already done so.
     */
    async open(path: string, checked = false): Promise<void> {
      if (!checked && (await editsKept())) throw new Error(EDITS_KEPT);
      stopWatching();
      setState("configuredVaultStatus", null);
      try {
        await client.open(path);
        setState({ ...empty(), rootPath: path, rootName: lastSegment(path), configuredVaultStatus: null });
        await startWatching();
        // A first listing that fails fails the open.
        await loadTree();
        void deps.settings.setLastOpenedVault(path);
        deps.emit("vault:opened", { rootPath: path });
      } catch (err) {
        stopWatching();
        await client.close().catch(() => undefined);
        deps.tabs.closeAllDocuments();
        resetTree(statusFromError(path, err));
        deps.emit("vault:closed");
        throw err;
      }
    },

    /** Answers whether a folder was chosen; unsaved edits are written or kept first. */
    async chooseAndOpen(): Promise<boolean> {
      const path = await client.chooseDirectory();
      if (!path) return false;
      if (await editsKept()) return false;
      await api.open(path, true);
      return true;
    },

    /** Closes the vault; unsaved edits are written or asked about first, as for open. */
    async close(checked = false): Promise<void> {
      if (!checked && (await editsKept())) throw new Error(EDITS_KEPT);
      stopWatching();
      await client.close();
      deps.tabs.closeAllDocuments();
      resetTree(state.configuredVaultStatus);
      deps.emit("vault:closed");
    },

    async forget(): Promise<void> {
      if (await editsKept()) return;
      void deps.settings.setLastOpenedVault(null);
      await api.close(true);
      setState("configuredVaultStatus", { kind: "none", path: null, message: null });
    },

    setStatusFromConfigured(path: string | null) {
      setState("configuredVaultStatus", path ? null : { kind: "none", path: null, message: null });
    },

    refresh,

    toggleFolder(path: string) {
      const lower = path.toLowerCase();
      if (state.expandedFolders.some((p) => p.toLowerCase() === lower))
        setState("expandedFolders", (list) => list.filter((p) => p.toLowerCase() !== lower));
      else expand(path);
    },
    expandFolder: expand,
    isExpanded: (path: string) => state.expandedFolders.some((p) => p.toLowerCase() === path.toLowerCase()),
    revealPath(path: string) {
      let folder = parentOf(path);
      while (folder) {
        expand(folder);
        folder = parentOf(folder);
      }
    },
    select(path: string | null) {
      setState("selectedPath", path);
    },

    beginCreate(isDir: boolean) {
      if (!isOpen()) return;
      const folder = currentFolder();
      expand(folder);
      setState("editState", {
        kind: "create",
        surface: "browser",
        targetPath: folder,
        parentPath: folder,
        isDir,
        name: "",
        preservedExtension: null,
      });
    },

    beginRename(path: string, surface: "browser" | "tab" = "browser") {
      if (!isOpen()) return;
      const entry = findEntry(state.files, path);
      if (!entry) return;
      const { stem, ext } = splitExtension(entry.name, entry.is_directory);
      batch(() => {
        setState("selectedPath", entry.path);
        setState("editState", {
          kind: "rename",
          surface,
          targetPath: entry.path,
          parentPath: parentOf(entry.path),
          isDir: entry.is_directory,
          name: stem,
          preservedExtension: ext,
        });
      });
    },

    setEditName(name: string) {
      if (state.editState) setState("editState", "name", name);
    },

    cancelEdit() {
      setState("editState", null);
    },

    async commitEdit(): Promise<void> {
      const edit = state.editState;
      if (!edit) return;
      const name = edit.name.trim();
      if (!name || (edit.kind === "rename" && /[/\\]/.test(name))) return api.cancelEdit();
      // The extension set apart comes back once: a name typed with it keeps it as typed.
      const ext = edit.kind === "rename" ? (edit.preservedExtension ?? "") : "";
      const typedExt = !!ext && name.toLowerCase().endsWith(ext.toLowerCase()) && name.length > ext.length;
      const newPath = joinPath(edit.parentPath, typedExt ? name : name + ext);
      if (edit.kind === "rename") {
        if (newPath === edit.targetPath) return api.cancelEdit();
        const caseOnly = newPath.toLowerCase() === edit.targetPath.toLowerCase();
        // A case-only rename still must not land on a different entry spelled exactly that way.
        if (caseOnly ? !!findExact(state.files, newPath) : has(newPath)) return api.cancelEdit();
        setState("editState", null);
        try {
          await client.rename(edit.targetPath, newPath);
          remapAll(edit.targetPath, newPath, edit.isDir);
        } catch {
          /* the refresh shows the true state */
        }
        return refresh();
      }
      const filePath = edit.isDir || newPath.toLowerCase().endsWith(".md") ? newPath : `${newPath}.md`;
      if (has(filePath)) return api.cancelEdit();
      setState("editState", null);
      try {
        if (edit.isDir) await client.mkdir(filePath);
        else await client.writeText(filePath, "");
      } catch {
        return refresh(); // the refresh shows the true state
      }
      await refresh();
      if (!has(filePath)) return;
      // The new entry is selected where it shows; a new note opens with the caret in it.
      api.revealPath(filePath);
      setState("selectedPath", filePath);
      if (!edit.isDir) deps.tabs.markForFocus(deps.tabs.open(baseName(filePath), filePath, "editor"));
    },

    async delete(path: string): Promise<void> {
      if (!isOpen()) return;
      const entry = findEntry(state.files, path);
      if (!entry) return;
      try {
        await client.delete(entry.path, deps.settings.deletedFiles());
        deps.tabs.closeForDeletedPath(entry.path, entry.is_directory);
        const edit = state.editState;
        if (edit && isInside(edit.targetPath, entry.path)) setState("editState", null);
      } catch {
        /* the refresh shows the true state */
      }
      await refresh();
    },

    canMove(path: string, destination: string): boolean {
      const entry = findEntry(state.files, path);
      if (!entry) return false;
      const dest = destination.trim();
      if (entry.is_directory && isInside(dest, entry.path)) return false;
      const target = joinPath(dest, entry.name);
      return target !== entry.path && !has(target);
    },

    async move(path: string, destination: string): Promise<boolean> {
      if (!api.canMove(path, destination)) return false;
      const entry = findEntry(state.files, path)!;
      const dest = destination.trim();
      const target = joinPath(dest, entry.name);
      try {
        await client.rename(entry.path, target);
      } catch {
        return false;
      }
      remapAll(entry.path, target, entry.is_directory);
      setState("selectedPath", target);
      expand(dest);
      await refresh();
      return true;
    },

    async revealTrash(): Promise<void> {
      if (!isOpen()) return;
      try {
        await client.mkdir(".trash");
        await deps.reveal(await client.trashPath(true));
      } catch {
        /* silent */
      }
    },

    async emptyTrash(): Promise<void> {
      if (!isOpen()) return;
      await client.emptyTrash().catch(() => undefined);
    },

    async newNote(): Promise<void> {
      const { tabs } = deps;
      if (!isOpen()) {
        tabs.markForFocus(tabs.open("Untitled", null, "editor"));
        return;
      }
      const folder = deps.settings.newFileLocation() === "current" ? tabs.activeFolder() : "";
      const openPaths = new Set(tabs.tabs.map((t) => t.filePath?.toLowerCase()).filter(Boolean));
      const path = untitledPath(folder, (p) => has(p) || openPaths.has(p.toLowerCase()));
      await client.writeText(path, "");
      await refresh();
      api.revealPath(path);
      setState("selectedPath", path);
      tabs.markForFocus(tabs.open(baseName(path), path, "editor"));
    },
  };
  return api;
}

export type VaultStore = ReturnType<typeof createVaultStore>;

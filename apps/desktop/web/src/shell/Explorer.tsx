// The left panel's file explorer: header actions, the indented tree with guide lines, inline
// name fields, a context menu, drag and drop (also onto the AI chat) and the no-vault screen.

import { For, Show, createSignal, onCleanup, onMount, type JSX } from "solid-js";
import { keepPlaced } from "../editor/view/menus";
import { t } from "../i18n";
import { tabStore } from "../editor/state";
import { contextKeys } from "../plugins/context-keys";
import { serviceRegistry } from "../plugins/services";
import { commandRegistry } from "../commands";
import { Icon, Logo } from "./icons";
import { vaultStore } from "./state";
import { TypingIndicator } from "./TypingIndicator";
import { VaultPathField } from "./VaultPathField";
import { inDesktopWindow } from "../platform/bridge";
import type { FileEntry } from "./vault/client";
import { parentOf } from "./vault/tree";

const CLICK_DELAY_MS = 200;
const DRAG_THRESHOLD = 4;
const CLICK_GUARD_MS = 250;
/** Set while the AI chat is answering. */
const AI_RESPONDING = "aiResponding";
/** The AI chat's service that takes file attachments. */
const AI_CHAT_SERVICE = "ai-chat.chat";

interface DragPayload {
  path: string;
  name: string;
  isDirectory: boolean;
}

const [drag, setDrag] = createSignal<{
  payload: DragPayload;
  x: number;
  y: number;
  target: string | null;
  chatDropActive: boolean;
} | null>(null);
const [menu, setMenu] = createSignal<{ path: string; x: number; y: number } | null>(null);

/** Whether a file dragged from the explorer hovers the chat panel. */
export const chatDropActive = () => drag()?.chatDropActive ?? false;
let ignoreClicksUntil = 0;
const clicksIgnored = () => performance.now() < ignoreClicksUntil;

function NameField(props: { isDir: boolean }) {
  let input!: HTMLInputElement;
  let done = false;
  onMount(() => {
    input.focus();
    input.select();
  });
  const commit = () => {
    if (done) return;
    done = true;
    void vaultStore.commitEdit();
  };
  return (
    <input
      ref={input}
      class="explorer-input"
      data-testid="explorer-name-input"
      placeholder={t(props.isDir ? "vault.input.folder_name" : "vault.input.file_name")}
      value={vaultStore.state.editState?.name ?? ""}
      onInput={(e) => vaultStore.setEditName(e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          commit();
        } else if (e.key === "Escape") {
          e.preventDefault();
          done = true;
          vaultStore.cancelEdit();
        }
      }}
      onBlur={commit}
      onClick={(e) => e.stopPropagation()}
      onMouseDown={(e) => e.stopPropagation()}
    />
  );
}

function Guides(props: { lines: boolean[]; last: boolean }) {
  return (
    <span class="explorer-guides" aria-hidden="true">
      <For each={props.lines}>{(line) => <span class="explorer-guide" classList={{ line }} />}</For>
      <span class="explorer-guide" classList={{ branch: !props.last, corner: props.last }} />
    </span>
  );
}

/** The create field, drawn as the first child of its folder, at the children's indentation. */
function CreateRow(props: { depth: number; lines: boolean[]; last: boolean }) {
  const edit = () => vaultStore.state.editState;
  return (
    <div class="explorer-row editing" data-testid="explorer-create-row" style={{ "padding-left": `${4 + props.depth * 14}px` }}>
      <Guides lines={props.lines} last={props.last} />
      <span class="explorer-chevron-space" />
      <Icon name={edit()?.isDir ? "folder" : "file"} size={14} />
      <NameField isDir={!!edit()?.isDir} />
    </div>
  );
}

function Row(props: { entry: FileEntry; depth: number; lines: boolean[]; last: boolean; focused: () => boolean }) {
  const e = () => props.entry;
  const expanded = () => e().is_directory && vaultStore.isExpanded(e().path);
  const renaming = () => {
    const edit = vaultStore.state.editState;
    return edit?.kind === "rename" && edit.surface === "browser" && edit.targetPath === e().path;
  };
  const creatingHere = () => {
    const edit = vaultStore.state.editState;
    return edit?.kind === "create" && edit.parentPath !== "" && edit.parentPath === e().path && expanded();
  };
  const activeFile = () => {
    const tab = tabStore.activeTab;
    return tab?.type === "editor" && tab.filePath === e().path;
  };
  let nameTimer: ReturnType<typeof setTimeout> | null = null;
  const activate = () => {
    vaultStore.select(e().path);
    if (e().is_directory) vaultStore.toggleFolder(e().path);
    else {
      vaultStore.revealPath(e().path);
      tabStore.open(e().name, e().path, "editor");
    }
  };
  onCleanup(() => nameTimer && clearTimeout(nameTimer));

  return (
    <>
      <div
        class="explorer-row"
        classList={{
          selected: vaultStore.state.selectedPath === e().path && (props.focused() || menu()?.path === e().path),
          active: activeFile() && !(vaultStore.state.selectedPath === e().path && props.focused()),
          "drop-folder": e().is_directory && drag()?.target === e().path,
          "drop-file": !e().is_directory && !!drag() && drag()?.target === parentOf(e().path) && hovered() === e().path,
          dragging: drag()?.payload.path === e().path,
        }}
        style={{ "padding-left": `${4 + props.depth * 14}px` }}
        data-path={e().path}
        data-kind={e().is_directory ? "directory" : "file"}
        data-testid="explorer-row"
        onMouseDown={(ev) => startPendingDrag(ev, e())}
        onClick={(ev) => {
          ev.stopPropagation();
          if (clicksIgnored() || renaming()) return;
          activate();
        }}
        onContextMenu={(ev) => {
          ev.preventDefault();
          ev.stopPropagation();
          vaultStore.select(e().path);
          setMenu({ path: e().path, x: ev.clientX, y: ev.clientY });
        }}
      >
        <Guides lines={props.lines} last={props.last} />
        <Show when={e().is_directory} fallback={<span class="explorer-chevron-space" />}>
          <Icon name="chevron" size={12} class={`explorer-chevron${expanded() ? " open" : ""}`} />
        </Show>
        <Icon name={e().is_directory ? "folder" : "file"} size={14} />
        <Show
          when={renaming()}
          fallback={
            <span
              class="explorer-name"
              onClick={(ev) => {
                ev.stopPropagation();
                if (clicksIgnored()) return;
                if (nameTimer) {
                  clearTimeout(nameTimer);
                  nameTimer = null;
                  vaultStore.beginRename(e().path, "browser");
                  return;
                }
                nameTimer = setTimeout(() => {
                  nameTimer = null;
                  activate();
                }, CLICK_DELAY_MS);
              }}
            >
              {e().name}
            </span>
          }
        >
          <NameField isDir={e().is_directory} />
        </Show>
      </div>
      <Show when={expanded()}>
        <Show when={creatingHere()}>
          <CreateRow depth={props.depth + 1} lines={[...props.lines, !props.last]} last={!(e().children ?? []).length} />
        </Show>
        <Level entries={e().children ?? []} depth={props.depth + 1} lines={[...props.lines, !props.last]} focused={props.focused} />
      </Show>
    </>
  );
}

function Level(props: { entries: FileEntry[]; depth: number; lines: boolean[]; focused: () => boolean }) {
  return (
    <For each={props.entries}>
      {(entry, i) => (
        <Row entry={entry} depth={props.depth} lines={props.lines} last={i() === props.entries.length - 1} focused={props.focused} />
      )}
    </For>
  );
}

const [hovered, setHovered] = createSignal<string | null>(null);
let pending: { entry: FileEntry; x: number; y: number } | null = null;

function startPendingDrag(ev: MouseEvent, entry: FileEntry) {
  if (ev.button !== 0 || vaultStore.state.editState) return;
  pending = { entry, x: ev.clientX, y: ev.clientY };
}

function dropTargetAt(x: number, y: number, payload: DragPayload): { target: string | null; chat: boolean; row: string | null } {
  const el = document.elementFromPoint(x, y);
  if (!payload.isDirectory && el?.closest('[data-ai-chat-dropzone="true"]')) return { target: null, chat: true, row: null };
  const tree = el?.closest(".explorer-tree");
  if (!tree) return { target: null, chat: false, row: null };
  const row = el?.closest<HTMLElement>("[data-path]");
  if (row) {
    const path = row.dataset.path ?? "";
    const folder = row.dataset.kind === "directory" ? path : parentOf(path);
    return { target: vaultStore.canMove(payload.path, folder) ? folder : null, chat: false, row: path };
  }
  return { target: vaultStore.canMove(payload.path, "") ? "" : null, chat: false, row: null };
}

function installDragListeners() {
  const move = (ev: MouseEvent) => {
    const d = drag();
    if (!d && pending) {
      if (Math.hypot(ev.clientX - pending.x, ev.clientY - pending.y) < DRAG_THRESHOLD) return;
      const { entry } = pending;
      pending = null;
      ignoreClicksUntil = performance.now() + CLICK_GUARD_MS;
      setDrag({
        payload: { path: entry.path, name: entry.name, isDirectory: entry.is_directory },
        x: ev.clientX,
        y: ev.clientY,
        target: null,
        chatDropActive: false,
      });
    }
    const cur = drag();
    if (!cur) return;
    const hit = dropTargetAt(ev.clientX, ev.clientY, cur.payload);
    setHovered(hit.row);
    setDrag({ ...cur, x: ev.clientX, y: ev.clientY, target: hit.target, chatDropActive: hit.chat });
  };
  const up = () => {
    pending = null;
    const d = drag();
    if (!d) return;
    setDrag(null);
    setHovered(null);
    ignoreClicksUntil = performance.now() + CLICK_GUARD_MS;
    if (d.chatDropActive) {
      const chat = serviceRegistry.get<{ attachFile?(file: { path: string; name: string; folder: string }): unknown }>(
        AI_CHAT_SERVICE,
      );
      void chat?.attachFile?.({ path: d.payload.path, name: d.payload.name, folder: parentOf(d.payload.path) });
    } else if (d.target !== null) {
      void vaultStore.move(d.payload.path, d.target);
    }
  };
  const cancel = () => {
    pending = null;
    setDrag(null);
    setHovered(null);
  };
  window.addEventListener("mousemove", move);
  window.addEventListener("mouseup", up);
  window.addEventListener("blur", cancel);
  onCleanup(() => {
    window.removeEventListener("mousemove", move);
    window.removeEventListener("mouseup", up);
    window.removeEventListener("blur", cancel);
  });
}

function NoVault() {
  const [working, setWorking] = createSignal(false);
  // Without a folder picker the button shows a path field instead.
  const [typing, setTyping] = createSignal(false);
  const status = () => vaultStore.state.configuredVaultStatus ?? { kind: "none" as const, path: null, message: null };
  return (
    <div class="explorer-novault" data-testid="explorer-novault" data-kind={status().kind}>
      <div class="explorer-novault-title">{t(`vault.empty.title.${status().kind}`)}</div>
      <div class="explorer-novault-description">{t(`vault.empty.description.${status().kind}`)}</div>
      <Show when={status().path}>
        <code class="explorer-novault-path">{status().path}</code>
      </Show>
      <Show when={status().kind === "unavailable" && status().message}>
        <div class="explorer-novault-error">{status().message}</div>
      </Show>
      <Show when={typing()} fallback={
        <button
          type="button"
          class="tavo-button"
          disabled={working()}
          data-testid="select-vault"
          onClick={async () => {
            if (!inDesktopWindow()) return setTyping(true);
            setWorking(true);
            try {
              await vaultStore.chooseAndOpen();
            } catch (err) {
              console.error("[VaultBrowser] Failed to select vault", err);
            } finally {
              setWorking(false);
            }
          }}
        >
          {t(working() ? "vault.empty.action.working" : "vault.empty.action.select_vault")}
        </button>
      }>
        <VaultPathField initial={status().path} />
      </Show>
    </div>
  );
}

function ContextMenu() {
  let el!: HTMLDivElement;
  const close = () => setMenu(null);
  const outside = (ev: MouseEvent) => {
    if (!el?.contains(ev.target as Node)) close();
  };
  onMount(() => window.addEventListener("mousedown", outside, true));
  onCleanup(() => window.removeEventListener("mousedown", outside, true));
  const path = menu()?.path ?? "";
  const item = (label: string, run: () => void, danger = false): JSX.Element => (
    <button
      type="button"
      class="shell-menu-item"
      classList={{ danger }}
      onClick={() => {
        close();
        run();
      }}
    >
      {label}
    </button>
  );
  return (
    <div
      ref={(e) => {
        el = e;
        keepPlaced(e, () => ({ left: menu()?.x ?? 0, top: menu()?.y ?? 0, bottom: menu()?.y ?? 0 }), { maxHeight: Infinity, margin: 0, whole: true });
      }}
      class="shell-menu"
      role="menu"
    >
      {item(t("vault.context.rename"), () => vaultStore.beginRename(path, "browser"))}
      {item(t("vault.context.delete"), () => void vaultStore.delete(path), true)}
    </div>
  );
}

export function Explorer(props: { focused: () => boolean }) {
  installDragListeners();
  const s = vaultStore.state;
  const rootCreate = () => s.editState?.kind === "create" && s.editState.parentPath === "";
  return (
    <div class="explorer" data-testid="explorer">
      <div class="explorer-header">
        <Show when={s.rootPath} fallback={<span class="explorer-label">{t("vault.explorer").toUpperCase()}</span>}>
          <Logo width={64} class="explorer-logo" lively={() => contextKeys.get(AI_RESPONDING) === true} />
          <div class="explorer-actions">
            <button type="button" class="titlebar-button" title={t("vault.action.quick_search")} onClick={() => void commandRegistry.execute("search.openOmnibar")}>
              <Icon name="search" size={14} />
            </button>
            <button type="button" class="titlebar-button" title={t("vault.action.new_folder")} data-testid="new-folder" onClick={() => vaultStore.beginCreate(true)}>
              <Icon name="folder-plus" size={14} />
            </button>
            <button type="button" class="titlebar-button" title={t("vault.action.new_file")} data-testid="new-file" onClick={() => vaultStore.beginCreate(false)}>
              <Icon name="file-plus" size={14} />
            </button>
          </div>
        </Show>
      </div>
      <Show when={s.rootPath} fallback={<NoVault />}>
        <div class="explorer-tree" data-testid="explorer-tree" onClick={() => vaultStore.select(null)}>
          <Show when={rootCreate()}>
            <CreateRow depth={0} lines={[]} last={!s.files.length} />
          </Show>
          <Show when={s.files.length || rootCreate()} fallback={<div class="explorer-empty">{t("vault.empty.tree")}</div>}>
            <Level entries={s.files} depth={0} lines={[]} focused={props.focused} />
          </Show>
        </div>
      </Show>
      <TypingIndicator />
      <Show when={menu()}>
        <ContextMenu />
      </Show>
      <Show when={drag()}>
        {(d) => (
          <div class="explorer-ghost" style={{ left: `${d().x + 14}px`, top: `${d().y + 14}px` }}>
            <Icon name={d().payload.isDirectory ? "folder" : "file"} size={14} />
            {d().payload.name}
          </div>
        )}
      </Show>
    </div>
  );
}

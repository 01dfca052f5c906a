// The editor pane of the active tab: one editor, its document session, the conflict banner,
// and in diff mode a read-only view of the diff document.

import { createEffect, createSignal, on, onCleanup, onMount, Show } from "solid-js";
import { history } from "prosemirror-history";
import { Node as PMNode } from "prosemirror-model";
import { EditorState, TextSelection, type Plugin, type Transaction } from "prosemirror-state";
import { tableEditing } from "prosemirror-tables";
import { EditorView, type NodeViewConstructor } from "prosemirror-view";
import "prosemirror-view/style/prosemirror.css";
import "prosemirror-flat-list/style.css";
import "./editor.css";
import "./document.css";
import { t } from "../../i18n";
import { contextKeys, EDITOR_TEXT_FOCUS } from "../../plugins/context-keys";
import { settings } from "../../settings/store";
import { baseInputRules } from "../core/input-rules";
import { listPlugins } from "../core/lists";
import { autolinkPlugin } from "../core/autolink";
import { compositionPlugin } from "../core/composition";
import { baseKeymaps, paneKeymap } from "../core/keymap";
import { handleLinkClick } from "../core/links";
import { registerActiveDocument } from "../document/handle";
import { createDocumentSession, type DocumentSurface } from "../document/session";
import { typingIndicator } from "../document/typing";
import { createDocumentVault } from "../document/vault";
import type { DocNode } from "../markdown/types";
import { diffSchema, editorSchema } from "../model/schema";
import { diffStore, tabStore, takeNavigationTarget, type NavigationTarget } from "../state";
import { extensionParts, markdownBridge, setCurrentView } from "./runtime";
import { selectionHighlight } from "./selection";
import { chunkedBlocks, isLongDocument } from "./lazy-blocks";
import { appendBlocks, chunkedPos, chunkJSON, flatPos, forEachBlock, unchunkJSON } from "../model/chunks";
import { imageNodeView } from "./image-view";
import { EditorMenusView } from "./EditorMenus";
import { createEditorMenus } from "./menus";
import { createEditorPopover, EditorPopoverView } from "./EditorPopover";
import { createContextMenu, EditorContextMenuView } from "./EditorContextMenu";
import { slashItems } from "../core/slash";
import { noteList } from "../wikilink/notes";
import { currentFileTree } from "../state";
import { DIFF_PREFIX } from "../tabs/paths";
import { vaultStore } from "../../shell/state";
import { BacklinksStrip } from "../../graph/Backlinks";
import { SyncConflictNotice } from "../../sync/ConflictNotice";

const SHOW = "tavo-show-document";
// Blocks of a long note appended as its rest is read.
const APPEND = "tavo-append-read";

const VIEWPORT_SAVE_DELAY_MS = 120;
const CARET_MARGIN = 80;

const [inlinePromptOpener, setOpener] = createSignal<((view: EditorView) => void) | null>(null);

/** Set by the inline AI editing: opens its prompt box at the caret. */
export function setInlinePromptOpener(open: ((view: EditorView) => void) | null): void {
  setOpener(() => open);
}

/** The caret just inside the heading the target names, or null when none matches. */
export function headingPosition(doc: PMNode, target: NavigationTarget): number | null {
  if (!target.sectionPath.length) return 0;
  const stack: { level: number; text: string }[] = [];
  let seen = 0;
  let found: number | null = null;
  forEachBlock(doc, (node, offset) => {
    if (found !== null) return false;
    if (node.type.name !== "heading") return;
    const level = Number(node.attrs.level) || 1;
    while (stack.length && stack[stack.length - 1].level >= level) stack.pop();
    stack.push({ level, text: node.textContent.trim() });
    const path = stack.map((s) => s.text);
    if (path.length === target.sectionPath.length && path.every((p, i) => p === target.sectionPath[i])) {
      if (seen === target.sectionOrdinal) found = offset + 1;
      seen += 1;
    }
  });
  return found;
}

/** A right press outside the selection first puts the caret where it landed, so the menu acts there. */
function caretAtPointer(view: EditorView, event: MouseEvent): void {
  const hit = view.posAtCoords({ left: event.clientX, top: event.clientY });
  if (!hit) return;
  const { selection, doc } = view.state;
  if (!selection.empty && hit.pos >= selection.from && hit.pos <= selection.to) return;
  if (selection.empty && hit.pos === selection.from) return;
  view.dispatch(view.state.tr.setSelection(TextSelection.near(doc.resolve(hit.pos))));
  view.focus();
}

export function EditorPane(props: { tabId: string; filePath: string; mode: "editable" | "diff" }) {
  let host!: HTMLDivElement;
  let scroller!: HTMLDivElement;
  let view: EditorView | null = null;
  let lastScroll = 0;
  let scrollTimer: ReturnType<typeof setTimeout> | null = null;
  const editable = props.mode === "editable";
  // The first blocks of a long note, shown while the rest is read: not editable.
  let previewing = false;
  const schema = editable ? editorSchema : diffSchema;
  const [mounted, setMounted] = createSignal<EditorView | null>(null);
  const menus = createEditorMenus({
    slashItems,
    notes: () => noteList(currentFileTree()),
    currentPath: () => props.filePath,
    nextFrame: (run) => requestAnimationFrame(run),
  });
  const popover = createEditorPopover();
  const contextMenu = createContextMenu();
  const openInlinePrompt = (v: EditorView) => {
    const open = inlinePromptOpener();
    if (!open) return false;
    open(v);
    return true;
  };
  const updateMenus = () => {
    if (view && editable) menus.update(view);
  };

  const session = createDocumentSession({
    tabId: props.tabId,
    filePath: props.filePath,
    mode: props.mode,
    tabs: tabStore,
    vault: createDocumentVault(),
    bridge: markdownBridge,
    autoSave: () => settings.state.general.autoSave,
  });

  // Images load relative to the note's folder (a diff's source note).
  const notePath = () => (props.filePath.startsWith(DIFF_PREFIX) ? props.filePath.slice(DIFF_PREFIX.length) : props.filePath);
  function nodeViews(fromPlugins: Record<string, NodeViewConstructor>): Record<string, NodeViewConstructor> {
    return schema.nodes.image ? { image: imageNodeView(notePath), ...fromPlugins } : fromPlugins;
  }

  function plugins(): Plugin[] {
    if (!editable) return [];
    const ext = extensionParts();
    return [
      ...ext.plugins,
      paneKeymap({
        save: () => void session.save(),
        tabSize: () => settings.state.editor.tabSize,
        menuTakesTab: () => menus.takesTab(),
        openInlinePrompt: () => !!view && openInlinePrompt(view),
      }),
      compositionPlugin(),
      autolinkPlugin(),
      baseInputRules(),
      ...baseKeymaps(),
      chunkedBlocks(),
      ...listPlugins(schema),
      tableEditing(),
      history(),
      selectionHighlight(),
    ];
  }

  const saveViewport = () => {
    if (!view) return;
    const sel = view.state.selection;
    // Positions as in the note without chunks, which a new pane may cut elsewhere.
    tabStore.setViewportState(props.tabId, {
      scrollTop: lastScroll,
      selectionAnchor: flatPos(view.state.doc, sel.anchor),
      selectionHead: flatPos(view.state.doc, sel.head),
      wasFocused: view.hasFocus(),
    });
  };

  const restoreViewport = () => {
    const v = tabStore.getViewportState(props.tabId);
    if (!view || (!v.scrollTop && !v.selectionAnchor && !v.selectionHead && !v.wasFocused)) return;
    const size = view.state.doc.content.size;
    const clamp = (n: number) => Math.min(Math.max(chunkedPos(view!.state.doc, n), 1), size);
    try {
      view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, clamp(v.selectionAnchor), clamp(v.selectionHead))));
    } catch {
      /* positions outside text: keep the caret at the start */
    }
    if (v.wasFocused) view.focus();
    scroller.scrollTop = v.scrollTop;
    lastScroll = scroller.scrollTop;
  };

  // Puts a document position near the top of the pane's scroll area.
  const scrollToPosition = (pos: number) => {
    if (!view) return;
    const top = view.coordsAtPos(pos).top - scroller.getBoundingClientRect().top;
    scroller.scrollTop = Math.max(0, scroller.scrollTop + top - CARET_MARGIN);
    lastScroll = scroller.scrollTop;
  };

  // Waits two animation frames after the scroll area is laid out.
  const afterLayout = (run: () => void) => requestAnimationFrame(() => requestAnimationFrame(run));

  const restorePosition = () =>
    afterLayout(() => {
      if (!view) return;
      const target = takeNavigationTarget(props.filePath);
      if (target) {
        const pos = headingPosition(view.state.doc, target);
        if (pos !== null) {
          view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, pos)));
          view.focus();
          scrollToPosition(pos);
          return;
        }
        view.dispatch(view.state.tr.setSelection(TextSelection.atStart(view.state.doc)));
      }
      restoreViewport();
    });

  const surface: DocumentSurface = {
    show(doc: DocNode, preview = false) {
      if (!view) return;
      previewing = preview;
      const state = EditorState.create({ schema, doc: PMNode.fromJSON(schema, editable ? chunkJSON(doc) : doc), plugins: plugins() });
      view.updateState(state);
      view.dispatch(view.state.tr.setMeta(SHOW, true).setMeta("addToHistory", false));
    },
    append(blocks: DocNode[]) {
      if (!view) return;
      const tr = appendBlocks(
        view.state.tr,
        schema,
        blocks.map((b) => schema.nodeFromJSON(b)),
      )
        .setMeta(APPEND, true)
        .setMeta("addToHistory", false);
      // Plug-ins see the change, but what they would append in answer (a table's short rows
      // filled in, …) is left out: the blocks stay as read, as in a document shown whole.
      const state = view.state as EditorState & { applyInner?: (tr: Transaction) => EditorState };
      if (typeof state.applyInner === "function") view.updateState(state.applyInner(tr));
      else view.dispatch(tr);
    },
    toJSON: () => unchunkJSON(view!.state.doc.toJSON() as DocNode),
    version: () => view?.state.doc,
    saveViewport,
    restorePosition,
    focusIfActive() {
      if (tabStore.activeTabId === props.tabId) view?.focus();
    },
  };

  function dispatch(this: EditorView, tr: Transaction) {
    const v = this;
    v.updateState(v.state.apply(tr));
    if (editable && (tr.docChanged || tr.selectionSet)) menus.update(v);
    if (!tr.docChanged || tr.getMeta(SHOW) || tr.getMeta(APPEND) || !editable) return;
    session.edited();
    typingIndicator.edit(props.tabId);
    scheduleViewportSave();
  }

  function scheduleViewportSave() {
    if (scrollTimer) clearTimeout(scrollTimer);
    scrollTimer = setTimeout(saveViewport, VIEWPORT_SAVE_DELAY_MS);
  }

  onMount(() => {
    const cached = tabStore.getCachedContent(props.tabId);
    const start = !editable ? (cached ?? diffStore.get(props.filePath)?.diffDoc) : undefined;
    view = new EditorView(host, {
      state: EditorState.create({
        schema,
        doc: start ? PMNode.fromJSON(schema, start) : undefined,
        plugins: plugins(),
      }),
      editable: () => editable && !previewing,
      nodeViews: nodeViews(editable ? extensionParts().nodeViews : {}),
      dispatchTransaction: dispatch,
      handleKeyDown: (v, event) => {
        if (!editable) return false;
        // Select all takes the whole of a long note, also while its rest is being read.
        if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "a") session.whole();
        if (contextMenu.state()) {
          if (event.key === "Escape") contextMenu.close();
          return event.key === "Escape";
        }
        if (menus.handleKey(v, event)) return true;
        if (event.key === "Escape" && popover.open()) {
          popover.close(true);
          return true;
        }
        return false;
      },
      scrollThreshold: CARET_MARGIN,
      scrollMargin: CARET_MARGIN,
      attributes: (state) => {
        const first = state.doc.firstChild;
        const empty = editable && state.doc.childCount === 1 && !!first?.isTextblock && first.content.size === 0;
        return {
          class: `tavo-editor${editable ? "" : " tavo-editor--diff"}${empty ? " is-empty" : ""}${editable && isLongDocument(state) ? " tavo-editor--long" : ""}`,
          spellcheck: editable && settings.state.general.spellCheck ? "true" : "false",
          "data-placeholder": t("editor.placeholder"),
        };
      },
      handleDOMEvents: {
        focus: (v) => {
          if (editable) {
            contextKeys.set(EDITOR_TEXT_FOCUS, true);
            menus.update(v);
          }
          return false;
        },
        blur: () => {
          contextKeys.set(EDITOR_TEXT_FOCUS, false);
          menus.close();
          return false;
        },
        contextmenu: (v, event) => {
          if (!editable) return false;
          event.preventDefault();
          menus.close();
          popover.close();
          caretAtPointer(v, event);
          contextMenu.openAt(v, event.clientX, event.clientY);
          return true;
        },
        click: (v, event) => {
          const anchor = (event.target as Element | null)?.closest?.("a");
          if (!anchor || !v.dom.contains(anchor)) return false;
          if (handleLinkClick(anchor as HTMLElement)) event.preventDefault();
          return true;
        },
      },
    });
    setMounted(view);
    if (editable) {
      onCleanup(popover.attach(view));
      window.addEventListener("resize", updateMenus);
      onCleanup(() => window.removeEventListener("resize", updateMenus));
      setCurrentView(view);
      session.attach(surface);
      const unregister = registerActiveDocument({
        tabId: props.tabId,
        filePath: props.filePath,
        save: () => {
          session.whole();
          return session.save();
        },
        reloadFromDisk: () => session.reloadFromDisk(),
        getChecksum: () => session.getChecksum(),
      });
      onCleanup(unregister);
      void session.load();
    } else if (start) {
      tabStore.setCachedContent(props.tabId, start);
    }
  });

  // The explorer follows the open file (the source file of a diff).
  createEffect(
    on(
      () => props.filePath,
      (path) => {
        const file = path.startsWith(DIFF_PREFIX) ? path.slice(DIFF_PREFIX.length) : path;
        vaultStore.revealPath(file);
        vaultStore.select(file);
      },
    ),
  );

  // Plug-in extensions added or removed while the pane is open.
  createEffect(
    on(
      () => (editable ? extensionParts() : null),
      (parts) => {
        if (!view || !parts) return;
        view.setProps({ nodeViews: nodeViews(parts.nodeViews) });
        view.updateState(view.state.reconfigure({ plugins: plugins() }));
      },
      { defer: true },
    ),
  );

  onCleanup(() => {
    if (scrollTimer) clearTimeout(scrollTimer);
    if (editable) {
      session.dispose();
      contextKeys.set(EDITOR_TEXT_FOCUS, false);
      typingIndicator.reset();
      setCurrentView(null);
    }
    menus.close();
    setMounted(null);
    view?.destroy();
    view = null;
  });

  const onScroll = () => {
    lastScroll = scroller.scrollTop;
    if (view && editable) scheduleViewportSave();
    updateMenus();
  };

  return (
    <div class="tavo-editor-pane" data-mode={props.mode}>
      <Show when={session.conflict()}>
        {(c) => (
          <div class="tavo-conflict-banner" role="alert" data-editor-conflict>
            <strong>{t("editor.save_conflict.title")}</strong>
            <span>{c().message ?? t("editor.save_conflict.description")}</span>
            <button type="button" disabled={c().resolving !== null} onClick={() => void session.useDisk()}>
              {c().resolving === "disk" ? t("editor.save_conflict.loading_disk") : t("editor.save_conflict.use_disk")}
            </button>
            <button type="button" disabled={c().resolving !== null} onClick={() => void session.keepLocal()}>
              {c().resolving === "local" ? t("editor.save_conflict.saving_local") : t("editor.save_conflict.keep_local")}
            </button>
          </div>
        )}
      </Show>
      <Show when={editable}>
        <SyncConflictNotice filePath={props.filePath} />
      </Show>
      <div class="tavo-editor-scroll" ref={scroller} onScroll={onScroll}>
        <div ref={host} />
        <Show when={editable}>
          <BacklinksStrip filePath={props.filePath} />
        </Show>
      </div>
      <EditorMenusView menus={menus} view={mounted} />
      <Show when={editable}>
        <EditorPopoverView popover={popover} />
        <EditorContextMenuView menu={contextMenu} view={mounted} openInlinePrompt={openInlinePrompt} canPrompt={() => !!inlinePromptOpener()} />
      </Show>
    </div>
  );
}

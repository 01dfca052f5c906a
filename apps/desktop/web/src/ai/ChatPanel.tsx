// The right-panel view "ai-chat.panel": setup and permission cards, the header, the entries
// grouped into turns, approval cards, and the composer with modes, mentions and attachments.

import { createEffect, createMemo, createSignal, For, Match, on, onCleanup, onMount, Show, Switch } from "solid-js";
import { t, currentLanguage, type TextKey } from "../i18n";
import { tabStore, currentFileTree } from "../editor/state";
import { markdownBridge } from "../editor/view/runtime";
import { noteList } from "../editor/wikilink/notes";
import { serviceRegistry } from "../plugins/services";
import { openUrl } from "../platform/window";
import { chatDropActive } from "../shell/Explorer";
import { AnswerBlocks, parseAnswer, renderTree } from "./markdown";
import {
  APPROVAL_BADGES,
  STATUS_LABELS,
  approvalSummary,
  detectMention,
  groupEntries,
  keepGroups,
  mentionSuggestions,
  removeMention,
  thinkingDue,
  toolHint,
  type Group,
  type Mention,
} from "./panel-model";
import { aiChat, openKeySettings, reopenAfterDecision } from "./plugin";
import { formatSize, isSessionBusy, singleEdit } from "./store";
import { technicalToolId, toolLabels } from "./tools";
import type { ApprovalEntry, ChatMode, TextEntry, ToolEntry } from "./types";
import "./ai.css";

const AUTH_SERVICE = "core-auth.auth";

interface AuthSnapshot {
  loading: boolean;
  authenticated: boolean;
  error: string | null;
}

interface AccountSession {
  login(): Promise<void>;
  authorizationHeaders(pluginId: string): Promise<unknown>;
  isPluginAuthorized(pluginId: string): boolean;
  snapshot(): AuthSnapshot;
  subscribe(listener: (s: AuthSnapshot) => void): () => void;
}

/** The account session when "core-auth" is active; without it chat runs signed out. */
function useAccount() {
  const service = serviceRegistry.get<AccountSession>(AUTH_SERVICE);
  const read = () => service?.snapshot() ?? { loading: false, authenticated: false, error: null };
  const [snap, setSnap] = createSignal<AuthSnapshot>(read());
  const [authorized, setAuthorized] = createSignal(service?.isPluginAuthorized("ai-chat") ?? false);
  if (service) {
    const stop = service.subscribe((s) => {
      setSnap(s);
      setAuthorized(service.isPluginAuthorized("ai-chat"));
    });
    onCleanup(stop);
  }
  return {
    snap,
    authorized,
    async askHeaders() {
      if (!service) return;
      await service.authorizationHeaders("ai-chat").catch(() => null);
      setAuthorized(service.isPluginAuthorized("ai-chat"));
    },
    login: () => service?.login().catch(() => {}),
  };
}

const ko = () => currentLanguage() === "ko";

const MODES: { mode: ChatMode; title: TextKey; desc: TextKey }[] = [
  { mode: "agent", title: "chat.mode.agent.title", desc: "chat.mode.agent.desc" },
  { mode: "ask", title: "chat.mode.ask.title", desc: "chat.mode.ask.desc" },
  { mode: "inline", title: "chat.mode.inline.title", desc: "chat.mode.inline.desc" },
];

const SUGGESTIONS: { n: number; mode: ChatMode; prompt: string }[] = [
  { n: 1, mode: "agent", prompt: "Find all notes mentioning this topic and show me how they connect to each other" },
  { n: 2, mode: "ask", prompt: "Summarize this document into key insights and suggest 3 follow-up questions I should explore" },
  { n: 3, mode: "agent", prompt: "Create a new note that synthesizes my recent thoughts on this topic with proper [[wiki-links]] to existing notes" },
  { n: 4, mode: "agent", prompt: "Review my vault and identify unlinked notes that should be connected, then suggest specific links to add" },
];

const lastSegment = (p: string | null | undefined) => (p ?? "").split("/").filter(Boolean).pop() ?? "";

export default function ChatPanel() {
  const account = useAccount();
  const state = aiChat.state;
  const config = () => state.config;

  onMount(() => void aiChat.loadAiConfig());
  createEffect(on(() => config().provider, (p) => p === "remote" && void account.askHeaders()));

  const body = () => {
    const c = config();
    if (c.loading) return "chat";
    if ((c.provider === "gemini" && !c.apiKey) || (c.provider === "remote" && !account.snap().authenticated)) return "setup";
    if (c.provider === "remote" && !account.authorized()) return "permission";
    return "chat";
  };

  return (
    <div class="ai-chat" data-ai-chat-dropzone="true">
      <Switch>
        <Match when={body() === "setup"}>
          <SetupCard account={account} />
        </Match>
        <Match when={body() === "permission"}>
          <div class="ai-card ai-setup" data-ai-permission>
            <h3>{t("chat.panel.permission.title")}</h3>
            <p>{t("chat.panel.permission.description")}</p>
            <button type="button" class="ai-button" onClick={() => tabStore.openSettings({ kind: "plugin", fillId: "core-auth.settings", anchor: "authorizations" })}>
              {t("chat.panel.setup.open_settings")}
            </button>
          </div>
        </Match>
        <Match when={body() === "chat"}>
          <Header />
          <Entries />
          <Composer />
        </Match>
      </Switch>
      <Show when={chatDropActive()}>
        <div class="ai-drop-overlay" />
      </Show>
    </div>
  );
}

function SetupCard(props: { account: ReturnType<typeof useAccount> }) {
  const c = () => aiChat.state.config;
  const busy = () => c().saving || props.account.snap().loading;
  async function signIn() {
    if (busy()) return;
    if (c().provider !== "remote") await aiChat.saveAiConfig("remote", c().apiKey, c().serverUrl);
    tabStore.openSettings({ kind: "plugin", fillId: "core-auth.settings", anchor: "session" });
    if (!props.account.snap().authenticated) void props.account.login();
  }
  return (
    <div class="ai-card ai-setup" data-ai-setup>
      <h3>{t("chat.panel.setup.title")}</h3>
      <p>{t("chat.panel.setup.description")}</p>
      <button type="button" class="ai-button primary" disabled={busy()} onClick={() => void signIn()}>
        {props.account.snap().loading ? t("chat.panel.setup.opening") : t("chat.panel.setup.sign_in")}
      </button>
      <p class="ai-muted">{t("chat.panel.setup.remote_hint")}</p>
      <div class="ai-divider">
        <span>{t("chat.panel.setup.or")}</span>
      </div>
      <button type="button" class="ai-button" onClick={openKeySettings}>
        {t("chat.panel.setup.open_settings")}
      </button>
      <p class="ai-muted">{t("chat.panel.setup.byok_hint")}</p>
      <Show when={props.account.snap().error}>{(e) => <p class="ai-error">{e()}</p>}</Show>
      <Show when={c().error}>{(e) => <p class="ai-error">{e()}</p>}</Show>
    </div>
  );
}

function Header() {
  const session = () => aiChat.activeSession();
  const label = () => STATUS_LABELS[session()?.status ?? "idle"];
  const busy = () => isSessionBusy(session());
  return (
    <div class="ai-header">
      <span class={`ai-status tone-${label().tone}`} data-ai-status>
        <span class="ai-dot" />
        {ko() ? label().ko : label().en}
      </span>
      <span class="ai-spacer" />
      <Show when={busy()}>
        <button type="button" class="ai-icon-button" title={t("chat.header.cancel")} aria-label={t("chat.header.cancel")} onClick={() => void aiChat.cancelTurn()}>
          ■
        </button>
      </Show>
      <button
        type="button"
        class="ai-icon-button"
        title={t("chat.header.clear")}
        aria-label={t("chat.header.clear")}
        disabled={aiChat.state.isCreatingSession || busy()}
        onClick={() => session() && void aiChat.newChatSession(aiChat.state.selectedMode)}
      >
        ⟲
      </button>
    </div>
  );
}

// ---- entries ----

const [openCards, setOpenCards] = createSignal<Record<string, boolean>>({});
const autoOpened = new Set<string>();

function Entries() {
  let scroller!: HTMLDivElement;
  const session = () => aiChat.activeSession();
  const entries = () => session()?.messages ?? [];
  const groups = createMemo<Group[]>((prev) => keepGroups(prev, groupEntries(entries())), []);
  const latestUser = createMemo(() => {
    const all = groups();
    for (let i = all.length - 1; i >= 0; i--) {
      const g = all[i];
      if (g.kind === "text" && g.entry.role === "user") return g.entry;
    }
    return null;
  });

  // Auto-scroll: follow the end unless the user scrolled away.
  let away = false;
  let programmatic = 0;
  let frame = 0;
  const nearBottom = () => scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 80;
  const request = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      const last = entries()[entries().length - 1];
      programmatic = 20;
      if (last && last.kind === "text" && last.role === "user") {
        const el = scroller.querySelector<HTMLElement>("[data-latest-user]");
        if (el) scroller.scrollTo({ top: el.offsetTop - 40, behavior: "smooth" });
      } else {
        scroller.scrollTo({ top: scroller.scrollHeight, behavior: "smooth" });
      }
    });
  };
  onCleanup(() => frame && cancelAnimationFrame(frame));
  const scrollKey = () => {
    const list = entries();
    const last = list[list.length - 1];
    const streamingText = last && last.kind === "text" && last.role === "assistant" && last.streaming;
    return [
      session()?.id,
      list.length,
      last?.id,
      last?.kind === "text" ? !!last.streaming : false,
      last?.kind === "text" ? last.content.length > 0 : false,
      streamingText ? Math.floor((last as TextEntry).content.length / 96) : 0,
    ].join("|");
  };
  createEffect(on(() => session()?.id, () => {
    away = false;
    request();
  }));
  createEffect(on(scrollKey, () => {
    if (entries().length && !away) request();
  }, { defer: true }));
  onMount(request);
  const onScroll = () => {
    if (programmatic > 0) {
      programmatic--;
      return;
    }
    away = !nearBottom();
    if (away && frame) {
      cancelAnimationFrame(frame);
      frame = 0;
    }
  };

  // A run whose approval is pending opens its card once.
  createEffect(() => {
    for (const g of groups())
      if (g.kind === "run" && g.approval?.status === "pending" && !autoOpened.has(g.approval.callId)) {
        autoOpened.add(g.approval.callId);
        setOpenCards((o) => ({ ...o, [g.approval!.callId]: true }));
      }
  });

  const thinking = () => thinkingDue(session()?.status, entries());

  return (
    <div class="ai-entries" ref={scroller} onScroll={onScroll} data-ai-entries>
      <Show when={entries().length > 0} fallback={<Welcome />}>
        <For each={groups()}>
          {(g) =>
            g.kind === "text" && g.entry.role === "user" ? (
              <>
                <UserEntry entry={g.entry} latest={latestUser() === g.entry} />
                <Show when={latestUser() === g.entry && thinking()}>
                  <Thinking />
                </Show>
              </>
            ) : (
              <GroupView group={g} />
            )
          }
        </For>
        <Show when={!latestUser() && thinking()}>
          <Thinking />
        </Show>
      </Show>
    </div>
  );
}

function Thinking() {
  return (
    <div class="ai-thinking" role="status" aria-label={t("chat.loading")}>
      {t("chat.thinking")}
      <span class="ai-dots">
        <span>.</span>
        <span>.</span>
        <span>.</span>
      </span>
    </div>
  );
}

function Welcome() {
  const agent = () => aiChat.state.selectedMode === "agent";
  return (
    <div class="ai-welcome" data-ai-welcome>
      <h2>{t("chat.welcome.title")}</h2>
      <p class="ai-muted">{agent() ? t("chat.welcome.subtitle.agent") : t("chat.welcome.subtitle.ask")}</p>
      <div class="ai-caption">{t("chat.welcome.try_asking")}</div>
      <For each={SUGGESTIONS}>
        {(s) => (
          <button
            type="button"
            class="ai-suggestion"
            onClick={() => {
              aiChat.setChatMode(s.mode);
              void aiChat.sendChatMessage(s.prompt);
            }}
          >
            <span>{t(`chat.welcome.s${s.n}.text` as TextKey)}</span>
            <span class="ai-muted">{t(`chat.welcome.s${s.n}.hint` as TextKey)}</span>
          </button>
        )}
      </For>
    </div>
  );
}

function GroupView(props: { group: Group }) {
  const g = props.group;
  if (g.kind === "text") return <TextView entry={g.entry} />;
  if (g.kind === "approval") return <ApprovalCard entry={g.entry} />;
  return (
    <div class="ai-run" data-ai-run>
      <For each={g.tools}>
        {(tool) => {
          const linked = () => g.approval && g.approval.callId === tool.callId;
          return (
            <>
              <ToolLine entry={tool} onLabel={linked() ? () => setOpenCards((o) => ({ ...o, [tool.callId]: !o[tool.callId] })) : undefined} />
              <Show when={linked() && openCards()[tool.callId] && g.approval}>
                {(a) => <ApprovalCard entry={a()} />}
              </Show>
            </>
          );
        }}
      </For>
    </div>
  );
}

function ToolLine(props: { entry: ToolEntry; onLabel?: () => void }) {
  const labels = () => toolLabels(props.entry.toolName, props.entry.toolId);
  const running = () => props.entry.success === undefined && props.entry.error === undefined;
  const hint = () => toolHint(props.entry);
  return (
    <div class="ai-tool" data-ai-tool={props.entry.toolName} data-state={running() ? "running" : props.entry.success ? "ok" : "error"}>
      <span class="ai-tool-mark">{running() ? <span class="ai-pulse" /> : props.entry.success ? "✓" : "✕"}</span>
      <button type="button" class="ai-tool-label" disabled={!props.onLabel} onClick={() => props.onLabel?.()}>
        {running() ? labels().active : labels().label}
      </button>
      <Show when={hint()}>
        <span class="ai-muted ai-tool-hint">{hint()}</span>
      </Show>
      <Show when={!running() && props.entry.error}>
        <span class="ai-tool-error" data-ai-tool-error>
          {props.entry.error}
        </span>
      </Show>
    </div>
  );
}

function ApprovalCard(props: { entry: ApprovalEntry }) {
  const [details, setDetails] = createSignal(false);
  const [clicked, setClicked] = createSignal(false);
  const e = () => props.entry;
  const labels = () => toolLabels(e().toolName, e().toolId);
  const id = () => technicalToolId(e().toolName, e().toolId);
  const badge = () => APPROVAL_BADGES[e().status];
  const badgeText = () => (ko() ? badge().ko : badge().en);
  const summary = () => approvalSummary(e()) || badgeText();
  const sessionId = () => aiChat.state.activeSessionId;
  async function decide(decision: "Approve" | "Reject") {
    const sid = sessionId();
    if (!sid || clicked()) return;
    setClicked(true);
    const entry = { ...e() };
    await aiChat.resolveApproval(sid, entry.callId, decision);
    reopenAfterDecision(entry);
    setOpenCards((o) => ({ ...o, [entry.callId]: false }));
  }
  return (
    <div class="ai-card ai-approval" classList={{ pending: e().status === "pending" }} data-ai-approval={e().callId}>
      <div class="ai-approval-head">
        <div>
          <div class="ai-approval-title">{labels().label}</div>
          <Show when={id() !== labels().label}>
            <div class="ai-muted ai-mono">{id()}</div>
          </Show>
        </div>
        <span class={`ai-badge tone-${badge().tone}`} data-ai-badge>
          {badgeText()}
        </span>
      </div>
      <div class="ai-approval-summary">{summary()}</div>
      <button type="button" class="ai-link-button" onClick={() => setDetails(!details())}>
        {details() ? "Hide details" : "Show details"}
      </button>
      <Show when={details()}>
        <pre class="ai-approval-json">{JSON.stringify(e().mutation, null, 2)}</pre>
      </Show>
      <Show when={e().error}>
        <div class="ai-error">{e().error}</div>
      </Show>
      <Show when={e().status === "pending"}>
        <div class="ai-approval-actions">
          <Show when={singleEdit(e().toolName, e().toolId, e().mutation)}>
            <button type="button" class="ai-button" onClick={() => void aiChat.showApprovalDiff(e())}>
              Open Diff
            </button>
          </Show>
          <button type="button" class="ai-button primary" disabled={clicked()} onClick={() => void decide("Approve")}>
            Approve
          </button>
          <button type="button" class="ai-button" disabled={clicked()} onClick={() => void decide("Reject")}>
            Reject
          </button>
        </div>
      </Show>
    </div>
  );
}

function chipText(a: NonNullable<TextEntry["attachments"]>[number]): { text: string; title: string } {
  if (a.kind === "file") return { text: `@${a.name} (${formatSize(a.sizeBytes)})`, title: a.path };
  const name = lastSegment(a.activeFile);
  const base = t("chat.attachment.selected_text");
  return { text: `${name ? `${base} (${name})` : base} (${formatSize(a.sizeBytes)})`, title: a.activeFile ?? base };
}

function UserEntry(props: { entry: TextEntry; latest: boolean }) {
  return (
    <div class="ai-user" data-ai-entry="user" data-latest-user={props.latest ? "" : undefined}>
      <Show when={props.entry.attachments?.length}>
        <div class="ai-chips">
          <For each={props.entry.attachments}>
            {(a) => {
              const c = chipText(a);
              return (
                <span class="ai-chip" title={c.title} data-ai-chip={a.kind}>
                  {c.text}
                </span>
              );
            }}
          </For>
        </div>
      </Show>
      <Show when={props.entry.shown} fallback={<div class="ai-user-text">{props.entry.content || "…"}</div>}>
        {(shown) => (
          <>
            <div class="ai-user-text ai-user-skill" data-ai-skill>
              {shown().title}
            </div>
            <Show when={shown().excerpt}>{(x) => <blockquote class="ai-user-excerpt">{x()}</blockquote>}</Show>
          </>
        )}
      </Show>
    </div>
  );
}

function TextView(props: { entry: TextEntry }) {
  if (props.entry.role === "user") return <UserEntry entry={props.entry} latest={false} />;
  if (props.entry.role === "system") {
    return (
      <div class="ai-system" classList={{ failed: !!props.entry.failed }} data-ai-entry="system" role={props.entry.failed ? "alert" : undefined}>
        <span class="ai-system-text">{props.entry.content}</span>
        <Show when={props.entry.failed}>
          <span class="ai-system-actions">
            <button type="button" class="ai-button" data-ai-retry onClick={() => { const s = aiChat.activeSession(); if (s) void aiChat.retryTurn(s.id); }}>
              {t("chat.failure.retry")}
            </button>
            <button type="button" class="ai-button" data-ai-clear onClick={() => void aiChat.newChatSession(aiChat.state.selectedMode)}>
              {t("chat.failure.clear")}
            </button>
          </span>
        </Show>
      </div>
    );
  }
  return <AssistantText entry={props.entry} />;
}

/**
 * The answer as Markdown. While deltas arrive only the blocks that changed are rebuilt, the
 * first change at once and then at most once per frame; the finished answer is rendered whole.
 */
function AssistantText(props: { entry: TextEntry }) {
  let host!: HTMLDivElement;
  let frame = 0;
  let dirty = false;
  let rendered: { source: string; nodes: Node[] }[] = [];
  let whole: string | null = null;
  const blocks = new AnswerBlocks();
  const opts = { openUrl: (url: string) => void openUrl(url).catch((err) => console.error("Failed to open link:", err)) };
  const build = (source: string) => {
    const frag = renderTree(parseAnswer(source, markdownBridge()?.parseSyntax ?? null), opts);
    const nodes = [...frag.childNodes];
    host.append(frag);
    return { source, nodes };
  };
  const draw = () => {
    const text = props.entry.content;
    if (!props.entry.streaming) {
      if (whole === text) return;
      host.replaceChildren();
      rendered = [];
      whole = text;
      build(text);
      return;
    }
    if (whole !== null) {
      host.replaceChildren();
      whole = null;
    }
    const parts = blocks.update(text);
    let keep = 0;
    while (keep < rendered.length && keep < parts.length && rendered[keep].source === parts[keep]) keep++;
    if (keep === rendered.length && keep === parts.length) return;
    for (const old of rendered.splice(keep)) for (const n of old.nodes) n.parentNode?.removeChild(n);
    for (let i = keep; i < parts.length; i++) rendered.push(build(parts[i]));
  };
  const tick = () => {
    frame = 0;
    if (!dirty) return;
    dirty = false;
    draw();
    frame = requestAnimationFrame(tick);
  };
  createEffect(
    on(
      () => [props.entry.content, props.entry.streaming],
      () => {
        if (frame) {
          dirty = true;
          return;
        }
        draw();
        frame = requestAnimationFrame(tick);
      },
    ),
  );
  onCleanup(() => frame && cancelAnimationFrame(frame));
  const empty = () => props.entry.content.length === 0;
  return (
    <div class="ai-assistant" data-ai-entry="assistant" data-streaming={props.entry.streaming ? "true" : "false"}>
      <Show when={empty()}>
        <Show when={props.entry.streaming} fallback={<span class="ai-muted">…</span>}>
          <span class="ai-dots" aria-hidden="true">
            <span>.</span>
            <span>.</span>
            <span>.</span>
          </span>
        </Show>
      </Show>
      <div class="ai-md" ref={host} />
      <Show when={props.entry.streaming && !empty()}>
        <span class="ai-caret" data-ai-caret />
      </Show>
    </div>
  );
}

// ---- composer ----

function Composer() {
  let area!: HTMLTextAreaElement;
  const state = aiChat.state;
  const session = () => aiChat.activeSession();
  const [text, setText] = createSignal("");
  const [mention, setMention] = createSignal<Mention | null>(null);
  const [highlight, setHighlight] = createSignal(0);
  const [menuOpen, setMenuOpen] = createSignal(false);
  // A failed turn leaves the composer open for the next message.
  const busy = () =>
    state.isCreatingSession || state.isSendingMessage || (!!session() && session()!.status !== "idle" && session()!.status !== "error");
  const sessionBusy = () => isSessionBusy(session());
  const mode = () => state.selectedMode;

  createEffect(on(() => state.activeSessionId, () => setText(session()?.draft ?? "")));

  const notes = createMemo(() => noteList(currentFileTree()));
  const suggestions = createMemo(() => {
    const m = mention();
    return m ? mentionSuggestions(notes(), m.query, session()?.fileAttachments ?? []) : [];
  });
  createEffect(() => {
    const n = suggestions().length;
    if (highlight() >= n) setHighlight(Math.max(0, n - 1));
  });

  const recompute = () => {
    if (busy()) return void setMention(null);
    setMention(detectMention(area.value, area.selectionStart ?? -1));
    setHighlight(0);
  };

  async function send() {
    if (!text().trim()) return;
    if (await aiChat.sendChatMessage(text())) {
      setText("");
      setMention(null);
    }
  }

  async function pick(index: number) {
    const m = mention();
    const note = suggestions()[index];
    if (!m || !note) return;
    const next = removeMention(area.value, m);
    if (await aiChat.attachFile({ path: note.path, name: note.name, folder: note.folder })) {
      setText(next.text);
      aiChat.setDraft(next.text);
      setMention(null);
      queueMicrotask(() => {
        area.focus();
        area.setSelectionRange(next.caret, next.caret);
      });
    }
  }

  function onKeyDown(e: KeyboardEvent) {
    const open = mention() !== null;
    const list = suggestions();
    if (open && list.length) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const d = e.key === "ArrowDown" ? 1 : -1;
        setHighlight((h) => (h + d + list.length) % list.length);
        return;
      }
      if (e.key === "Enter" || e.key === "Tab") {
        e.preventDefault();
        void pick(highlight());
        return;
      }
    }
    if (open && e.key === "Escape") {
      e.preventDefault();
      setMention(null);
      return;
    }
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      void send();
    }
  }

  const NAV = new Set(["ArrowDown", "ArrowUp", "Enter", "Tab", "Escape"]);

  let menuRef: HTMLDivElement | undefined;
  const outside = (e: PointerEvent) => {
    if (menuOpen() && menuRef && !menuRef.contains(e.target as Node)) setMenuOpen(false);
  };
  const escape = (e: KeyboardEvent) => e.key === "Escape" && menuOpen() && setMenuOpen(false);
  document.addEventListener("pointerdown", outside, true);
  document.addEventListener("keydown", escape);
  onCleanup(() => {
    document.removeEventListener("pointerdown", outside, true);
    document.removeEventListener("keydown", escape);
  });

  const modeInfo = () => MODES.find((m) => m.mode === mode())!;

  return (
    <div class="ai-composer" classList={{ busy: busy() }} data-ai-composer>
      <Show when={mode() !== "ask"}>
        <div class="ai-auto">
          <label
            title={session()?.autoApprove ? t("chat.header.auto_accept.on_title") : t("chat.header.auto_accept.off_title")}
          >
            <input
              type="checkbox"
              role="switch"
              data-ai-auto-approve
              checked={session()?.autoApprove ?? false}
              disabled={state.isCreatingSession}
              onChange={async (e) => {
                const on = e.currentTarget.checked;
                const id = await aiChat.ensureChatSession();
                if (id) aiChat.setAutoApprove(id, on);
              }}
            />
            {t("chat.header.auto_accept")}
          </label>
        </div>
      </Show>
      <Show when={mention()}>
        <div class="ai-mentions" role="listbox" data-ai-mentions>
          <Show when={suggestions().length} fallback={<div class="ai-muted ai-mention-empty">{t("chat.input.no_matching_files")}</div>}>
            <For each={suggestions()}>
              {(note, i) => (
                <div
                  role="option"
                  class="ai-mention"
                  aria-selected={i() === highlight()}
                  classList={{ active: i() === highlight() }}
                  ref={(el) => createEffect(() => i() === highlight() && el.scrollIntoView?.({ block: "nearest" }))}
                  onMouseDown={(e) => {
                    e.preventDefault();
                    void pick(i());
                  }}
                >
                  <span>{note.name}</span>
                  <span class="ai-muted">{note.folder || t("chat.input.vault_root")}</span>
                </div>
              )}
            </For>
          </Show>
        </div>
      </Show>
      <Show when={session()?.fileAttachments.length}>
        <div class="ai-chips">
          <For each={session()?.fileAttachments}>
            {(a) => (
              <span class="ai-chip" title={a.path} data-ai-attachment={a.path}>
                @{a.name}
                <button
                  type="button"
                  aria-label={t("chat.input.remove_file", { name: a.name })}
                  disabled={busy()}
                  onClick={() => aiChat.removeAttachment(a.path)}
                >
                  ×
                </button>
              </span>
            )}
          </For>
        </div>
      </Show>
      <textarea
        ref={area}
        class="ai-input"
        data-ai-input
        rows={3}
        value={text()}
        disabled={busy()}
        placeholder={mode() === "agent" ? t("chat.input.placeholder.agent") : t("chat.input.placeholder.ask")}
        onInput={(e) => {
          setText(e.currentTarget.value);
          aiChat.setDraft(e.currentTarget.value);
          recompute();
        }}
        onClick={recompute}
        onKeyDown={onKeyDown}
        onKeyUp={(e) => {
          if (mention() && NAV.has(e.key)) return;
          recompute();
        }}
      />
      <div class="ai-composer-bar">
        <div class="ai-mode" ref={menuRef}>
          <button type="button" class="ai-mode-button" data-ai-mode={mode()} onClick={() => setMenuOpen(!menuOpen())}>
            {t(modeInfo().title)} ▾
          </button>
          <Show when={menuOpen()}>
            <div class="ai-mode-menu" role="menu" onKeyDown={(e) => e.key === "Escape" && setMenuOpen(false)}>
              <For each={MODES}>
                {(m) => (
                  <button
                    type="button"
                    role="menuitem"
                    classList={{ active: m.mode === mode() }}
                    data-ai-mode-option={m.mode}
                    onClick={() => {
                      aiChat.setChatMode(m.mode);
                      setMenuOpen(false);
                    }}
                  >
                    <span>{t(m.title)}</span>
                    <span class="ai-muted">{t(m.desc)}</span>
                  </button>
                )}
              </For>
            </div>
          </Show>
        </div>
        <Show when={aiChat.state.modeSwitchedFrom}>
          {(from) => (
            <span class="ai-muted ai-mode-notice" role="status" data-ai-mode-notice>
              {t("chat.mode.switched", { mode: t(modeInfo().title), from: t(MODES.find((m) => m.mode === from())!.title) })}
            </span>
          )}
        </Show>
        <span class="ai-spacer" />
        <Show
          when={sessionBusy()}
          fallback={
            <button type="button" class="ai-send" title={t("chat.input.send")} aria-label={t("chat.input.send")} disabled={busy() || !text().trim()} onClick={() => void send()}>
              ↑
            </button>
          }
        >
          <button type="button" class="ai-send" title={t("chat.input.stop")} aria-label={t("chat.input.stop")} onClick={() => void aiChat.cancelTurn()}>
            ■
          </button>
        </Show>
      </div>
    </div>
  );
}

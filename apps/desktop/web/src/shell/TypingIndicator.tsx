// The explorer's foot: the running character count while typing, then the last burst: auto-saved
// once the edited tab is clean, unsaved while it is still dirty (a pending, failed or refused write).

import { Show, createEffect, createSignal, on, onCleanup } from "solid-js";
import { t } from "../i18n";
import { typingIndicator } from "../editor/document/typing";
import { settings } from "../settings/store";
import { tabStore } from "../editor/state";

const BOUNCE_MS = 300;

export function TypingIndicator() {
  const [bouncing, setBouncing] = createSignal(false);
  let timer: ReturnType<typeof setTimeout> | null = null;
  const stopTimer = () => timer !== null && clearTimeout(timer);
  createEffect(
    on(typingIndicator.count, (count, previous) => {
      if (previous === undefined || count <= previous) return;
      stopTimer();
      setBouncing(true);
      timer = setTimeout(() => {
        timer = null;
        setBouncing(false);
      }, BOUNCE_MS);
    }),
  );
  onCleanup(stopTimer);
  const unsaved = () => {
    const id = typingIndicator.tabId();
    return id !== null && (tabStore.tab(id)?.isDirty ?? false);
  };
  const shown = () =>
    settings.state.general.typingIndicator &&
    (typingIndicator.typing() || (typingIndicator.lastBurst() > 0 && settings.state.general.autoSave));
  return (
    <Show when={shown()}>
      <div class="explorer-typing" data-testid="typing-indicator">
        <Show
          when={typingIndicator.typing()}
          fallback={
            <Show
              when={!unsaved()}
              fallback={
                <span class="explorer-typing-unsaved" data-unsaved>
                  {`● ${t("typing.unsaved")} +${typingIndicator.lastBurst()}`}
                </span>
              }
            >
              <span class="explorer-typing-saved">{`✓ ${t("typing.auto_saved")} +${typingIndicator.lastBurst()}`}</span>
            </Show>
          }
        >
          <span class="explorer-typing-count" classList={{ bounce: bouncing() }}>
            {`${typingIndicator.count()} ${t("typing.char")}`}
          </span>
        </Show>
      </div>
    </Show>
  );
}

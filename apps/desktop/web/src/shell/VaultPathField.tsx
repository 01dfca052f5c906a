// Choosing a vault by typing its path, where no folder picker exists (the page served to a
// browser). The vault's own checks on open decide; their message is shown under the field.

import { Show, createSignal, onMount } from "solid-js";
import { t } from "../i18n";
import { vaultStore } from "./state";

function message(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  return JSON.stringify(err);
}

export function VaultPathField(props: { initial?: string | null; onOpened?: () => void }) {
  let input!: HTMLInputElement;
  const [path, setPath] = createSignal(props.initial ?? "");
  const [error, setError] = createSignal<string | null>(null);
  const [working, setWorking] = createSignal(false);
  onMount(() => input.focus());

  const submit = async () => {
    const value = path().trim();
    if (!value.startsWith("/")) {
      setError(t("vault.path.required"));
      return;
    }
    setWorking(true);
    setError(null);
    try {
      await vaultStore.open(value);
      props.onOpened?.();
    } catch (err) {
      setError(message(err));
    } finally {
      setWorking(false);
    }
  };

  return (
    <form
      class="vault-path-field"
      data-testid="vault-path-field"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <div class="vault-path-row">
        <input
          ref={input}
          class="settings-input vault-path-input"
          data-testid="vault-path-input"
          value={path()}
          placeholder={t("vault.path.placeholder")}
          spellcheck={false}
          autocomplete="off"
          disabled={working()}
          onInput={(e) => setPath(e.currentTarget.value)}
        />
        <button type="submit" class="tavo-button" data-testid="vault-path-open" disabled={working()}>
          {t(working() ? "vault.empty.action.working" : "vault.path.open")}
        </button>
      </div>
      <Show when={error()}>
        <div class="vault-path-error" role="alert" data-testid="vault-path-error">
          {error()}
        </div>
      </Show>
    </form>
  );
}

// The "Account" settings section: the session (sign in, sign out, who is signed in) and the
// per-plug-in permissions to use it.

import { For, Show, createEffect, createSignal, on, onCleanup } from "solid-js";
import { t, type TextKey } from "../i18n";
import { Badge, Banner, Button, ListRow, Page, Section, Switch } from "../shell/settings/blocks";
import { useSettingsRefresh } from "../shell/settings/SettingsView";
import { accountSessionService } from "./plugin";
import { errorText, type AuthSnapshot, type PluginAuthorization } from "./service";
import "./auth.css";

const tx = (key: string, vars?: Record<string, string>) => t(`settings.plugin.account.${key}` as TextKey, vars);

export default function AccountSettings() {
  const service = accountSessionService();
  const [snap, setSnap] = createSignal<AuthSnapshot>({ loading: false, authenticated: false, user: null, error: null });
  const [items, setItems] = createSignal<PluginAuthorization[]>([]);
  const [switchError, setSwitchError] = createSignal<string | null>(null);
  // Whether a sign-in is overdue is read at every notification into a signal of its own, so the
  // notice follows the notification the wait's end sends.
  const [overdue, setOverdue] = createSignal(false);
  if (service) {
    const stop = service.subscribe((s) => {
      setSnap(s);
      setOverdue(service.signInOverdue());
      setItems(service.listPluginAuthorizations());
    });
    onCleanup(stop);
  }

  const refreshToken = useSettingsRefresh();
  createEffect(on(refreshToken, () => void service?.refresh()));

  const action = () =>
    snap().authenticated ? (
      <Button testid="account-sign-out" onClick={() => void service?.logout().catch((e) => setSwitchError(errorText(e)))}>
        {tx("action.sign_out")}
      </Button>
    ) : (
      <Button testid="account-sign-in" variant="primary" disabled={snap().loading} onClick={() => void service?.login()}>
        {snap().loading ? tx("action.opening") : tx("action.sign_in")}
      </Button>
    );

  return (
    <Page title={tx("title")} description={tx("description")} action={action()}>
      <Section
        title={tx("session.title")}
        anchor="session"
        description={
          snap().authenticated
            ? tx("session.signed_in_as", { email: snap().user?.email ?? "" })
            : snap().expired
              ? tx("session.expired")
              : tx("session.not_signed_in")
        }
        action={
          <Badge
            tone={snap().authenticated ? "success" : undefined}
            text={
              snap().authenticated
                ? tx("session.status.signed_in")
                : snap().expired
                  ? tx("session.status.expired")
                  : tx("session.status.signed_out")
            }
          />
        }
      >
        <Show when={!snap().authenticated && !snap().loading && overdue()}>
          <Banner
            tone="warning"
            description={tx("session.no_callback")}
            action={
              <Button testid="account-sign-in-again" onClick={() => void service?.login()}>
                {tx("session.try_again")}
              </Button>
            }
          />
        </Show>
        <Show when={snap().error ?? switchError()}>
          <Banner tone="error" description={(snap().error ?? switchError()) as string} />
        </Show>
        <Show when={snap().authenticated}>
          <button type="button" class="settings-link-button" data-testid="account-manage" onClick={() => void service?.openAccountDashboard()}>
            {tx("session.manage")}
          </button>
        </Show>
      </Section>
      <Section title={tx("authorizations.title")} anchor="authorizations" description={tx("authorizations.description")}>
        <Show when={items().length > 0} fallback={<Banner description={tx("authorizations.empty")} />}>
          <For each={items()}>
            {(item) => (
              <ListRow
                title={item.pluginId}
                description={tx("authorizations.item_description")}
                action={
                  <Switch
                    on={item.authorized}
                    testid={`account-grant-${item.pluginId}`}
                    onChange={(on) => {
                      setSwitchError(null);
                      void service?.setPluginAuthorized(item.pluginId, on).catch((e) => setSwitchError(errorText(e)));
                    }}
                  />
                }
              />
            )}
          </For>
        </Show>
      </Section>
    </Page>
  );
}

// Building blocks shared by every settings page, including the plug-in sections.

import { For, Show, createSignal, type JSX } from "solid-js";

type Children = { children?: JSX.Element };

export function Page(props: Children & { title: string; description?: string; action?: JSX.Element; anchor?: string }) {
  return (
    <section class="settings-page" data-settings-anchor={props.anchor}>
      <header class="settings-page-header">
        <div>
          <h2 class="settings-page-title">{props.title}</h2>
          <Show when={props.description}>
            <p class="settings-page-description">{props.description}</p>
          </Show>
        </div>
        {props.action}
      </header>
      <div class="settings-page-body">{props.children}</div>
    </section>
  );
}

export function Section(
  props: Children & { title?: string; description?: string; action?: JSX.Element; tone?: "subtle" | "muted" | "error"; anchor?: string },
) {
  return (
    <div class={`settings-section tone-${props.tone ?? "default"}`} data-settings-anchor={props.anchor}>
      <Show when={props.title || props.action}>
        <div class="settings-section-header">
          <div class="settings-section-title">{props.title}</div>
          {props.action}
        </div>
      </Show>
      <Show when={props.description}>
        <p class="settings-section-description">{props.description}</p>
      </Show>
      {props.children}
    </div>
  );
}

export function MetricRow(props: { label: string; value: JSX.Element }) {
  return (
    <div class="settings-metric">
      <span>{props.label}</span>
      <span class="settings-metric-value">{props.value}</span>
    </div>
  );
}

export function FieldRow(props: {
  label: string;
  description?: string;
  control: JSX.Element;
  stacked?: boolean;
  anchor?: string;
  /** Extra classes of the label (a page's own marks, such as a changed value). */
  labelClass?: string;
}) {
  return (
    <div class="settings-field" classList={{ stacked: props.stacked }} data-settings-anchor={props.anchor}>
      <div class="settings-field-text">
        <div class={`settings-field-label${props.labelClass ? ` ${props.labelClass}` : ""}`}>{props.label}</div>
        <Show when={props.description}>
          <div class="settings-field-description">{props.description}</div>
        </Show>
      </div>
      <div class="settings-field-control">{props.control}</div>
    </div>
  );
}

export function ListRow(props: { title: JSX.Element; meta?: JSX.Element; description?: JSX.Element; action?: JSX.Element }) {
  return (
    <div class="settings-list-row">
      <div class="settings-list-text">
        <div class="settings-list-title">
          <span>{props.title}</span>
          <span class="settings-list-meta">{props.meta}</span>
        </div>
        <Show when={props.description}>
          <div class="settings-list-description">{props.description}</div>
        </Show>
      </div>
      <div class="settings-list-action">{props.action}</div>
    </div>
  );
}

export function Banner(props: { tone?: "success" | "warning" | "error"; title?: string; description?: string; action?: JSX.Element }) {
  return (
    <div class={`settings-banner tone-${props.tone ?? "info"}`} role="status">
      <div>
        <Show when={props.title}>
          <div class="settings-banner-title">{props.title}</div>
        </Show>
        <Show when={props.description}>
          <div class="settings-banner-description">{props.description}</div>
        </Show>
      </div>
      {props.action}
    </div>
  );
}

/** value / max as a whole percent in 0..100; 0 when max is not positive. */
export function percentOf(value: number, max: number): number {
  if (!(max > 0)) return 0;
  return Math.min(100, Math.max(0, Math.round((value / max) * 100)));
}

export function Progress(props: { label?: string; value: number; max: number; tone?: string }) {
  const pct = () => percentOf(props.value, props.max);
  return (
    <div class={`settings-progress tone-${props.tone ?? "default"}`}>
      <div class="settings-progress-label">
        <span>{props.label ?? "Progress"}</span>
        <span>{`${props.value} / ${props.max} (${pct()}%)`}</span>
      </div>
      <div class="settings-progress-track">
        <div class="settings-progress-bar" style={{ width: `${pct()}%` }} />
      </div>
    </div>
  );
}

export function Badge(props: { tone?: "success" | "info" | "warning" | "error"; text: string }) {
  return <span class={`settings-badge tone-${props.tone ?? "neutral"}`}>{props.text}</span>;
}

export function Button(
  props: Children & {
    variant?: "default" | "primary" | "warning" | "destructive";
    disabled?: boolean;
    onClick?: () => void;
    onBlur?: () => void;
    testid?: string;
  },
) {
  return (
    <button
      type="button"
      class={`settings-button variant-${props.variant ?? "default"}`}
      disabled={props.disabled}
      data-testid={props.testid}
      onClick={() => props.onClick?.()}
      onBlur={() => props.onBlur?.()}
    >
      {props.children}
    </button>
  );
}

export function Input(props: { value: string; placeholder?: string; onInput?: (v: string) => void }) {
  return (
    <input class="settings-input" value={props.value} placeholder={props.placeholder} onInput={(e) => props.onInput?.(e.currentTarget.value)} />
  );
}

export function Select<T extends string | number>(props: {
  value: T;
  options: { value: T; label: string }[];
  placeholder?: string;
  onChange: (v: T) => void;
  testid?: string;
}) {
  return (
    <select
      class="settings-select"
      data-testid={props.testid}
      onChange={(e) => {
        const picked = props.options[e.currentTarget.selectedIndex - 1];
        if (picked) props.onChange(picked.value);
      }}
    >
      <option value="" disabled selected={!props.options.some((o) => o.value === props.value)}>
        {props.placeholder ?? ""}
      </option>
      <For each={props.options}>
        {(o) => (
          <option value={String(o.value)} selected={o.value === props.value}>
            {o.label}
          </option>
        )}
      </For>
    </select>
  );
}

export function Switch(props: { on: boolean; disabled?: boolean; onChange: (on: boolean) => void; testid?: string }) {
  return (
    <button
      type="button"
      role="switch"
      class="settings-switch"
      classList={{ on: props.on }}
      aria-checked={props.on}
      disabled={props.disabled}
      data-testid={props.testid}
      onClick={() => props.onChange(!props.on)}
    >
      <span class="settings-switch-knob" />
    </button>
  );
}

/** A text field drawn in the typed font; on blur or Enter the trimmed text is committed when not empty. */
export function FontInput(props: { value: string; placeholder?: string; commit: (v: string) => void; testid?: string }) {
  const [text, setText] = createSignal(props.value);
  const commit = () => {
    const v = text().trim();
    if (v) props.commit(v);
    else setText(props.value);
  };
  return (
    <input
      class="settings-input settings-font-input"
      data-testid={props.testid}
      style={{ "font-family": text() }}
      value={text()}
      placeholder={props.placeholder}
      onInput={(e) => setText(e.currentTarget.value)}
      onBlur={commit}
      onKeyDown={(e) => e.key === "Enter" && e.currentTarget.blur()}
    />
  );
}

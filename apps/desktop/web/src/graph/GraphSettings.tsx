// The "Graph View" settings page: one group of sliders and switches per section.

import { For } from "solid-js";
import { t, type TextKey } from "../i18n";
import { graphSettings, resetGraphSettings, setGraphSetting } from "./graph-plugin";
import { GRAPH_SETTINGS_DEFAULTS, GRAPH_SETTINGS_SECTIONS, formatSliderValue, type SliderField, type SwitchField } from "./settings";
import { Button, FieldRow, Page, Section, Switch } from "../shell/settings/blocks";
import "./graph.css";

const tx = (key: string) => t(`settings.plugin.graph_view.${key}` as TextKey);

export default function GraphSettings() {
  return (
    <Page title={tx("title")} description={tx("description")} action={<Button onClick={resetGraphSettings}>{tx("reset_all")}</Button>}>
      <For each={GRAPH_SETTINGS_SECTIONS}>
        {(section) => (
          <Section title={tx(`section.${section.title}`)}>
            <For each={section.fields}>
              {(field) => ("min" in field ? <SliderRow field={field} /> : <SwitchRow field={field} />)}
            </For>
          </Section>
        )}
      </For>
    </Page>
  );
}

function SliderRow(props: { field: SliderField }) {
  const value = () => graphSettings()[props.field.key];
  const changed = () => value() !== GRAPH_SETTINGS_DEFAULTS[props.field.key];
  const label = () => tx(`field.${props.field.label}`);
  return (
    <FieldRow
      label={label()}
      labelClass={changed() ? "graph-settings-changed" : undefined}
      control={
        <div class="graph-settings-slider">
          <input
            type="range"
            aria-label={label()}
            min={props.field.min}
            max={props.field.max}
            step={props.field.step}
            value={value()}
            onInput={(e) => {
              const v = Number.parseFloat(e.currentTarget.value);
              if (!Number.isNaN(v)) setGraphSetting(props.field.key, v);
            }}
          />
          <span class="graph-settings-value" classList={{ changed: changed() }}>
            {formatSliderValue(value(), props.field.step)}
          </span>
        </div>
      }
    />
  );
}

function SwitchRow(props: { field: SwitchField }) {
  return (
    <FieldRow
      label={tx(`field.${props.field.label}`)}
      control={<Switch on={graphSettings()[props.field.key]} onChange={(on) => setGraphSetting(props.field.key, on)} />}
    />
  );
}

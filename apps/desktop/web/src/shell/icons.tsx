// Small line icons of the shell.

import { createEffect, createSignal, onCleanup } from "solid-js";

// Path data, not elements: one element can sit in one place of the page only.
const paths: Record<string, string> = {
  file: "M4 1.5h5l3 3v10H4z M9 1.5v3h3",
  folder: "M1.5 3.5h5l1.5 1.5h6.5v8h-13z",
  chevron: "M6 4l4 4-4 4",
  plus: "M8 3v10M3 8h10",
  search: "M7 2.5a4.5 4.5 0 1 1 0 9 4.5 4.5 0 0 1 0-9zM10.5 10.5l3.5 3.5",
  graph: "M4 4l8 2M4 4l2 8M12 6l-6 6M4 4m-1.5 0a1.5 1.5 0 1 0 3 0a1.5 1.5 0 1 0-3 0",
  settings: "M8 5.5a2.5 2.5 0 1 1 0 5 2.5 2.5 0 0 1 0-5zM8 1v2M8 13v2M1 8h2M13 8h2M3 3l1.5 1.5M11.5 11.5L13 13M3 13l1.5-1.5M11.5 4.5L13 3",
  more: "M3 8h.01M8 8h.01M13 8h.01",
  close: "M4 4l8 8M12 4l-8 8",
  "folder-plus": "M1.5 3.5h5l1.5 1.5h6.5v8h-13z M8 7v4M6 9h4",
  "file-plus": "M4 1.5h5l3 3v10H4z M8 7v4M6 9h4",
  "message-square": "M2 2.5h12v8H6l-3 3v-3H2z",
  knowledge: "M2 3h5v10H2zM9 3h5v10H9z",
  generic: "M2.5 2.5h11v11h-11z",
};

export function Icon(props: { name: string; size?: number; class?: string }) {
  return (
    <svg
      class={props.class}
      width={props.size ?? 16}
      height={props.size ?? 16}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      stroke-width="1.3"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      <path d={paths[props.name] ?? paths.generic} />
    </svg>
  );
}

/** Eye size and the farthest a pupil wanders, in units of the 1080-unit drawing. */
export const EYE = 59;
export const WANDER = 28.4553;
const WANDER_MS = 400;
const BLINK_MS = 150;

/** A pupil offset: a random direction, between half and all of the wander distance. */
export function wanderOffset(random: () => number): { dx: number; dy: number } {
  const angle = random() * 2 * Math.PI;
  const distance = WANDER * (0.5 + random() * 0.5);
  return { dx: distance * Math.cos(angle), dy: distance * Math.sin(angle) };
}

/** One eye's height: the eye size times a random factor between 0.6 and 1.4. */
export function eyeHeight(random: () => number): number {
  return EYE * (0.6 + random() * 0.8);
}

/** The application mark: a rounded face with two eyes, which wander while `lively` holds. */
export function Logo(props: { width: number; class?: string; lively?: () => boolean }) {
  const [offset, setOffset] = createSignal({ dx: 0, dy: 0 });
  const [heights, setHeights] = createSignal<[number, number]>([EYE, EYE]);
  createEffect(() => {
    if (!props.lively?.()) {
      setOffset({ dx: 0, dy: 0 });
      setHeights([EYE, EYE]);
      return;
    }
    const wander = setInterval(() => setOffset(wanderOffset(Math.random)), WANDER_MS);
    const blink = setInterval(() => {
      const which = Math.random() < 0.5 ? 0 : 1;
      setHeights((h) => (which === 0 ? [eyeHeight(Math.random), h[1]] : [h[0], eyeHeight(Math.random)]));
    }, BLINK_MS);
    onCleanup(() => {
      clearInterval(wander);
      clearInterval(blink);
    });
  });
  const eye = (cx: number, i: 0 | 1) => (
    <ellipse
      cx={cx + offset().dx}
      cy={500 + offset().dy}
      rx={EYE}
      ry={heights()[i]}
      fill="currentColor"
      data-testid="logo-eye"
    />
  );
  return (
    <svg class={props.class} width={props.width} viewBox="0 0 1080 1080" aria-hidden="true">
      <rect x="140" y="140" width="800" height="800" rx="220" fill="none" stroke="currentColor" stroke-width="60" />
      {eye(410, 0)}
      {eye(670, 1)}
    </svg>
  );
}

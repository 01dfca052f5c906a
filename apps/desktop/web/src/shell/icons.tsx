// Small line icons of the shell.

import type { JSX } from "solid-js";

const paths: Record<string, JSX.Element> = {
  file: <path d="M4 1.5h5l3 3v10H4z M9 1.5v3h3" />,
  folder: <path d="M1.5 3.5h5l1.5 1.5h6.5v8h-13z" />,
  chevron: <path d="M6 4l4 4-4 4" />,
  plus: <path d="M8 3v10M3 8h10" />,
  search: <path d="M7 2.5a4.5 4.5 0 1 1 0 9 4.5 4.5 0 0 1 0-9zM10.5 10.5l3.5 3.5" />,
  graph: <path d="M4 4l8 2M4 4l2 8M12 6l-6 6M4 4m-1.5 0a1.5 1.5 0 1 0 3 0a1.5 1.5 0 1 0-3 0" />,
  settings: <path d="M8 5.5a2.5 2.5 0 1 1 0 5 2.5 2.5 0 0 1 0-5zM8 1v2M8 13v2M1 8h2M13 8h2M3 3l1.5 1.5M11.5 11.5L13 13M3 13l1.5-1.5M11.5 4.5L13 3" />,
  more: <path d="M3 8h.01M8 8h.01M13 8h.01" />,
  close: <path d="M4 4l8 8M12 4l-8 8" />,
  "folder-plus": <path d="M1.5 3.5h5l1.5 1.5h6.5v8h-13z M8 7v4M6 9h4" />,
  "file-plus": <path d="M4 1.5h5l3 3v10H4z M8 7v4M6 9h4" />,
  "message-square": <path d="M2 2.5h12v8H6l-3 3v-3H2z" />,
  knowledge: <path d="M2 3h5v10H2zM9 3h5v10H9z" />,
  generic: <path d="M2.5 2.5h11v11h-11z" />,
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
      {paths[props.name] ?? paths.generic}
    </svg>
  );
}

/** The application mark: a rounded face with two eyes. */
export function Logo(props: { width: number; class?: string }) {
  return (
    <svg class={props.class} width={props.width} viewBox="0 0 1080 1080" aria-hidden="true">
      <rect x="140" y="140" width="800" height="800" rx="220" fill="none" stroke="currentColor" stroke-width="60" />
      <ellipse cx="410" cy="500" rx="59" ry="59" fill="currentColor" />
      <ellipse cx="670" cy="500" rx="59" ry="59" fill="currentColor" />
    </svg>
  );
}

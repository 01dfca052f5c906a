// The list plug-ins of the editor: marker presses toggle only task items, and copied lists are
// native HTML lists with a task item's checkbox moved into its first paragraph or heading.

import {
  createListRenderingPlugin,
  createSafariInputMethodWorkaroundPlugin,
  handleListMarkerMouseDown,
  ListDOMSerializer,
  unwrapListSlice,
  type ListAttributes,
} from "prosemirror-flat-list";
import type { Fragment, Schema } from "prosemirror-model";
import { Plugin } from "prosemirror-state";

const toggleTask = (node: { attrs: Record<string, unknown> }) => {
  const attrs = node.attrs as ListAttributes;
  return attrs.kind === "task" ? { ...attrs, checked: !attrs.checked } : attrs;
};

/** Moves each task item's state into a checkbox at the start of its first paragraph or heading. */
export function placeTaskCheckboxes(root: ParentNode): void {
  for (const li of Array.from(root.querySelectorAll('li[data-list-kind="task"]'))) {
    const first = li.querySelector(":scope > p, :scope > h1, :scope > h2, :scope > h3, :scope > h4, :scope > h5, :scope > h6");
    if (!first || first.querySelector(':scope > input[type="checkbox"]')) continue;
    const box = li.ownerDocument.createElement("input");
    box.type = "checkbox";
    if (li.hasAttribute("data-list-checked")) box.setAttribute("checked", "");
    first.insertBefore(box, first.firstChild);
  }
}

class TaskListSerializer extends ListDOMSerializer {
  static override fromSchema(schema: Schema): TaskListSerializer {
    const cached = schema.cached as { taskListSerializer?: TaskListSerializer };
    return (cached.taskListSerializer ??= new TaskListSerializer(ListDOMSerializer.nodesFromSchema(schema), ListDOMSerializer.marksFromSchema(schema)));
  }
  override serializeFragment(fragment: Fragment, options?: { document?: Document }, target?: HTMLElement | DocumentFragment) {
    const out = super.serializeFragment(fragment, options, target);
    placeTaskCheckboxes(out);
    return out;
  }
}

export function listPlugins(schema: Schema): Plugin[] {
  return [
    new Plugin({
      props: { handleDOMEvents: { mousedown: (view, event) => handleListMarkerMouseDown({ view, event, onListClick: toggleTask }) } },
    }),
    createListRenderingPlugin(),
    new Plugin({ props: { clipboardSerializer: TaskListSerializer.fromSchema(schema), transformCopied: unwrapListSlice } }),
    createSafariInputMethodWorkaroundPlugin(),
  ];
}

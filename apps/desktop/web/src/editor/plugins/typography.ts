// The built-in plug-in "typography": ligatures drawn over common character sequences.

import type { PluginManifest } from "../../plugins/types";
import { ligaturePlugin } from "../typography/ligatures";

export const typographyPlugin: PluginManifest = {
  id: "typography",
  name: "Typography",
  version: "0.2.0",
  description: "Visual ligatures for common sequences (→ ← ⇒ — … and more)",
  canDisable: true,
  editor: { extension: () => ligaturePlugin() },
};

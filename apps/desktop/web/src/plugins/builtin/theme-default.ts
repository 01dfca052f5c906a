import type { PluginManifest } from "../types";

export const themeDefault: PluginManifest = {
  id: "theme-default",
  name: "Default Theme",
  version: "0.1.0",
  description: "Built-in Tavo dark and light themes",
  canDisable: false,
  themes: [
    {
      id: "tavo-default",
      name: "Tavo Default",
      author: "Tavo",
      variants: [
        { name: "Tavo Dark", appearance: "dark" },
        { name: "Tavo Light", appearance: "light" },
      ],
    },
  ],
};

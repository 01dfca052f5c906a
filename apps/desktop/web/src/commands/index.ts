import { settings } from "../settings/store";
import { createCommandRegistry } from "./registry";

/** The application's command registry; stored key overrides apply from registration on. */
export const commandRegistry = createCommandRegistry(() => settings.state.keybindings.overrides);

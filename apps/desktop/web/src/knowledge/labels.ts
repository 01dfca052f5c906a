// Labels shared by the knowledge plug-in's commands and its panel.

export const INIT_COMMAND_LABEL = "Initialize Rozeza Riziz";

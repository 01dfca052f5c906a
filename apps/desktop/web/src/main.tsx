import { render } from "solid-js/web";
import "./styles/index.css";
import "./shell";
import "./updater";
import { App } from "./app/App";
import { watchSystemScheme } from "./theme/theme";

watchSystemScheme();
const root = document.getElementById("root");
if (root) render(() => <App />, root);

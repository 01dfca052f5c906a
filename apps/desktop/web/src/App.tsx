import { createSignal, onMount } from "solid-js";
import { hasBridge, invoke } from "./platform/bridge";

// Minimal root until the application shell lands: proves the page talks to the native side.
export function App() {
  const [status, setStatus] = createSignal("starting");
  onMount(async () => {
    if (!hasBridge()) {
      setStatus("no bridge");
      return;
    }
    try {
      await invoke("app_settings_get");
      setStatus("ready");
    } catch (err) {
      setStatus(String(err));
    }
  });
  return (
    <div id="app-status" data-status={status()} style={{ color: "#ddd", "font-family": "sans-serif", padding: "24px" }}>
      Tavo — {status()}
    </div>
  );
}

// Mirrors the page's tool registry into the native assistant as proxy tools, one
// synchronisation after another, and answers the native side's proxy calls.

import type { ProxyToolRegistry } from "../plugins/builtin/tool-registry";
import type { Invoke } from "./types";
import { errorText } from "./types";

export interface ProxyBridgeDeps {
  registry: ProxyToolRegistry;
  invoke: Invoke;
  /** Subscribes to "ai:proxy-tool-call"; answers the stop function. */
  listenProxyCalls: (handler: (payload: unknown) => void) => () => void;
  /** Runs after every synchronisation. */
  onSynced?: () => void;
}

export interface ProxyBridge {
  /** Settles when every synchronisation scheduled so far has run. */
  idle(): Promise<void>;
  dispose(): void;
}

export function startProxyBridge(deps: ProxyBridgeDeps): ProxyBridge {
  const { registry, invoke } = deps;
  let mirrored = new Set<string>();
  let disposed = false;
  let chain: Promise<void> = Promise.resolve();

  const unregister = (name: string) =>
    invoke("plugin:tavo-ai|ai_unregister_proxy_tool", { name }).catch((err) =>
      console.error("[ai-chat] failed to unregister proxy tool", name, err),
    );

  async function synchronise() {
    if (disposed) return;
    const kept = registry.list().filter((r) => r.aiEnabled !== false);
    const keptNames = new Set(kept.map((r) => r.name));
    await Promise.all([...mirrored].filter((n) => !keptNames.has(n)).map(unregister));
    const next = new Set<string>();
    await Promise.all(
      kept.map((r) =>
        invoke("plugin:tavo-ai|ai_register_proxy_tool", {
          descriptor: { toolId: r.toolId, name: r.name, description: r.description, parameters: r.parameters, category: r.category },
        }).then(
          () => void next.add(r.name),
          (err) => console.error("[ai-chat] failed to register proxy tool", r.name, err),
        ),
      ),
    );
    if (disposed) {
      // Disposed while registering: what this run added is taken back too.
      await Promise.all([...next].map(unregister));
      return;
    }
    mirrored = next;
    deps.onSynced?.();
  }

  const schedule = () => {
    chain = chain.then(synchronise).catch((err) => console.error("[ai-chat] proxy tool sync failed", err));
  };

  const submit = (callId: string, output: string, isError: boolean) =>
    invoke("plugin:tavo-ai|ai_submit_proxy_tool_result", { callId, output, isError });

  async function runCall(payload: unknown) {
    const p = (payload ?? {}) as Record<string, unknown>;
    const callId = typeof p.callId === "string" ? p.callId : null;
    const toolName = typeof p.toolName === "string" ? p.toolName : "";
    if (!callId) return;
    const handler = registry.getHandler(toolName);
    if (!handler) {
      await submit(callId, `No handler registered for proxy tool: ${toolName}`, true).catch(() => {});
      return;
    }
    try {
      const args = (p.arguments ?? {}) as Record<string, unknown>;
      const output = await handler(args);
      await submit(callId, typeof output === "string" ? output : String(output), false);
    } catch (err) {
      await submit(callId, errorText(err), true).catch(() => {});
    }
  }

  const unsubscribe = registry.subscribe(schedule);
  const stopListening = deps.listenProxyCalls((payload) => void runCall(payload));
  schedule();

  return {
    idle: () => chain,
    dispose() {
      if (disposed) return;
      disposed = true;
      unsubscribe();
      stopListening();
      const names = [...mirrored];
      mirrored = new Set();
      void Promise.all(names.map(unregister));
    },
  };
}

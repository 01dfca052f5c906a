// Each active plug-in context's own command call, by plug-in id, so one plug-in can ask for
// something on behalf of another through that one's context.

import { invoke as invokePage } from "../platform/bridge";

export type Invoker = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

const invokers = new Map<string, Invoker>();

export function setContextInvoker(pluginId: string, invoke: Invoker): void {
  invokers.set(pluginId, invoke);
}

/**
 * Calls a command through the context of `pluginId` when that plug-in has one (so the native
 * side sees the call as that plug-in's); otherwise as a plain page call.
 */
export function invokeThroughContext<T = unknown>(pluginId: string, name: string, args: Record<string, unknown> = {}): Promise<T> {
  const own = invokers.get(pluginId);
  return own ? own<T>(name, args) : invokePage<T>(name, args);
}

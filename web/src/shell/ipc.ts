// Command and event access for every screen: whether the page runs inside the desktop program,
// the shell's command function, fire-and-forget calls and events.
import { backendReachable } from "./connection";

export type InvokeFn = (command: string, args?: Record<string, unknown>) => Promise<unknown>;
export type Unlisten = () => void;
export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

interface ShellGlobal {
  invoke: InvokeFn;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
}

function shellGlobal(): ShellGlobal | undefined {
  return (globalThis as unknown as { __VELMORA__?: ShellGlobal }).__VELMORA__;
}

/** Decided once at load: the shell injects its global object before any page script runs. */
export const insideShell: boolean = shellGlobal() !== undefined;

let kept: InvokeFn | undefined;
let attempted = false;

/** The shell's command function, loaded on the first call; nothing outside the shell. */
export function getInvoker(): InvokeFn | undefined {
  if (!insideShell) return undefined;
  if (attempted) return kept;
  attempted = true;
  try {
    const g = shellGlobal();
    if (!g || typeof g.invoke !== "function") throw new Error("the shell's invoke function is missing");
    kept = g.invoke.bind(g);
  } catch (e) {
    console.warn("[IPC] the shell's script interface could not be loaded:", e);
    kept = undefined;
  }
  return kept;
}

/** The kept command function, without loading it. */
export function currentInvoker(): InvokeFn | undefined {
  return kept;
}

/** Calls `command` when the command function is kept, ignoring its result; failures only warn. */
export function invokeQuiet(command: string, args?: Record<string, unknown>): void {
  const fn = kept;
  if (!fn || !backendReachable()) return;
  fn(command, args).catch((e) => console.warn("[IPC] " + command + " failed:", e));
}

/** Subscribes to a back-end event; a failure counts as having no events. */
export async function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<Unlisten> {
  const g = shellGlobal();
  if (!g) return () => {};
  return g.listen(event, handler as (e: ShellEvent) => void);
}

/** Sends an event to the back end. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  const g = shellGlobal();
  if (!g) return;
  await g.emit(event, payload);
}

/** The shell's own commands (window, application, process, opener). */
export function shellCommand(name: string, args?: Record<string, unknown>): Promise<unknown> {
  const fn = getInvoker();
  if (!fn) return Promise.reject(new Error("not inside the desktop program"));
  return fn("shell:" + name, args);
}

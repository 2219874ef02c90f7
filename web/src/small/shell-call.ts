// The shell's command entry point for the small on-demand scripts.
export function call(name: string, args?: Record<string, unknown>): Promise<unknown> {
  const g = (globalThis as any).__VELMORA__;
  if (!g) return Promise.reject(new Error("not inside the desktop program"));
  return g.invoke("shell:" + name, args);
}

// Test support: a recording command function and an in-memory local storage.
export interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

export type Answer = unknown | ((args: Record<string, unknown> | undefined) => unknown);

/** A command function that records every call and answers from a table (errors reject). */
export function fakeInvoker(answers: Record<string, Answer> = {}) {
  const calls: Call[] = [];
  const fn = (cmd: string, args?: Record<string, unknown>): Promise<unknown> => {
    calls.push({ cmd, args });
    if (!(cmd in answers)) return Promise.resolve(null);
    const a = answers[cmd];
    try {
      const v = typeof a === "function" ? (a as (x: unknown) => unknown)(args) : a;
      if (v instanceof Error) return Promise.reject(v);
      return Promise.resolve(v);
    } catch (e) {
      return Promise.reject(e);
    }
  };
  return { fn, calls, answers, names: () => calls.map((c) => c.cmd), of: (cmd: string) => calls.filter((c) => c.cmd === cmd) };
}

export function installMemoryStorage(): Map<string, string> {
  const m = new Map<string, string>();
  (globalThis as unknown as { localStorage: Storage }).localStorage = {
    getItem: (k: string) => (m.has(k) ? m.get(k)! : null),
    setItem: (k: string, v: string) => void m.set(k, String(v)),
    removeItem: (k: string) => void m.delete(k),
    clear: () => m.clear(),
    key: (i: number) => [...m.keys()][i] ?? null,
    get length() {
      return m.size;
    },
  } as Storage;
  return m;
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

/** Captures console.warn calls while `fn` runs. */
export function captureWarnings(): { lines: string[]; restore(): void } {
  const lines: string[] = [];
  const orig = console.warn;
  console.warn = (...a: unknown[]) => void lines.push(a.map((x) => (x instanceof Error ? x.message : String(x))).join(" "));
  return { lines, restore: () => (console.warn = orig) };
}

// Checks for script features that older web engines lack and fills in what can be filled.

function define(target: object, name: string, value: unknown): void {
  Object.defineProperty(target, name, { value, writable: true, configurable: true, enumerable: false });
}

function relativeAt<T>(this: ArrayLike<T>, index: number): T | undefined {
  const len = this.length;
  let i = Math.trunc(index) || 0;
  if (i < 0) i += len;
  if (i < 0 || i >= len) return undefined;
  return this[i];
}

export function deepClone(value: unknown, seen = new Map<unknown, unknown>()): unknown {
  if (typeof value === "function" || typeof value === "symbol") {
    throw new TypeError(typeof value + " could not be cloned");
  }
  if (value === null || typeof value !== "object") return value;
  if (seen.has(value)) return seen.get(value);
  if (value instanceof Date) {
    const d = new Date(value.getTime());
    seen.set(value, d);
    return d;
  }
  if (value instanceof RegExp) {
    const r = new RegExp(value.source, value.flags);
    seen.set(value, r);
    return r;
  }
  if (value instanceof ArrayBuffer) {
    const b = value.slice(0);
    seen.set(value, b);
    return b;
  }
  if (ArrayBuffer.isView(value)) {
    const v = value as unknown as { buffer: ArrayBuffer; byteOffset: number; byteLength: number; constructor: any; length?: number };
    const buf = v.buffer.slice(v.byteOffset, v.byteOffset + v.byteLength);
    const copy = value instanceof DataView ? new DataView(buf) : new v.constructor(buf);
    seen.set(value, copy);
    return copy;
  }
  if (value instanceof Map) {
    const m = new Map();
    seen.set(value, m);
    for (const [k, v] of value) m.set(deepClone(k, seen), deepClone(v, seen));
    return m;
  }
  if (value instanceof Set) {
    const s = new Set();
    seen.set(value, s);
    for (const v of value) s.add(deepClone(v, seen));
    return s;
  }
  if (Array.isArray(value)) {
    const a: unknown[] = [];
    seen.set(value, a);
    for (let i = 0; i < value.length; i++) a[i] = deepClone(value[i], seen);
    return a;
  }
  const o: Record<string, unknown> = {};
  seen.set(value, o);
  for (const k of Object.keys(value)) o[k] = deepClone((value as Record<string, unknown>)[k], seen);
  return o;
}

function lookbehindSupported(): boolean {
  try {
    new RegExp("(?<=a)b");
    return true;
  } catch {
    return false;
  }
}

/** Lists the missing features by name and fills in all but look-behind. `g` is the global object. */
export function checkAndFillNatives(g: any = globalThis): string[] {
  const missing: string[] = [];
  if (typeof g.structuredClone !== "function") {
    missing.push("structuredClone");
    define(g, "structuredClone", (v: unknown) => deepClone(v));
  }
  if (typeof g.Array.prototype.at !== "function") {
    missing.push("Array.prototype.at");
    define(g.Array.prototype, "at", relativeAt);
  }
  if (typeof g.String.prototype.at !== "function") {
    missing.push("String.prototype.at");
    define(g.String.prototype, "at", relativeAt);
  }
  const typedProto = Object.getPrototypeOf(g.Int8Array.prototype);
  if (typeof typedProto.at !== "function") {
    missing.push("TypedArray.prototype.at");
    define(typedProto, "at", relativeAt);
  }
  if (typeof g.Object.hasOwn !== "function") {
    missing.push("Object.hasOwn");
    define(g.Object, "hasOwn", (o: object, k: PropertyKey) => Object.prototype.hasOwnProperty.call(o, k));
  }
  if (typeof g.Array.prototype.findLast !== "function") {
    missing.push("Array.prototype.findLast");
    define(g.Array.prototype, "findLast", function (this: unknown[], fn: (v: unknown, i: number, a: unknown[]) => unknown, thisArg?: unknown) {
      for (let i = this.length - 1; i >= 0; i--) if (fn.call(thisArg, this[i], i, this)) return this[i];
      return undefined;
    });
  }
  if (typeof g.Array.prototype.findLastIndex !== "function") {
    missing.push("Array.prototype.findLastIndex");
    define(g.Array.prototype, "findLastIndex", function (this: unknown[], fn: (v: unknown, i: number, a: unknown[]) => unknown, thisArg?: unknown) {
      for (let i = this.length - 1; i >= 0; i--) if (fn.call(thisArg, this[i], i, this)) return i;
      return -1;
    });
  }
  if (!lookbehindSupported()) missing.push("regex lookbehind (WebKit < 16.4)");
  return missing;
}

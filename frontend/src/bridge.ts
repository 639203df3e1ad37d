// Typed access to the native bridge that the shell injects before the page's
// own scripts run. Commands answer with JSON; a failure rejects with the
// error's text.

export type Unlisten = () => void;

export interface NativeBridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __QM__?: NativeBridge;
  }
}

export function bridge(): NativeBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__QM__;
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) throw new Error('native bridge is not available');
  return b.invoke<T>(cmd, args);
}

export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const b = bridge();
  if (!b) throw new Error('native bridge is not available');
  return b.listen<T>(event, handler);
}

/** Text of a rejected call: the native side rejects with a string. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

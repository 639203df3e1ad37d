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

/** Inside the desktop shell: its bridge object is on the window. */
export function isDesktopApp(): boolean {
  return bridge() !== undefined;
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

/**
 * Text of a rejected call: the native side rejects with a string, the page's
 * own code with an Error. Anything else carries no text a person can read (a
 * record would show as raw JSON or "[object Object]"), so it gives "" and the
 * caller's own message stands in.
 */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (typeof e === 'object' && e !== null) {
    const m = (e as { message?: unknown }).message;
    if (typeof m === 'string') return m;
  }
  return '';
}

/** The error's own text, or the fallback when it has none. */
export function messageOr(e: unknown, fallback: string): string {
  const text = errorText(e).trim();
  return text === '' ? fallback : text;
}

export enum LogLevel {
  Trace = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
}

/** A record in the program's log; best effort, and nothing in a browser. */
export function logRecord(level: LogLevel, message: string): void {
  const b = bridge();
  if (!b) return;
  const location = new Error().stack?.split('\n')[2]?.trim() ?? 'webview';
  b.invoke('plugin:log|log', { level, message, location, file: null, line: null, keyValues: {} }).catch(() => {});
}

/** Only web and well-formed ipfs links leave the page. */
export function openableUrl(text: string): URL | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol === 'http:' || url.protocol === 'https:') return url;
  if (url.protocol === 'ipfs:') {
    if (url.username || url.password) return null;
    return /^[A-Za-z0-9]+$/.test(url.host) ? url : null;
  }
  return null;
}

export async function openUrl(text: string): Promise<void> {
  const url = openableUrl(text);
  if (!url) throw new Error(`Not an openable link: ${text}`);
  const b = bridge();
  if (b) {
    await b.invoke('plugin:opener|open_url', { url: url.href });
  } else {
    window.open(url.href, '_blank', 'noopener');
  }
}

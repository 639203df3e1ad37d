// The diagnostics copy: the page's own fields with the native report merged
// over them, as indented JSON on the clipboard.
import type { AppContext } from './context';

export const CACHE_SCHEMA = 1;
const recentErrors: string[] = [];

export function noteError(text: string): void {
  recentErrors.push(text.slice(0, 500));
  if (recentErrors.length > 20) recentErrors.shift();
}

export interface PageFields {
  appVersion: string;
  chainId: number;
  gatewayHost: string;
}

export async function buildDiagnostics(ctx: Pick<AppContext, 'desktop' | 'invoke'>, f: PageFields): Promise<string> {
  const own: Record<string, unknown> = {
    appVersion: f.appVersion,
    production: import.meta.env?.PROD ?? true,
    chainId: f.chainId,
    gatewayHost: f.gatewayHost,
    routing: ctx.desktop ? 'desktop' : 'web',
    cacheSchema: CACHE_SCHEMA,
    errors: [...recentErrors],
  };
  let report: Record<string, unknown> = own;
  if (ctx.desktop) {
    try {
      const native = await ctx.invoke<unknown>('collect_diagnostics');
      if (typeof native === 'object' && native !== null && !Array.isArray(native)) {
        const n = native as Record<string, unknown>;
        if (typeof n.flavor === 'string' && n.flavor !== '') own.routing = n.flavor;
        report = { ...n, ...own };
      }
    } catch {
      report = own;
    }
  }
  return JSON.stringify(report, null, 2) + '\n';
}

/**
 * Puts text on the clipboard. The write starts at once, inside the person's
 * click, with the text still being made: a webview only lets a page write the
 * clipboard during a gesture, and the report waits for a native command.
 */
export async function copyText(text: Promise<string>): Promise<boolean> {
  const clip = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
  if (clip && typeof clip.write === 'function' && typeof ClipboardItem !== 'undefined') {
    try {
      const blob = text.then((t) => new Blob([t], { type: 'text/plain' }));
      await clip.write([new ClipboardItem({ 'text/plain': blob })]);
      return true;
    } catch {
      // Falls through to the other ways.
    }
  }
  const value = await text;
  try {
    if (clip && typeof clip.writeText === 'function') {
      await clip.writeText(value);
      return true;
    }
  } catch {
    // Falls through to the selection copy.
  }
  const area = document.createElement('textarea');
  area.value = value;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

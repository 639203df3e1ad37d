// The page's HTTP: the network's gateway through gateway_http_post, a local
// IPFS API by fetch first and through kubo_http_post when the webview cannot
// reach it, everything else by fetch.
import { GATEWAY_AUTH_BASE } from '../config';

export type Route = 'gateway' | 'kubo' | 'fetch';
export const DEFAULT_TIMEOUT_MS = 30_000;

const KUBO_PORTS = new Set(['15001', '25201']);
const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);

function under(url: URL, base: URL): boolean {
  if (url.origin !== base.origin) return false;
  const root = base.pathname.replace(/\/+$/, '');
  return url.pathname === root || url.pathname.startsWith(root + '/');
}

export function isGatewayUrl(text: string, authBase: string = GATEWAY_AUTH_BASE): boolean {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  if (url.username || url.password) return false;
  return under(url, new URL(authBase));
}

export function isLocalKuboApiUrl(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return (
    url.protocol === 'http:' &&
    LOOPBACK.has(url.hostname) &&
    KUBO_PORTS.has(url.port) &&
    url.username === '' &&
    url.password === '' &&
    (url.pathname === '/api/v0' || url.pathname.startsWith('/api/v0/'))
  );
}

export function routeFor(url: string, authBase: string = GATEWAY_AUTH_BASE): Route {
  if (isGatewayUrl(url, authBase)) return 'gateway';
  if (isLocalKuboApiUrl(url)) return 'kubo';
  return 'fetch';
}

/** A failure of the network itself, as the browsers word it, not an HTTP answer. */
export function isNetworkError(e: unknown): boolean {
  if (e instanceof TypeError) return true;
  const text = (e instanceof Error ? e.message : typeof e === 'string' ? e : '').toLowerCase();
  return text.includes('failed to fetch') || text.includes('networkerror') || text.includes('load failed');
}

export interface FlatRequest {
  url: string;
  headers: Record<string, string>;
  body: number[] | null;
}

function hasHeader(h: Record<string, string>, name: string): boolean {
  return Object.keys(h).some((k) => k.toLowerCase() === name);
}

/** The request as the two commands take it: headers as an object, the body as byte values. */
export async function flattenRequest(url: string, init: RequestInit = {}): Promise<FlatRequest> {
  const headers: Record<string, string> = {};
  new Headers(init.headers).forEach((v, k) => {
    headers[k] = v;
  });
  const body = init.body;
  let bytes: Uint8Array | null = null;
  if (body === undefined || body === null) {
    bytes = null;
  } else if (typeof body === 'string') {
    bytes = new TextEncoder().encode(body);
  } else if (typeof FormData !== 'undefined' && body instanceof FormData) {
    // The multipart encoding and its boundary, as fetch itself would send them.
    const encoded = new Response(body);
    bytes = new Uint8Array(await encoded.arrayBuffer());
    const type = encoded.headers.get('content-type');
    for (const k of Object.keys(headers)) if (k.toLowerCase() === 'content-type') delete headers[k];
    if (type) headers['content-type'] = type;
  } else if (typeof Blob !== 'undefined' && body instanceof Blob) {
    bytes = new Uint8Array(await body.arrayBuffer());
    if (body.type && !hasHeader(headers, 'content-type')) headers['content-type'] = body.type;
  } else {
    throw new Error('Unsupported gateway request body type');
  }
  return { url, headers, body: bytes ? Array.from(bytes) : null };
}

export interface PostAnswer {
  status: number;
  contentType?: string | null;
  body?: number[] | null;
}

/** The command's answer as a fetch Response. */
export function answerToResponse(answer: unknown): Response {
  // A Response cannot carry a status outside 200..599; an answer without one is no HTTP answer.
  const a = (typeof answer === 'object' && answer !== null ? answer : {}) as Partial<PostAnswer>;
  if (typeof a.status !== 'number' || !Number.isInteger(a.status) || a.status < 200 || a.status > 599) {
    throw new Error('The request through the desktop app got no HTTP answer.');
  }
  const noBody = a.status === 204 || a.status === 205 || a.status === 304;
  const headers: Record<string, string> = {};
  if (typeof a.contentType === 'string' && a.contentType !== '') headers['content-type'] = a.contentType;
  const body = noBody ? null : new Uint8Array(Array.isArray(a.body) ? a.body : []);
  return new Response(body, { status: a.status, headers });
}

export interface HttpDeps {
  invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T>;
  fetch: typeof fetch;
  desktop: boolean;
}

function withTimeout(init: RequestInit, ms: number): RequestInit {
  if (init.signal || typeof AbortSignal === 'undefined' || !('timeout' in AbortSignal)) return init;
  return { ...init, signal: AbortSignal.timeout(ms) };
}

/** fetch with the page's routing; on the desktop the two native roads are used as the rules say. */
export async function routedFetch(
  deps: HttpDeps,
  url: string,
  init: RequestInit = {},
  timeoutMs = DEFAULT_TIMEOUT_MS,
): Promise<Response> {
  const route = deps.desktop ? routeFor(url) : 'fetch';
  if (route === 'gateway') {
    const flat = await flattenRequest(url, init);
    return answerToResponse(await deps.invoke<unknown>('gateway_http_post', { ...flat }));
  }
  if (route === 'kubo') {
    try {
      return await deps.fetch(url, withTimeout(init, timeoutMs));
    } catch (e) {
      if (!isNetworkError(e)) throw e;
      const flat = await flattenRequest(url, init);
      return answerToResponse(await deps.invoke<unknown>('kubo_http_post', { ...flat }));
    }
  }
  return deps.fetch(url, withTimeout(init, timeoutMs));
}


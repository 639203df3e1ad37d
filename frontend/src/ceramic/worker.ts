// The catalogue worker: reads and checks the Ceramic feed on its own thread,
// so the page stays responsive however large the catalogue grows. The page
// asks with "load" and "watch"; the worker answers with "model-done" per
// model and then "result", or "error", and pushes "watch-hit" when a watched
// document shows up in the feed.
import { ALLOWED_FORMATS, CATALOGUE_MODELS } from '../config';
import { FeedLoader, type Fetch } from './feed';
import type { ToPage, ToWorker } from './messages';

/** How often the feed's tail is read while documents are watched. */
export const WATCH_POLL_MS = 2000;

/**
 * The worker's logic over a message port: loads one after another (each
 * reads on from the last), watches checked after each load and by a timer.
 */
export function serve(post: (m: ToPage) => void, fetcher: Fetch, timers = { set: setTimeout, clear: clearTimeout }) {
  const loader = new FeedLoader(fetcher, CATALOGUE_MODELS, ALLOWED_FORMATS);
  const watched = new Set<string>();
  let endpoint: string | null = null;
  let queue: Promise<unknown> = Promise.resolve();
  let timer: ReturnType<typeof setTimeout> | null = null;

  const hits = () => {
    for (const id of [...watched]) {
      const entry = loader.entry(id);
      if (!entry) continue;
      watched.delete(id);
      post({ type: 'watch-hit', id, kind: entry.kind });
    }
  };

  let formats: string[] | undefined;
  const run = (id: number | null, at: string) =>
    (queue = queue.then(async () => {
      try {
        const loaded = await loader.load(at, (model, documents) => id !== null && post({ type: 'model-done', id, model, documents }), formats);
        if (id !== null) post({ type: 'result', id, releases: loaded.releases, complete: loaded.complete });
      } catch (e) {
        if (id !== null) post({ type: 'error', id, message: e instanceof Error ? e.message : String(e) });
      }
      hits();
      schedule();
    }));

  const schedule = () => {
    if (timer !== null || watched.size === 0 || endpoint === null) return;
    timer = timers.set(() => {
      timer = null;
      if (endpoint !== null && watched.size > 0) void run(null, endpoint);
    }, WATCH_POLL_MS);
  };

  return (m: ToWorker) => {
    if (m.type === 'load') {
      endpoint = m.endpoint;
      if (Array.isArray(m.formats)) formats = m.formats.filter((f): f is string => typeof f === 'string').slice(0, 1000);
      void run(m.id, m.endpoint);
    } else if (m.type === 'watch') {
      for (const id of m.ids.slice(0, 100)) if (typeof id === 'string') watched.add(id);
      hits();
      schedule();
    } else if (m.type === 'unwatch') {
      for (const id of m.ids) watched.delete(id);
      if (watched.size === 0 && timer !== null) {
        timers.clear(timer);
        timer = null;
      }
    }
  };
}

// Started as a worker (not imported by a test): answer the page.
const scope = globalThis as unknown as { WorkerGlobalScope?: new () => unknown; postMessage(m: unknown): void; onmessage: ((e: MessageEvent<ToWorker>) => void) | null };
if (typeof scope.WorkerGlobalScope === 'function' && globalThis instanceof scope.WorkerGlobalScope) {
  const handle = serve((m) => scope.postMessage(m), (url, init) => fetch(url, init));
  scope.onmessage = (e) => handle(e.data);
}

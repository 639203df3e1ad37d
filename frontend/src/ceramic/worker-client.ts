// The page's side of the catalogue worker: one worker for the page's life,
// started on the first read, each load answered by its own id.
import type { Release } from '../catalogue';
import type { ToPage, ToWorker } from './messages';
import type { ModelKind } from './reader';

export interface CatalogueRead {
  releases: Release[];
  complete: boolean;
}

/** What reads the catalogue for the page; the worker here, the same loader in-thread in tests. */
export interface CatalogueSource {
  /** `formats`: the format names an added format may carry, when the page knows them. */
  load(endpoint: string, formats?: string[]): Promise<CatalogueRead>;
  /** Calls back once for each watched document when the feed shows it. */
  watch(ids: string[], onHit: (id: string, kind: ModelKind) => void): () => void;
}

/** A load the worker could not finish, in words for the person. */
export class WorkerLoadFailed extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'WorkerLoadFailed';
  }
}

interface PortLike {
  postMessage(m: ToWorker): void;
  onmessage: ((e: MessageEvent<ToPage>) => void) | null;
  onerror: ((e: ErrorEvent) => void) | null;
}

function startWorker(): PortLike {
  return new Worker(new URL('./worker.ts', import.meta.url), { type: 'module', name: 'catalogue' }) as unknown as PortLike;
}

export class WorkerCatalogueSource implements CatalogueSource {
  private port: PortLike | null = null;
  private next = 1;
  private readonly waiting = new Map<number, { resolve: (r: CatalogueRead) => void; reject: (e: Error) => void }>();
  private readonly watchers = new Map<string, Set<(id: string, kind: ModelKind) => void>>();

  constructor(private readonly start: () => PortLike = startWorker) {}

  private worker(): PortLike {
    if (this.port) return this.port;
    const port = this.start();
    port.onmessage = (e) => this.answer(e.data);
    // A worker that cannot start or dies fails what it owed; the next read starts a fresh one.
    port.onerror = (e) => {
      e.preventDefault?.();
      this.port = null;
      const why = new WorkerLoadFailed(`the catalogue reader stopped${e.message ? `: ${e.message}` : ''}`);
      for (const w of this.waiting.values()) w.reject(why);
      this.waiting.clear();
    };
    this.port = port;
    return port;
  }

  private answer(m: ToPage): void {
    if (m.type === 'watch-hit') {
      const fns = this.watchers.get(m.id);
      this.watchers.delete(m.id);
      for (const fn of fns ?? []) fn(m.id, m.kind);
      return;
    }
    if (m.type === 'model-done') return;
    const w = this.waiting.get(m.id);
    if (!w) return;
    this.waiting.delete(m.id);
    if (m.type === 'result') w.resolve({ releases: m.releases, complete: m.complete });
    else w.reject(new WorkerLoadFailed(m.message));
  }

  load(endpoint: string, formats?: string[]): Promise<CatalogueRead> {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.worker().postMessage({ type: 'load', id, endpoint, ...(formats ? { formats } : {}) });
    });
  }

  watch(ids: string[], onHit: (id: string, kind: ModelKind) => void): () => void {
    for (const id of ids) {
      const set = this.watchers.get(id) ?? new Set();
      set.add(onHit);
      this.watchers.set(id, set);
    }
    this.worker().postMessage({ type: 'watch', ids });
    return () => {
      const gone = ids.filter((id) => {
        const set = this.watchers.get(id);
        set?.delete(onHit);
        if (set && set.size === 0) this.watchers.delete(id);
        return !this.watchers.has(id);
      });
      if (gone.length > 0) this.port?.postMessage({ type: 'unwatch', ids: gone });
    };
  }
}

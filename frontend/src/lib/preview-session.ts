// Preview sessions as the page follows them: a counter raised before each
// play, and "preview-listen" events taken only for the newest session.

export type PreviewState = 'finding' | 'connecting' | 'playing' | 'buffering' | 'ended' | 'stopped' | 'unavailable' | 'error';

export interface PreviewFile {
  name?: string;
  // The native side sends duration_ms.
  duration_ms?: number;
  durationMs?: number;
  [key: string]: unknown;
}

export interface PreviewView {
  session: number;
  state: PreviewState;
  contentHash: string | null;
  files: PreviewFile[];
  positionMs: number;
  message: string | null;
  /** Index of the file the page asked for: events carry none the page reads. */
  file: number;
}

export interface ListenEvent {
  session: number;
  state: PreviewState;
  contentHash?: string;
  files?: PreviewFile[] | null;
  positionMs?: number;
  message?: string | null;
}

const FINAL: ReadonlySet<PreviewState> = new Set(['ended', 'stopped', 'unavailable', 'error']);

/** Whether a session in this state is over (nothing left to stop). */
export function isFinal(state: PreviewState): boolean {
  return FINAL.has(state);
}

const TEXTS: Record<Exclude<PreviewState, 'error'>, string> = {
  finding: 'Finding a peer…',
  connecting: 'Connecting to a peer…',
  playing: 'Playing',
  buffering: 'Buffering…',
  ended: 'Ended',
  stopped: 'Stopped',
  unavailable: 'No preview available.',
};

const STATES = new Set<string>([...Object.keys(TEXTS), 'error']);

export function stateText(v: Pick<PreviewView, 'state' | 'message'>): string {
  if (v.state === 'error') return typeof v.message === 'string' && v.message.trim() !== '' ? v.message : 'Preview failed.';
  return TEXTS[v.state] ?? '';
}

export class PreviewTracker {
  counter = 0;
  view: PreviewView | null = null;
  // A session whose final event was taken: a late event of it changes nothing.
  private finished = -1;

  /** Before preview_play: the counter goes up and the shown state is "finding". */
  beginPlay(contentHash: string, file = 0): PreviewView {
    this.counter += 1;
    this.view = {
      session: this.counter,
      state: 'finding',
      contentHash,
      files: this.view?.contentHash === contentHash ? this.view.files : [],
      positionMs: 0,
      message: null,
      file,
    };
    return this.view;
  }

  /** The session number preview_play answered. */
  played(session: number): void {
    if (Number.isFinite(session)) this.counter = Math.max(this.counter, session);
  }

  /** Applies an event; false when it belongs to an older session, or is no event of a known state, and changes nothing. */
  onEvent(e: ListenEvent): boolean {
    if (typeof e !== 'object' || e === null || typeof e.session !== 'number' || !Number.isFinite(e.session)) return false;
    if (typeof e.state !== 'string' || !STATES.has(e.state)) return false;
    if (e.session < this.counter) return false;
    if (this.view && e.session < this.view.session) return false;
    if (e.session === this.finished) return false;
    const files = Array.isArray(e.files) && e.files.length > 0 ? e.files : (this.view?.files ?? []);
    this.view = {
      session: e.session,
      state: e.state,
      contentHash: typeof e.contentHash === 'string' ? e.contentHash : (this.view?.contentHash ?? null),
      files,
      positionMs: typeof e.positionMs === 'number' && Number.isFinite(e.positionMs) ? e.positionMs : 0,
      message: typeof e.message === 'string' ? e.message : null,
      file: this.view?.file ?? 0,
    };
    if (isFinal(e.state)) this.finished = e.session;
    this.counter = Math.max(this.counter, e.session);
    return true;
  }

  /**
   * What to play after an event was taken: the next file of the same album
   * when the asked-for file has ended and the shown list has a further one.
   * `taken` is what onEvent answered: an ignored event never plays anything.
   */
  nextAfter(taken: boolean): { contentHash: string; file: number } | null {
    const v = this.view;
    if (!taken || !v || v.state !== 'ended' || !v.contentHash) return null;
    const next = v.file + 1;
    return next < v.files.length ? { contentHash: v.contentHash, file: next } : null;
  }

  /** A refused preview_play shows as an error, unless a newer play or event took over. */
  playFailed(session: number, text: string): void {
    if (this.view && this.view.session === session && this.view.state === 'finding') {
      this.view = { ...this.view, state: 'error', message: text };
      this.finished = session;
    }
  }

  /** A failed preview_stop shows as an error with its text. */
  stopFailed(text: string): void {
    if (this.view) this.view = { ...this.view, state: 'error', message: text };
  }
}

/**
 * Runs reconcile jobs one at a time: a request during a run repeats the run
 * once afterwards, and catalogue changes are followed after a quiet `delayMs`.
 */
export class Reconciler {
  private current: Promise<void> | null = null;
  private again = false;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly run: () => Promise<void>,
    private readonly delayMs = 3000,
    // Called through wrappers: a browser's setTimeout called as a method of
    // another object throws "Illegal invocation".
    private readonly timers = {
      set: ((fn: () => void, ms: number) => setTimeout(fn, ms)) as unknown as typeof setTimeout,
      clear: ((id: ReturnType<typeof setTimeout>) => clearTimeout(id)) as typeof clearTimeout,
    },
  ) {}

  /** A catalogue change: the run follows 3 s after the last one. */
  changed(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => {
      this.timer = null;
      void this.request();
    }, this.delayMs);
  }

  /** Runs now, or once more after the running run; settles when that run is over. */
  request(): Promise<void> {
    if (this.current) {
      this.again = true;
      return this.current;
    }
    this.current = (async () => {
      try {
        do {
          this.again = false;
          try {
            await this.run();
          } catch {
            // The next change runs it again.
          }
        } while (this.again);
      } finally {
        this.current = null;
      }
    })();
    return this.current;
  }
}

export type Reachability = 'reachable' | 'not-reachable' | 'unknown';

/** The reachability offers are reconciled with, from the IPFS node's status. */
export function reachabilityOf(status: { live?: boolean; owned?: boolean; reachableTcp?: unknown; reachability?: unknown } | null): Reachability {
  if (!status || !status.live || status.owned === false) return 'unknown';
  if (Array.isArray(status.reachableTcp) ? status.reachableTcp.length > 0 : status.reachableTcp === true) return 'reachable';
  if (status.reachability === 'public' || status.reachability === 'private') return 'not-reachable';
  return 'unknown';
}

/** The arguments of preview_offers_reconcile. */
export function reconcileArgs(reach: Reachability, catalogueComplete: boolean, published: string[]): { published: string[]; reachability: Reachability } {
  if (!catalogueComplete) return { published: [], reachability: 'unknown' };
  return { published: reach === 'reachable' ? published : [], reachability: reach };
}

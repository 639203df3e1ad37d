import { describe, expect, it, vi } from 'vitest';
import { PreviewTracker, reachabilityOf, Reconciler, reconcileArgs, stateText, type ListenEvent } from './preview-session';

describe('preview sessions', () => {
  it('ignores events of older sessions and follows the newest', () => {
    const t = new PreviewTracker();
    t.beginPlay('h1');
    t.played(5);
    expect(t.counter).toBe(5);
    const steps: [ListenEvent, boolean, string][] = [
      [{ session: 4, state: 'playing' }, false, 'finding'],
      [{ session: 5, state: 'playing', files: [{ name: '<b>1.flac</b>' }], positionMs: 10 }, true, 'playing'],
      [{ session: 5, state: 'buffering' }, true, 'buffering'],
      [{ session: 3, state: 'ended' }, false, 'buffering'],
      [{ session: 7, state: 'connecting' }, true, 'connecting'],
      [{ session: 6, state: 'error', message: 'late' }, false, 'connecting'],
    ];
    for (const [e, taken, state] of steps) {
      expect(t.onEvent(e)).toBe(taken);
      expect(t.view?.state).toBe(state);
    }
    expect(t.counter).toBe(7);
    // Files are kept from the earlier state when an event has none.
    expect(t.view?.files).toEqual([{ name: '<b>1.flac</b>' }]);
  });

  it('raises the counter before each play, and the answer raises it to at least its number', () => {
    const t = new PreviewTracker();
    expect(t.beginPlay('h').session).toBe(1);
    t.played(0);
    expect(t.counter).toBe(1);
    expect(t.beginPlay('h').session).toBe(2);
    expect(t.onEvent({ session: 1, state: 'ended' })).toBe(false);
  });

  it.each([
    ['finding', null, 'Finding a peer…'],
    ['connecting', null, 'Connecting to a peer…'],
    ['playing', null, 'Playing'],
    ['buffering', null, 'Buffering…'],
    ['ended', null, 'Ended'],
    ['stopped', null, 'Stopped'],
    ['unavailable', null, 'No preview available.'],
    ['error', 'peer went away', 'peer went away'],
    ['error', '', 'Preview failed.'],
    ['error', null, 'Preview failed.'],
  ] as const)('%s (%j) reads %j', (state, message, text) => {
    expect(stateText({ state, message })).toBe(text);
  });

  it('ignores a late event of a session that already ended, and events with no known state', () => {
    const t = new PreviewTracker();
    t.beginPlay('h');
    t.played(3);
    expect(t.onEvent({ session: 3, state: 'unavailable' })).toBe(true);
    expect(t.onEvent({ session: 3, state: 'playing', positionMs: 5 })).toBe(false);
    expect(t.onEvent({ session: 4, state: '<b>x</b>' as never })).toBe(false);
    expect(t.onEvent(null as never)).toBe(false);
    expect(stateText(t.view!)).toBe('No preview available.');
  });

  it('shows a refused play as an error only while that play is the one shown', () => {
    const t = new PreviewTracker();
    const first = t.beginPlay('h').session;
    t.playFailed(first, 'Invalid content hash.');
    expect(stateText(t.view!)).toBe('Invalid content hash.');
    // A newer play started before the older one's refusal came back.
    const older = t.beginPlay('h').session;
    t.beginPlay('h', 1);
    t.playFailed(older, 'late refusal');
    expect(t.view?.state).toBe('finding');
  });

  it('shows a failed stop as an error with its text', () => {
    const t = new PreviewTracker();
    t.beginPlay('h');
    t.stopFailed('preview_stop is not available in this build');
    expect(stateText(t.view!)).toBe('preview_stop is not available in this build');
  });
});

describe('offers reconcile', () => {
  it('never overlaps runs, repeats once for any number of requests during a run, and settles them after the repeat', async () => {
    let active = 0;
    let maxActive = 0;
    let runs = 0;
    let release!: () => void;
    const r = new Reconciler(async () => {
      runs++;
      active++;
      maxActive = Math.max(maxActive, active);
      if (runs === 1) await new Promise<void>((res) => (release = res));
      active--;
    });
    const first = r.request();
    await Promise.resolve();
    const during = Promise.all([r.request(), r.request(), r.request()]);
    release();
    // A caller that asked during the first run sees the repeat done.
    await during;
    expect([runs, maxActive]).toEqual([2, 1]);
    await first;
    await r.request();
    expect(runs).toBe(3);
  });

  it('follows catalogue changes 3 s after the last one', async () => {
    const pending = new Map<number, () => void>();
    let next = 0;
    const timers = {
      set: ((fn: () => void, ms: number) => {
        expect(ms).toBe(3000);
        pending.set(++next, fn);
        return next;
      }) as unknown as typeof setTimeout,
      clear: ((id: number) => pending.delete(id)) as unknown as typeof clearTimeout,
    };
    let runs = 0;
    const r = new Reconciler(async () => void runs++, 3000, timers);
    r.changed();
    r.changed();
    r.changed();
    expect(pending.size).toBe(1);
    for (const fn of pending.values()) fn();
    await Promise.resolve();
    expect(runs).toBe(1);
  });

  it("follows a change with the page's own timers, which refuse to be called as methods of another object", async () => {
    const real = globalThis.setTimeout;
    // As in a browser: setTimeout with a foreign "this" throws "Illegal invocation".
    vi.stubGlobal('setTimeout', function (this: unknown, fn: () => void, ms: number) {
      if (this !== undefined && this !== globalThis) throw new TypeError('Illegal invocation');
      return real(fn, ms);
    });
    try {
      let runs = 0;
      const r = new Reconciler(async () => void runs++, 1);
      expect(() => r.changed()).not.toThrow();
      await new Promise((res) => real(res, 20));
      expect(runs).toBe(1);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it.each([
    [null, 'unknown'],
    [{ live: false, reachableTcp: ['/ip4/1.2.3.4/tcp/14001'] }, 'unknown'],
    [{ live: true, owned: false, reachableTcp: ['/ip4/1.2.3.4/tcp/14001'] }, 'unknown'],
    [{ live: true, owned: true, reachableTcp: ['/ip4/1.2.3.4/tcp/14001'] }, 'reachable'],
    [{ live: true, owned: true, reachableTcp: [], reachability: 'public' }, 'not-reachable'],
    [{ live: true, owned: true, reachableTcp: [], reachability: 'private' }, 'not-reachable'],
    [{ live: true, owned: true, reachableTcp: [], reachability: 'unknown' }, 'unknown'],
  ])('node %j is %s', (status, reach) => {
    expect(reachabilityOf(status)).toBe(reach);
  });

  it.each([
    ['reachable', true, { published: ['h1'], reachability: 'reachable' }],
    ['not-reachable', true, { published: [], reachability: 'not-reachable' }],
    ['reachable', false, { published: [], reachability: 'unknown' }],
  ] as const)('%s with a complete catalogue %s sends %j', (reach, complete, args) => {
    expect(reconcileArgs(reach, complete, ['h1'])).toEqual(args);
  });
});

describe('playing the next file', () => {
  const files = [{ name: '1.flac', duration_ms: 1000 }, { name: '2.flac', duration_ms: 2000 }, { name: '3.flac', duration_ms: 3000 }];

  // Each case: the file asked for, then events (after a play answered with
  // session 5); what the last taken event leads to.
  it.each([
    ['the next file after the first ended', 0, [{ session: 5, state: 'playing', files }, { session: 5, state: 'ended' }], { contentHash: 'h', file: 1 }],
    ['nothing after the last file', 2, [{ session: 5, state: 'playing', files }, { session: 5, state: 'ended' }], null],
    ['nothing when no files are known', 0, [{ session: 5, state: 'ended' }], null],
    ['nothing when stopped', 0, [{ session: 5, state: 'playing', files }, { session: 5, state: 'stopped' }], null],
    ['nothing on an error', 0, [{ session: 5, state: 'playing', files }, { session: 5, state: 'error', message: 'gone' }], null],
    // An older session's "ended" (the file played before this one) is ignored.
    ['nothing on an older session ending', 0, [{ session: 5, state: 'playing', files }, { session: 4, state: 'ended', files }], null],
    // Its "ended" cannot be taken twice: the second one plays nothing more.
    ['nothing on a repeated ended', 0, [{ session: 5, state: 'playing', files }, { session: 5, state: 'ended' }, { session: 5, state: 'ended' }], null],
    // Files kept from the session's earlier events when "ended" has none.
    ['the next file with files from an earlier event', 1, [{ session: 5, state: 'connecting', files }, { session: 5, state: 'ended', files: [] }], { contentHash: 'h', file: 2 }],
  ] as [string, number, ListenEvent[], unknown][])('%s', (_name, file, events, want) => {
    const t = new PreviewTracker();
    t.beginPlay('h', file);
    t.played(5);
    let next: unknown = null;
    for (const e of events) next = t.nextAfter(t.onEvent(e));
    expect(next).toEqual(want);
  });

  it('keeps the asked-for index across events and follows a new play, whatever order events arrive in', () => {
    const t = new PreviewTracker();
    t.beginPlay('h', 0);
    t.played(1);
    expect(t.nextAfter(t.onEvent({ session: 1, state: 'playing', files }))).toBeNull();
    const next = t.nextAfter(t.onEvent({ session: 1, state: 'ended' }));
    expect(next).toEqual({ contentHash: 'h', file: 1 });
    // The next file's play: its events may come before its answer.
    t.beginPlay(next!.contentHash, next!.file);
    expect(t.view?.files).toEqual(files);
    expect(t.nextAfter(t.onEvent({ session: 2, state: 'finding' }))).toBeNull();
    expect(t.nextAfter(t.onEvent({ session: 1, state: 'ended' }))).toBeNull();
    t.played(2);
    expect(t.view?.file).toBe(1);
    expect(t.nextAfter(t.onEvent({ session: 2, state: 'ended' }))).toEqual({ contentHash: 'h', file: 2 });
    // Another album's play drops the files of the first.
    expect(t.beginPlay('g', 0).files).toEqual([]);
  });
});

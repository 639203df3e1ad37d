// The preview player's calls and how it follows the native side's events,
// against the mocked bridge.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeNative, type Answer } from '../test/fake-native';
import { PreviewControl, WARM_GAP_MS } from './preview-control';
import { stateText, type ListenEvent } from './preview-session';

const H = `0x${'ab'.repeat(32)}`;
const files = [
  { name: '<img src=x onerror=alert(1)>1.flac', duration_ms: 3000 },
  { name: '2.flac', duration_ms: 4000 },
];

function player(answers: Record<string, Answer> = {}) {
  let session = 10;
  const n = fakeNative({ preview_play: () => ++session, preview_stop: { ok: null }, preview_warm: { ok: null }, ...answers });
  const subs: { event: string; fn: (p: unknown) => void }[] = [];
  const listen = async <T>(event: string, fn: (p: T) => void) => {
    subs.push({ event, fn: fn as (p: unknown) => void });
    return () => {};
  };
  let now = 0;
  const c = new PreviewControl(n.invoke, listen, () => {}, () => now);
  const emit = (e: ListenEvent) => subs.forEach((s) => s.fn(e));
  const plays = () => n.calls.filter((x) => x.cmd === 'preview_play').map((x) => x.args);
  return { n, c, subs, emit, plays, tick: (ms: number) => (now += ms) };
}

describe('preview player', () => {
  beforeEach(() => vi.spyOn(console, 'warn').mockImplementation(() => {}));
  afterEach(() => vi.restoreAllMocks());

  it('plays the first file with the counter raised first, subscribing once to "preview-listen"', async () => {
    const seen: unknown[] = [];
    const p = player({
      preview_play: () => {
        // Already raised and shown as finding when the call goes out.
        seen.push([p.c.tracker.counter, p.c.view?.state]);
        return 11;
      },
    });
    await p.c.play({ name: 'A — B', contentHash: H });
    expect(seen).toEqual([[1, 'finding']]);
    expect(p.plays()).toEqual([{ contentHash: H, file: 0, startMs: 0, lastPeer: null }]);
    expect(p.c.tracker.counter).toBe(11);
    await p.c.play({ name: 'A — B', contentHash: H });
    expect(seen).toEqual([[1, 'finding'], [12, 'finding']]);
    expect(p.subs.map((s) => s.event)).toEqual(['preview-listen']);
  });

  it('plays the next file when the asked-for one ends, and stops after the last', async () => {
    const p = player();
    await p.c.play({ name: 'A', contentHash: H });
    p.emit({ session: 11, state: 'playing', contentHash: H, files, positionMs: 0 });
    p.emit({ session: 11, state: 'ended', contentHash: H, files, positionMs: 3000 });
    await vi.waitFor(() => expect(p.plays()).toHaveLength(2));
    expect(p.plays()[1]).toEqual({ contentHash: H, file: 1, startMs: 0, lastPeer: null });
    // A late "ended" of the first file (an older session) plays nothing more.
    p.emit({ session: 11, state: 'ended', contentHash: H, files, positionMs: 3000 });
    await vi.waitFor(() => expect(p.c.tracker.counter).toBe(12));
    p.emit({ session: 12, state: 'playing', contentHash: H, files, positionMs: 0 });
    expect(p.c.view?.file).toBe(1);
    p.emit({ session: 12, state: 'ended', contentHash: H, files, positionMs: 4000 });
    await new Promise((r) => setTimeout(r, 0));
    expect(p.plays()).toHaveLength(2);
    expect(stateText(p.c.view!)).toBe('Ended');
    expect(p.c.running).toBe(false);
  });

  it('choosing another file plays it; events of the file before change nothing', async () => {
    const p = player();
    await p.c.play({ name: 'A', contentHash: H });
    p.emit({ session: 11, state: 'playing', contentHash: H, files, positionMs: 1200 });
    await p.c.playFile(1);
    p.emit({ session: 11, state: 'stopped', contentHash: H, files, positionMs: 1300 });
    expect(p.c.view).toMatchObject({ session: 12, state: 'finding', file: 1, files });
    expect(p.plays().map((a) => a.file)).toEqual([0, 1]);
  });

  it.each([
    ['a refused play shows its text', { preview_play: { err: 'Invalid content hash.' } }, 'play', 'Invalid content hash.'],
    ['a refused play without text', { preview_play: { err: '' } }, 'play', 'Preview failed.'],
    ['a failed stop shows as an error with its text', { preview_stop: { err: 'preview_stop is not available in this build' } }, 'stop', 'preview_stop is not available in this build'],
  ] as [string, Record<string, Answer>, 'play' | 'stop', string][])('%s', async (_name, answers, step, text) => {
    const p = player(answers);
    await p.c.play({ name: 'A', contentHash: H });
    if (step === 'stop') {
      p.emit({ session: 11, state: 'connecting', contentHash: H });
      await p.c.stop();
    }
    expect(p.c.view?.state).toBe('error');
    expect(stateText(p.c.view!)).toBe(text);
    expect(p.c.running).toBe(false);
  });

  it('a stop is shown by the native side\'s "stopped" event', async () => {
    const p = player();
    await p.c.play({ name: 'A', contentHash: H });
    expect(p.c.running).toBe(true);
    await p.c.stop();
    expect(p.n.names()).toEqual(['preview_play', 'preview_stop']);
    p.emit({ session: 11, state: 'stopped', contentHash: H, positionMs: 0 });
    expect(stateText(p.c.view!)).toBe('Stopped');
  });

  it('still plays when the subscription fails', async () => {
    const n = fakeNative({ preview_play: { ok: 1 } });
    const c = new PreviewControl(n.invoke, async () => Promise.reject(new Error('no bridge')), () => {});
    await c.play({ name: 'A', contentHash: H });
    expect(n.names()).toEqual(['preview_play']);
    expect(c.view?.state).toBe('finding');
  });

  it('warms an album once per span and ignores the failures', async () => {
    const p = player({ preview_warm: { err: 'Invalid content hash.' } });
    p.c.warm(H);
    p.c.warm(H);
    p.c.warm('0xother');
    p.tick(WARM_GAP_MS);
    p.c.warm(H);
    await new Promise((r) => setTimeout(r, 0));
    expect(p.n.calls).toEqual([
      { cmd: 'preview_warm', args: { contentHash: H } },
      { cmd: 'preview_warm', args: { contentHash: '0xother' } },
      { cmd: 'preview_warm', args: { contentHash: H } },
    ]);
    expect(p.c.view).toBeNull();
  });
});

import { describe, expect, it } from 'vitest';
import { afterCheck, initialTiming, startNode, watchLoop, type CheckOutcome, type NodeWatchDeps } from './node-watch';
import { fakeNative } from '../test/fake-native';

function delays(outcomes: CheckOutcome[]): number[] {
  let t = initialTiming();
  const out: number[] = [];
  for (const o of outcomes) {
    const r = afterCheck(t, o);
    out.push(r.delay);
    t = r.timing;
  }
  return out;
}

describe('node watch back-off', () => {
  it.each([
    ['live keeps the 20 s rhythm', ['live', 'live'], [20000, 20000]],
    ['down waits at least 20 s, then doubles to the 30 s cap', ['down', 'down', 'down'], [20000, 30000, 30000]],
    ['a failed status before any live check waits the doubled back-off', ['failed', 'failed', 'failed', 'failed', 'failed', 'failed', 'failed'], [800, 1600, 3200, 6400, 12800, 25600, 30000]],
    ['a failed status after a live one keeps 20 s while the back-off grows', ['live', 'failed', 'failed'], [20000, 20000, 20000]],
    ['live resets the back-off to 400 ms', ['down', 'down', 'live', 'failed'], [20000, 30000, 20000, 20000]],
    ['down after live starts again from 20 s', ['live', 'down'], [20000, 20000]],
    ['failures after down use the grown back-off', ['down', 'failed'], [20000, 30000]],
  ] as [string, CheckOutcome[], number[]][])('%s', (_name, outcomes, expected) => {
    expect(delays(outcomes)).toEqual(expected);
  });
});

function deps(answers: Parameters<typeof fakeNative>[0], peers: string[] | Error = []) {
  const native = fakeNative(answers);
  const slept: number[] = [];
  const seen: unknown[] = [];
  const logged: string[] = [];
  let rounds = 0;
  const d: NodeWatchDeps = {
    startCommand: 'kubo_start',
    statusCommand: 'kubo_status',
    invoke: native.invoke,
    bootstrapPeers: async () => {
      if (peers instanceof Error) throw peers;
      return peers;
    },
    sleep: async (ms) => {
      slept.push(ms);
      rounds++;
    },
    wanted: () => true,
    onStatus: (s, e) => seen.push(s ?? e),
    logError: (l) => logged.push(l),
  };
  return { d, native, slept, seen, logged, rounds: () => rounds };
}

describe('node start', () => {
  it('sends the registry peers, or no keys at all when there are none', async () => {
    const a = deps({ kubo_start: { ok: { live: true } } }, ['/ip4/1.2.3.4/tcp/4001/p2p/X']);
    await startNode(a.d);
    expect(a.native.calls).toEqual([{ cmd: 'kubo_start', args: { bootstrapPeers: ['/ip4/1.2.3.4/tcp/4001/p2p/X'] } }]);
    for (const peers of [[], new Error('registry down')]) {
      const b = deps({ kubo_start: { ok: { live: true } } }, peers);
      await startNode(b.d);
      expect(b.native.calls).toEqual([{ cmd: 'kubo_start', args: {} }]);
    }
  });

  it('logs a failed start as "command: error" and reads the status instead', async () => {
    const a = deps({ kubo_start: { err: 'port 15001 is taken' }, kubo_status: { ok: { live: false } } });
    await startNode(a.d);
    expect(a.native.names()).toEqual(['kubo_start', 'kubo_status']);
    expect(a.logged).toEqual(['kubo_start: port 15001 is taken']);
    expect(a.seen).toEqual([{ live: false }]);
  });
});

describe('watch loop', () => {
  it('checks, restarts a node that is down (errors ignored) and waits by the back-off', async () => {
    const statuses = [{ live: true }, { live: false }, 'boom', { live: true }];
    let i = 0;
    const a = deps({
      kubo_status: () => {
        const s = statuses[i++];
        if (typeof s === 'string') throw s;
        return s;
      },
      kubo_start: { err: 'cannot start' },
    });
    await watchLoop(a.d, () => i < statuses.length);
    expect(a.native.names()).toEqual(['kubo_status', 'kubo_status', 'kubo_start', 'kubo_status', 'kubo_status']);
    // first check after 20 s; live 20 s; down 20 s; failed after down: back-off 30 s
    expect(a.slept).toEqual([20000, 20000, 20000, 30000]);
  });
});

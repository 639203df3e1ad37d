import { afterEach, describe, expect, it } from 'vitest';
import { describeCommand } from './status';

type Answer = { ok: unknown } | { err: unknown };

function installBridge(answers: Record<string, Answer>) {
  (globalThis as any).window = {
    __QM__: {
      invoke: (cmd: string) => {
        const a = answers[cmd];
        if (!a) return Promise.reject(`command ${cmd} not found`);
        return 'ok' in a ? Promise.resolve(a.ok) : Promise.reject(a.err);
      },
      listen: () => Promise.resolve(() => {}),
    },
  };
}

afterEach(() => {
  delete (globalThis as any).window;
});

describe('describeCommand', () => {
  it.each([
    ['a record answer', { ok: { kind: 'other', ready: false, reason: '' } }, 'x: {"kind":"other","ready":false,"reason":""}'],
    ['a null answer', { ok: null }, 'x: null'],
    ['an error string', { err: 'x is not available in this build' }, 'x failed: x is not available in this build'],
    ['an Error object', { err: new Error('boom') }, 'x failed: boom'],
  ])('shows %s', async (_name, answer, expected) => {
    installBridge({ x: answer as Answer });
    expect(await describeCommand('x')).toBe(expected);
  });

  it('reports a missing bridge', async () => {
    expect(await describeCommand('x')).toBe('x failed: native bridge is not available');
  });
});

import { describe, expect, it } from 'vitest';
import { LogLevel } from '../bridge';
import { createPinCandidateLog } from './pin-log';

type Step = ['state' | 'error', string];

describe('pin-candidate log lines', () => {
  it.each([
    ['a state at Info', [['state', 'binding']], [[LogLevel.Info, 'pin-candidate: binding']]],
    ['an error at Warn', [['error', 'Kubo repo is not ready.']], [[LogLevel.Warn, 'pin-candidate: error: Kubo repo is not ready.']]],
    ['a repeated state once', [['state', 'bound'], ['state', 'bound']], [[LogLevel.Info, 'pin-candidate: bound']]],
    ['a repeated error once', [['error', 'x'], ['error', 'x']], [[LogLevel.Warn, 'pin-candidate: error: x']]],
    [
      'a state again after another line',
      [['state', 'binding'], ['error', 'x'], ['state', 'binding']],
      [[LogLevel.Info, 'pin-candidate: binding'], [LogLevel.Warn, 'pin-candidate: error: x'], [LogLevel.Info, 'pin-candidate: binding']],
    ],
    // The state "error: x" and the error "x" make the same line: still one line.
    ['equal lines of either kind once', [['error', 'x'], ['state', 'error: x']], [[LogLevel.Warn, 'pin-candidate: error: x']]],
  ] as [string, Step[], [LogLevel, string][]][])('writes %s', (_n, steps, lines) => {
    const out: [LogLevel, string][] = [];
    const log = createPinCandidateLog((level, message) => out.push([level, message]));
    for (const [kind, text] of steps) log[kind](text);
    expect(out).toEqual(lines);
  });

  it('keeps going when the log cannot be written', () => {
    const log = createPinCandidateLog(() => {
      throw new Error('no bridge');
    });
    expect(() => log.state('binding')).not.toThrow();
  });
});

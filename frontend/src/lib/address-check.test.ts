import { describe, expect, it } from 'vitest';
import { ADDRESS_CHECKSUM, ADDRESS_SHAPE, ADDRESS_ZERO, alreadyModerator, checkModeratorAddress } from './address-check';

const A = '0x70997970C51812dc3A010C7d01b50e0d17dc79C8';

describe('a new moderator address', () => {
  it.each([
    ['a checksummed address', A, { ok: true, address: A }],
    ['all lower case, with spaces', `  ${A.toLowerCase()} `, { ok: true, address: A }],
    ['all upper case hex digits', `0x${A.slice(2).toUpperCase()}`, { ok: true, address: A }],
    ['a typo in a checksummed address', A.replace('C5', 'c5'), { ok: false, message: ADDRESS_CHECKSUM }],
    ['a short address', A.slice(0, 41), { ok: false, message: ADDRESS_SHAPE }],
    ['no 0x', A.slice(2), { ok: false, message: ADDRESS_SHAPE }],
    ['a name', 'alice.eth', { ok: false, message: ADDRESS_SHAPE }],
    ['nothing', '', { ok: false, message: ADDRESS_SHAPE }],
    ['the zero address', `0x${'0'.repeat(40)}`, { ok: false, message: ADDRESS_ZERO }],
    ['one who moderates already, in other letters', A.toLowerCase(), { ok: false, message: alreadyModerator(A) }, [A.toLowerCase()]],
  ])('%s', (_name, typed, answer, moderators: string[] = []) => {
    expect(checkModeratorAddress(typed, moderators)).toEqual(answer);
  });
});

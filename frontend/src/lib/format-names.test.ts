import { describe, expect, it } from 'vitest';
import { checkNewFormat, FORMAT_EMPTY, FORMAT_TOO_LONG, formatDuplicate, formatRetired } from './format-names';

const allowed = ['FLAC', 'MP3 320'];
const retired = ['Ogg Vorbis'];

describe('a new allowed format name', () => {
  it.each([
    ['a new name', 'ALAC', { ok: true, name: 'ALAC' }],
    ['trimmed before anything else', '  Opus  ', { ok: true, name: 'Opus' }],
    ['64 characters', 'x'.repeat(64), { ok: true, name: 'x'.repeat(64) }],
    ['64 characters after trimming', ` ${'x'.repeat(64)} `, { ok: true, name: 'x'.repeat(64) }],
    ['64 characters outside the basic plane', '🎵'.repeat(64), { ok: true, name: '🎵'.repeat(64) }],
    ['65 characters', 'x'.repeat(65), { ok: false, message: FORMAT_TOO_LONG }],
    ['empty', '', { ok: false, message: FORMAT_EMPTY }],
    ['only blanks', ' \t ', { ok: false, message: FORMAT_EMPTY }],
    ['a duplicate', 'FLAC', { ok: false, message: formatDuplicate('FLAC') }],
    ['a duplicate in other case', ' flac ', { ok: false, message: formatDuplicate('FLAC') }],
    ['a retired name', 'Ogg Vorbis', { ok: false, message: formatRetired('Ogg Vorbis') }],
    ['a retired name in other case', 'OGG VORBIS', { ok: false, message: formatRetired('Ogg Vorbis') }],
  ])('%s', (_name, typed, result) => {
    expect(checkNewFormat(typed, allowed, retired)).toEqual(result);
  });

  it('each refusal has its own message', () => {
    expect(new Set([FORMAT_EMPTY, FORMAT_TOO_LONG, formatDuplicate('a'), formatRetired('a')]).size).toBe(4);
  });
});

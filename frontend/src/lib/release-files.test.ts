import { describe, expect, it } from 'vitest';
import { invalidReleasePath, pickCover, releaseFolderName } from './release-files';

describe('release folder name', () => {
  it.each([
    ['Artist - Album', 'Artist - Album'],
    ['AC/DC: Back in Black', 'AC_DC_ Back in Black'],
    ['a\\\\//b', 'a_b'],
    ['what?*"<>|now', 'what_now'],
    ['tab\there\u0000\u001f', 'tab_here_'],
    ['..hidden', 'hidden'],
    ['  . spaced  ', 'spaced'],
    ['...', 'bafyroot'],
    ['-', 'bafyroot'],
    ['  ', 'bafyroot'],
    ['Ünïcödé 音楽', 'Ünïcödé 音楽'],
  ])('%j becomes %j', (input, out) => {
    expect(releaseFolderName(input, 'bafyroot')).toBe(out);
  });
  it('falls back to "release" without a root CID', () => {
    expect(releaseFolderName('/', null)).toBe('_');
    expect(releaseFolderName('.', null)).toBe('release');
    expect(releaseFolderName('', '')).toBe('release');
  });
  it.each([
    ['a/b.flac', false],
    ['..', true],
    ['a/../b', true],
    ['./a', true],
    ['a/.', true],
    ['..a/b..', false],
    ['.hidden', false],
  ])('path %j invalid: %s', (p, bad) => {
    expect(invalidReleasePath(p)).toBe(bad);
  });
});

describe('cover', () => {
  const row = (relativePath: string, size = 1) => ({ relativePath, size });
  it('prefers the names in order, then the largest top-level image', () => {
    expect(pickCover([row('front.png'), row('Cover.JPG'), row('01.flac', 99)])?.relativePath).toBe('Cover.JPG');
    expect(pickCover([row('artwork.webp'), row('folder.gif')])?.relativePath).toBe('folder.gif');
    expect(pickCover([row('a.jpg', 5), row('b.png', 9), row('scans/cover.jpg', 50)])?.relativePath).toBe('b.png');
    expect(pickCover([row('scans/cover.jpg'), row('x.flac')])).toBeNull();
  });
});

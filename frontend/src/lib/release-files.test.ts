import { describe, expect, it } from 'vitest';
import { invalidReleasePath, partFileOf, pickCover, releaseFolderName } from './release-files';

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

describe('part file of a file being saved', () => {
  // Each segment as the native side names it: every unsafe character on its
  // own becomes "_" (no runs merged, unlike the folder name), then spaces and
  // leading dots go.
  it.each([
    ['01 Intro.flac', '01 Intro.flac.part'],
    ['CD2/02.flac', 'CD2/02.flac.part'],
    ['Disc: 1/a:b.flac', 'Disc_ 1/a_b.flac.part'],
    ['what?*"<>|.flac', 'what______.flac.part'],
    ['.hidden/..cover.jpg', 'hidden/cover.jpg.part'],
    ['  . spaced /x', 'spaced/x.part'],
    ['tab\there\u0000.flac', 'tab_here_.flac.part'],
    ['a\\b.flac', 'a/b.flac.part'],
    ['a//./b.flac', 'a/b.flac.part'],
    ['\u00a0\u3000nb\u2009', 'nb.part'],
    // Spaces the native side keeps, though String.trim would drop them.
    ['\ufeffbom\ufeff', '\ufeffbom\ufeff.part'],
    ['del\u007f', 'del\u007f.part'],
    ['a/../b', null],
    ['a/.../b', null],
    ['a/ . /b', null],
    ['', null],
    ['./', null],
  ])('%j is saved through %j', (path, part) => {
    expect(partFileOf(path)).toBe(part);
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

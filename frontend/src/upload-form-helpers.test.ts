import { describe, expect, it } from 'vitest';
import { phaseText, submissionKey } from './upload-form-helpers';

const base = { artist: 'Artist', album: 'Album', format: 'FLAC', license: 'CC0 1.0', tags: 'ambient, live', folder: '/lib/A' };

describe('one release per submission', () => {
  it.each([
    ['spaces around the fields', { artist: ' Artist ', album: 'Album  ' }],
    ['tags spaced and with empty entries', { tags: ' ambient ,, live ,' }],
  ])('the same release with %s', (_n, change) => {
    expect(submissionKey({ ...base, ...change })).toBe(submissionKey(base));
  });
  it.each([
    ['another album name', { album: 'Second Album' }],
    ['another artist', { artist: 'Other' }],
    ['another format', { format: 'MP3' }],
    ['another licence', { license: 'CC BY 4.0' }],
    ['other tags', { tags: 'ambient' }],
    ['tags in another order', { tags: 'live, ambient' }],
    ['another folder', { folder: '/lib/B' }],
    ['a field shifted into the next', { artist: 'ArtistAlbum', album: '' }],
  ])('a different release with %s', (_n, change) => {
    expect(submissionKey({ ...base, ...change })).not.toBe(submissionKey(base));
  });
});

describe('submission phases', () => {
  it.each([
    ['Writing the album key…', 0, null, 'Writing the album key…'],
    ['Adding the album to local IPFS…', 0, { files: 4, size: '312 MiB' }, 'Adding the album to local IPFS (4 files, 312 MiB)…'],
    ['Adding the album to local IPFS…', 12.7, { files: 1, size: '4 bytes' }, 'Adding the album to local IPFS (1 file, 4 bytes)… 12 s'],
    ['Adding the cover…', 3, { files: 4, size: '312 MiB' }, 'Adding the cover… 3 s'],
    ['Publishing to the catalogue…', 1.9, null, 'Publishing to the catalogue…'],
  ] as [string, number, { files: number; size: string } | null, string][])('%j after %d s', (phase, seconds, album, text) => {
    expect(phaseText(phase, seconds, album)).toBe(text);
  });
});

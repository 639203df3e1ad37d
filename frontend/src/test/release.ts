// A release as the views get one from the catalogue, for view tests.
import type { Release } from '../catalogue';

export function testRelease(id: string, patch: Partial<Release> = {}): Release {
  return {
    id,
    artist: 'Artist',
    album: `Album ${id}`,
    format: 'FLAC',
    license: 'CC0 1.0',
    tags: [],
    cid: `bafy${id}`,
    contentHash: `0x${'ab'.repeat(32)}`,
    key: null,
    uploader: '0x2222222222222222222222222222222222222222',
    submittedAt: 0,
    status: 'pending',
    ...patch,
  };
}

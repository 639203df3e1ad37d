import { describe, expect, it } from 'vitest';
import type { Release } from '../catalogue';
import { uploadsSummary } from './MyPendingUploads';

const rel = (status: Release['status']): Release => ({ id: status, artist: 'a', album: 'b', format: '', license: '', tags: [], cid: 'c', contentHash: null, key: null, uploader: '0x1', status });

describe('my uploads', () => {
  it.each([
    [[], 'You have no uploads in the catalogue.'],
    [[rel('pending')], '1 upload: 1 pending'],
    [[rel('pending'), rel('rejected'), rel('published'), rel('pending')], '4 uploads: 2 pending, 1 published, 1 rejected'],
  ] as [Release[], string][])('%j', (rows, text) => {
    expect(uploadsSummary(rows)).toBe(text);
  });
});

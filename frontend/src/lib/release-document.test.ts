import { verifyMessage, Wallet } from 'ethers';
import { describe, expect, it } from 'vitest';
import {
  buildReleaseDocument,
  checkSignedDocument,
  chunkManifest,
  MAX_DOCUMENT_TEXT,
  releaseContentHash,
  releaseSigningText,
  tagList,
  type SignedReleaseDocument,
} from './release-document';

// Fixed keys, so a failure names the same addresses every run.
const uploader = new Wallet(`0x${'11'.repeat(32)}`);
const stranger = new Wallet(`0x${'22'.repeat(32)}`);
const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const MANIFEST = 'bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku';

async function signed(over: Partial<SignedReleaseDocument> = {}, by = uploader): Promise<Record<string, unknown>> {
  const doc = await buildReleaseDocument(
    { artist: 'Artist', album: 'Album', format: 'FLAC', license: 'CC0 1.0', tags: ['ambient', 'live'], cid: CID, manifest: MANIFEST },
    uploader.address,
    new Date('2026-12-17T12:00:00Z'),
  );
  const merged = { ...doc, ...over };
  return { ...merged, signature: await by.signMessage(releaseSigningText(merged)) };
}

describe('content hash', () => {
  it('is SHA-256 of the root CID text, in the form previews are offered under', async () => {
    // sha256("abc"), the FIPS 180-2 example.
    expect(await releaseContentHash('abc')).toBe('0xba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
    expect(await releaseContentHash(CID)).toMatch(/^0x[0-9a-f]{64}$/);
  });
});

describe('signed release documents', () => {
  it('accepts a document signed by its uploader and gives back only the signed fields', async () => {
    const doc = { ...(await signed()), key: 'ab'.repeat(32), extra: '<b>x</b>' };
    const r = await checkSignedDocument(doc, verifyMessage);
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.doc).toEqual({
      artist: 'Artist', album: 'Album', format: 'FLAC', license: 'CC0 1.0', tags: ['ambient', 'live'], cid: CID, manifest: MANIFEST,
      contentHash: await releaseContentHash(CID), uploader: uploader.address, submittedAt: 1797508800, status: 'pending',
    });
  });

  it('keeps markup in the fields as text that the signature covers', async () => {
    const r = await checkSignedDocument(await signed({ artist: '<img src=x onerror=alert(1)>', tags: ['<b>t</b>'] }), verifyMessage);
    expect(r.ok && r.doc.artist).toBe('<img src=x onerror=alert(1)>');
  });

  const cases: [string, () => Promise<unknown>, string][] = [
    ['signed by someone else', async () => ({ ...(await signed({}, stranger)) }), 'signed by someone else'],
    ['naming someone else as uploader', async () => signed({ uploader: stranger.address }), 'signed by someone else'],
    ['an altered album', async () => ({ ...(await signed()), album: 'Other' }), 'signed by someone else'],
    ['altered tags', async () => ({ ...(await signed()), tags: ['ambient'] }), 'signed by someone else'],
    ['a later submittedAt', async () => ({ ...(await signed()), submittedAt: 1797508801 }), 'signed by someone else'],
    ['a content hash of another CID', async () => signed({ contentHash: `0x${'ab'.repeat(32)}` }), 'contentHash does not match cid'],
    ['a CID swapped after signing', async () => ({ ...(await signed()), cid: 'bafyother' }), 'contentHash does not match cid'],
    ['an upload that publishes itself', async () => signed({ status: 'published' as 'pending' }), 'an upload can only be pending'],
    ['a status raised after signing', async () => ({ ...(await signed()), status: 'published' }), 'an upload can only be pending'],
    ['no signature', async () => ({ ...(await signed()), signature: undefined }), 'signature missing'],
    ['no uploader', async () => ({ ...(await signed()), uploader: undefined }), 'uploader missing'],
    ['no tags', async () => ({ ...(await signed()), tags: 'a,b' }), 'tags missing'],
    ['a text submittedAt', async () => ({ ...(await signed()), submittedAt: '1797508800' }), 'submittedAt missing'],
    ['an empty album', async () => signed({ album: ' ' }), 'artist or album empty'],
    ['a garbage signature', async () => ({ ...(await signed()), signature: 'garbage' }), 'signature malformed'],
    ['a signature of the right length that recovers nothing', async () => ({ ...(await signed()), signature: `0x${'00'.repeat(65)}` }), 'signature unreadable'],
    ['a malformed uploader', async () => ({ ...(await signed()), uploader: '0x12' }), 'uploader malformed'],
    ['markup as CID', async () => ({ ...(await signed()), cid: '<b>bafy</b>' }), 'cid malformed'],
    ['no manifest', async () => ({ ...(await signed()), manifest: undefined }), 'manifest missing'],
    ['a manifest swapped after signing', async () => ({ ...(await signed()), manifest: 'bafyother' }), 'signed by someone else'],
    ['markup as manifest', async () => signed({ manifest: '<b>m</b>' }), 'manifest malformed'],
    ['a huge text', async () => signed({ artist: 'x'.repeat(MAX_DOCUMENT_TEXT) }), 'too large'],
    ['garbage', async () => 'not a document', 'not an object'],
    ['a list', async () => [1, 2], 'not an object'],
    ['null', async () => null, 'not an object'],
  ];
  it.each(cases)('refuses %s', async (_name, make, why) => {
    expect(await checkSignedDocument(await make(), verifyMessage)).toEqual({ ok: false, why });
  });

  it('refuses to build a document too large to publish', async () => {
    await expect(
      buildReleaseDocument({ artist: 'x'.repeat(MAX_DOCUMENT_TEXT), album: 'a', format: 'FLAC', license: 'CC0 1.0', tags: [], cid: CID, manifest: MANIFEST }, uploader.address, new Date()),
    ).rejects.toThrow("The release's fields are too long to publish.");
  });
});

describe('chunk manifest', () => {
  it('lists the root and every file with its size in path order, names kept as text', () => {
    const text = chunkManifest(CID, [
      { relativePath: 'b/02 <b>x</b>.flac', size: 20 },
      { relativePath: '01.flac', size: 10 },
      { relativePath: 'B.flac', size: 0 },
    ]);
    expect(JSON.parse(text)).toEqual({
      version: 1,
      root: CID,
      files: [
        { path: '01.flac', size: 10 },
        { path: 'B.flac', size: 0 },
        { path: 'b/02 <b>x</b>.flac', size: 20 },
      ],
    });
  });
  it('is valid JSON for an empty folder', () => {
    expect(JSON.parse(chunkManifest(CID, []))).toEqual({ version: 1, root: CID, files: [] });
  });
});

describe('tags', () => {
  it.each([
    ['', []],
    ['rock', ['rock']],
    [' rock , jazz,,rock ', ['rock', 'jazz']],
  ])('%j', (text, tags) => {
    expect(tagList(text)).toEqual(tags);
  });
});

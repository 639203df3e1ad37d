import { describe, expect, it } from 'vitest';
import {
  addCoverImage,
  COVER_ADD_FAILED,
  coverChoices,
  formatsLeft,
  NEEDS_UNLOCK,
  NEEDS_WALLET,
  NO_SESSION,
  NOT_UPLOADER,
  PUBLISH_FAILED,
  submitEdit,
  submitFormat,
  type FormatDeps,
} from './amend';
import { CatalogueNotSignedIn, CatalogueUnreachable, FixtureCatalogueClient, type Release } from './catalogue';
import { SessionExpired } from './ceramic/session';
import { StepError } from './library-folder';
import type { WalletStatus } from './store';
import { fakeNative } from './test/fake-native';

const ADDRESS = '0x1aB2c3D4e5F60718293a4B5c6D7e8F9011223344';
const ALLOWED = ['FLAC', 'MP3 320', 'MP3 V0', 'WAV'];
const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const NEW_CID = 'bafybeihkoviema7g3gxyt6la7vd5ho32ictqbilu3wnlo3rs7ewhnp7lly';
const COVER = 'bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku';
const unlocked: WalletStatus = { exists: true, unlocked: true, address: ADDRESS, confirmSignatures: false, autoSendRewards: true };

const mine = (over: Partial<Release> = {}): Release => ({
  id: 'rel1', artist: 'A', album: 'B', format: 'FLAC', license: 'CC0 1.0', tags: ['old'], cid: CID, contentHash: null, key: null,
  uploader: ADDRESS.toLowerCase(), status: 'pending', ...over,
});

// The catalogue session is asked about by address: only the wallet's own counts.
function setup(opts: { wallet?: WalletStatus | null; session?: string | null; publishErr?: Error; release?: Release } = {}) {
  const log: string[] = [];
  const catalogue = new FixtureCatalogueClient([opts.release ?? mine()]);
  const session = opts.session === undefined ? ADDRESS : opts.session;
  const deps: FormatDeps = {
    walletStatus: async () => (opts.wallet === undefined ? unlocked : opts.wallet),
    hasSession: (address) => session !== null && address.toLowerCase() === session.toLowerCase(),
    catalogue: {
      publish: async (doc) => {
        if (opts.publishErr) throw opts.publishErr;
        log.push('publish');
        return catalogue.publish(doc);
      },
    },
    now: () => new Date('2026-12-17T12:00:00Z'),
    addAlbum: async (path, phase) => {
      log.push(`add ${path}`);
      phase('Adding the album to local IPFS…');
      return { cid: NEW_CID };
    },
  };
  return { deps, log, catalogue };
}

async function failure(p: Promise<unknown>): Promise<string> {
  try {
    await p;
  } catch (e) {
    expect(e).toBeInstanceOf(StepError);
    const s = e as StepError;
    return s.detail ? `${s.message} (${s.detail})` : s.message;
  }
  throw new Error('expected a failure');
}

const FIELDS = { tags: 'ambient, <b>live</b>, ambient', tracklist: 'One\n\n Two \n', cover: ` ${COVER} ` };

describe('editing a release', () => {
  it("publishes the edit under the uploader's session, and the release then shows it", async () => {
    const { deps, log, catalogue } = setup();
    const phases: string[] = [];
    const r = await submitEdit(deps, mine(), FIELDS, (t) => phases.push(t));
    expect(r.id).toBe('fixture-1');
    expect(log).toEqual(['publish']);
    expect(phases).toEqual(['Publishing to the catalogue…']);
    expect(r.doc).toEqual({ kind: 'edit', release: 'rel1', tags: ['ambient', '<b>live</b>'], tracklist: ['One', 'Two'], cover: COVER, editor: ADDRESS, editedAt: 1797508800 });
    expect(catalogue.published).toEqual([r.doc]);
    expect((await catalogue.myUploads(ADDRESS))[0]).toMatchObject({ tags: ['ambient', '<b>live</b>'], tracklist: ['One', 'Two'], cover: COVER });
  });

  it('clears the cover when its field is left empty', async () => {
    const { deps } = setup();
    expect((await submitEdit(deps, mine({ cover: COVER }), { ...FIELDS, cover: '' })).doc.cover).toBeNull();
  });

  const gates: [string, Parameters<typeof setup>[0], string][] = [
    ['the wallet cannot be read', { wallet: null }, NEEDS_WALLET],
    ['there is no wallet', { wallet: { ...unlocked, exists: false, unlocked: false, address: null } }, NEEDS_WALLET],
    ['the wallet is locked', { wallet: { ...unlocked, unlocked: false } }, NEEDS_UNLOCK],
    ['the wallet is not the uploader', { release: mine({ uploader: `0x${'ab'.repeat(20)}` }) }, NOT_UPLOADER],
    ['the release names no uploader', { release: mine({ uploader: '' }) }, NOT_UPLOADER],
    ['there is no catalogue session', { session: null }, NO_SESSION],
    ['the session is of another wallet', { session: `0x${'ab'.repeat(20)}` }, NO_SESSION],
  ];
  it.each(gates)('publishes nothing when %s', async (_n, opts, message) => {
    const { deps, log } = setup(opts);
    expect(await failure(submitEdit(deps, opts?.release ?? mine(), FIELDS))).toBe(message);
    expect(log).toEqual([]);
  });

  it.each<[string, Partial<typeof FIELDS>, string]>([
    ['a cover that is no CID', { cover: '<img src=x>' }, 'The cover CID is not a CID.'],
    ['a huge title', { tracklist: 'x'.repeat(10000) }, 'A track title is longer than 300 characters.'],
    ['too many tags', { tags: Array.from({ length: 40 }, (_, i) => `t${i}`).join(',') }, 'At most 32 tags.'],
  ])('refuses %s before publishing', async (_n, over, message) => {
    const { deps, log } = setup();
    expect(await failure(submitEdit(deps, mine(), { ...FIELDS, ...over }))).toBe(message);
    expect(log).toEqual([]);
  });

  it.each<[string, Parameters<typeof setup>[0], string]>([
    ['the session ended meanwhile', { publishErr: new CatalogueNotSignedIn() }, `${PUBLISH_FAILED} (${new CatalogueNotSignedIn().message})`],
    ['the Ceramic node down', { publishErr: new CatalogueUnreachable('Failed to fetch') }, `${PUBLISH_FAILED} (The catalogue cannot be reached: Failed to fetch)`],
  ])('names the step when %s', async (_n, opts, message) => {
    expect(await failure(submitEdit(setup(opts).deps, mine(), FIELDS))).toBe(message);
  });

  it('passes on a session the node found expired as it is, for edits and formats alike: the form asks for a new sign-in', async () => {
    const { deps } = setup({ publishErr: new SessionExpired() });
    await expect(submitEdit(deps, mine(), FIELDS)).rejects.toBeInstanceOf(SessionExpired);
    await expect(submitFormat(deps, mine(), 'WAV', '/lib/x', ALLOWED)).rejects.toBeInstanceOf(SessionExpired);
  });
});

describe('adding a format', () => {
  it('offers only allowed formats the release does not have', () => {
    expect(formatsLeft(mine(), ALLOWED)).toEqual(['MP3 320', 'MP3 V0', 'WAV']);
    expect(formatsLeft(mine({ formats: [{ format: 'WAV', cid: NEW_CID }] }), ALLOWED)).toEqual(['MP3 320', 'MP3 V0']);
    expect(formatsLeft(mine({ format: 'OGG' }), ['FLAC'])).toEqual(['FLAC']);
  });

  it('adds the other folder and publishes, and the release then lists the format', async () => {
    const { deps, log, catalogue } = setup();
    const phases: string[] = [];
    const r = await submitFormat(deps, mine(), 'MP3 V0', '/lib/B (V0)', ALLOWED, (t) => phases.push(t));
    expect(r.cid).toBe(NEW_CID);
    expect(log).toEqual(['add /lib/B (V0)', 'publish']);
    expect(phases).toEqual(['Adding the album to local IPFS…', 'Publishing to the catalogue…']);
    expect(r.doc).toEqual({ kind: 'format', release: 'rel1', format: 'MP3 V0', cid: NEW_CID, uploader: ADDRESS, submittedAt: 1797508800 });
    expect((await catalogue.pendingReleases())[0]?.formats).toEqual([{ format: 'MP3 V0', cid: NEW_CID }]);
  });

  it.each<[string, string, Parameters<typeof setup>[0], string]>([
    ['a format not allowed', 'OGG', {}, 'OGG cannot be added: choose one of the allowed formats the release does not have.'],
    ["the release's own format", 'FLAC', {}, 'FLAC cannot be added: choose one of the allowed formats the release does not have.'],
    ['no format', '', {}, 'That format cannot be added: choose one of the allowed formats the release does not have.'],
    ['a locked wallet', 'WAV', { wallet: { ...unlocked, unlocked: false } }, NEEDS_UNLOCK],
    ["someone else's release", 'WAV', { release: mine({ uploader: `0x${'ab'.repeat(20)}` }) }, NOT_UPLOADER],
    ['no catalogue session', 'WAV', { session: null }, NO_SESSION],
  ])('adds no folder for %s', async (_n, format, opts, message) => {
    const { deps, log } = setup(opts);
    expect(await failure(submitFormat(deps, opts?.release ?? mine(), format, '/lib/x', ALLOWED))).toBe(message);
    expect(log).toEqual([]);
  });
});

describe('cover image from a folder', () => {
  it('offers the folder images, the likeliest cover first', () => {
    const files = [
      { relativePath: '01.flac', size: 9 },
      { relativePath: 'scan/back.png', size: 5 },
      { relativePath: 'Cover.JPG', size: 7 },
      { relativePath: 'notes.txt', size: 1 },
    ];
    expect(coverChoices(files).map((f) => f.relativePath)).toEqual(['Cover.JPG', 'scan/back.png']);
    expect(coverChoices([{ relativePath: '01.flac', size: 9 }])).toEqual([]);
  });

  it('adds the image as a copy and pins it under the cover name', async () => {
    const native = fakeNative({ kubo_add_path: { ok: { cid: ` ${COVER}\n` } } });
    const pins: string[] = [];
    const cid = await addCoverImage(native.invoke, async (c, n) => void pins.push(`${c} ${n}`), '/lib/B/', { relativePath: 'art/cover.png', size: 3 }, 'quillmarsh cover');
    expect(cid).toBe(COVER);
    expect(native.calls).toEqual([{ cmd: 'kubo_add_path', args: { path: '/lib/B/art/cover.png', nocopy: false } }]);
    expect(pins).toEqual([`${COVER} quillmarsh cover`]);
  });

  it.each<[string, Parameters<typeof fakeNative>[0], string]>([
    ['the add failing', { kubo_add_path: { err: 'path is outside the library' } }, `${COVER_ADD_FAILED} (path is outside the library)`],
    ['no CID', { kubo_add_path: { ok: { cid: '' } } }, `${COVER_ADD_FAILED} (ipfs add returned no CID.)`],
    ['a null answer', { kubo_add_path: { ok: null } }, `${COVER_ADD_FAILED} (ipfs add returned no CID.)`],
  ])('pins nothing on %s', async (_n, answers, message) => {
    const pins: string[] = [];
    expect(await failure(addCoverImage(fakeNative(answers).invoke, async (c) => void pins.push(c), '/lib/B', { relativePath: 'cover.jpg', size: 1 }, 'quillmarsh cover'))).toBe(message);
    expect(pins).toEqual([]);
  });
});

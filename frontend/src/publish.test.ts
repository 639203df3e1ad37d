import { describe, expect, it } from 'vitest';
import { CatalogueNotSignedIn, CatalogueUnreachable, FixtureCatalogueClient } from './catalogue';
import { SessionExpired } from './ceramic/session';
import { StepError } from './library-folder';
import { releaseContentHash } from './lib/release-document';
import { MANIFEST_FAILED, NO_SESSION, NO_WALLET, NOT_SIGNED_IN, PUBLISH_FAILED, submitRelease, uploadedText, WALLET_LOCKED, type SubmitDeps } from './publish';
import type { WalletStatus } from './store';

const ADDRESS = '0x1aB2c3D4e5F60718293a4B5c6D7e8F9011223344';
const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const MANIFEST_CID = 'bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku';
const MANIFEST_LINE = `manifest Artist - <b>Album</b> manifest ${JSON.stringify({ version: 1, root: CID, files: [{ path: '01.flac', size: 5 }] })}`;
const FIELDS = { artist: 'Artist', album: '<b>Album</b>', format: 'FLAC', license: 'CC0 1.0', tags: 'ambient, live' };
const unlocked: WalletStatus = { exists: true, unlocked: true, address: ADDRESS, confirmSignatures: false, autoSendRewards: true };

// The catalogue session is asked about by address: only the wallet's own counts.
function setup(opts: { wallet?: WalletStatus | null; signedIn?: boolean; session?: string | null; publishErr?: Error; manifestErr?: unknown; noManifestCid?: boolean } = {}) {
  const log: string[] = [];
  const catalogue = new FixtureCatalogueClient([]);
  const session = opts.session === undefined ? ADDRESS : opts.session;
  const deps: SubmitDeps = {
    signedIn: () => opts.signedIn ?? true,
    walletStatus: async () => (opts.wallet === undefined ? unlocked : opts.wallet),
    hasSession: (address) => session !== null && address.toLowerCase() === session.toLowerCase(),
    addAlbum: async (path, phase) => {
      log.push(`add ${path}`);
      phase('Adding the album to local IPFS…');
      return { cid: CID, files: [{ relativePath: '01.flac', size: 5 }] };
    },
    addManifest: async (json, pinName) => {
      log.push(`manifest ${pinName} ${json}`);
      if (opts.manifestErr !== undefined) throw opts.manifestErr;
      return opts.noManifestCid ? '  ' : ` ${MANIFEST_CID}\n`;
    },
    catalogue: {
      publish: async (doc) => {
        if (opts.publishErr) throw opts.publishErr;
        log.push('publish');
        return catalogue.publish(doc);
      },
    },
    now: () => new Date('2026-12-17T12:00:00Z'),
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

describe('submitting a release', () => {
  it('adds the album and its manifest, then publishes its document without asking the wallet again', async () => {
    const { deps, log, catalogue } = setup();
    const phases: string[] = [];
    const r = await submitRelease(deps, FIELDS, '/lib/Artist - Album', (t) => phases.push(t));
    expect(r.cid).toBe(CID);
    expect(r.id).toBe('fixture-1');
    expect(uploadedText(r.cid)).toBe(`Release uploaded successfully! CID: ${CID}`);
    expect(log).toEqual(['add /lib/Artist - Album', MANIFEST_LINE, 'publish']);
    expect(phases).toEqual(['Adding the album to local IPFS…', 'Adding the release manifest…', 'Publishing to the catalogue…']);
    expect(catalogue.published).toEqual([r.doc]);
    expect(r.doc).toEqual({
      artist: 'Artist', album: '<b>Album</b>', format: 'FLAC', license: 'CC0 1.0', tags: ['ambient', 'live'], cid: CID, manifest: MANIFEST_CID,
      contentHash: await releaseContentHash(CID), uploader: ADDRESS, submittedAt: 1797508800, status: 'pending',
    });
  });

  const before: [string, Parameters<typeof setup>[0], string, string][] = [
    ['not signed in', { signedIn: false }, NOT_SIGNED_IN, FIELDS.tags],
    ['no wallet status', { wallet: null }, NO_WALLET, FIELDS.tags],
    ['no wallet', { wallet: { ...unlocked, exists: false, unlocked: false, address: null } }, NO_WALLET, FIELDS.tags],
    ['a locked wallet', { wallet: { ...unlocked, unlocked: false } }, WALLET_LOCKED, FIELDS.tags],
    ['no catalogue session', { session: null }, NO_SESSION, FIELDS.tags],
    ['a session of another wallet', { session: `0x${'99'.repeat(20)}` }, NO_SESSION, FIELDS.tags],
    ['too many tags', {}, 'At most 32 tags.', Array.from({ length: 33 }, (_, i) => `t${i}`).join(',')],
    ['a tag too long', {}, 'A tag is longer than 64 characters.', 'x'.repeat(65)],
  ];
  it.each<[string, Partial<typeof FIELDS>, string]>([
    ['an album name too long', { album: 'x'.repeat(501) }, 'Artist and album names are at most 500 characters.'],
    ['an artist name too long', { artist: 'x'.repeat(501) }, 'Artist and album names are at most 500 characters.'],
    ['a licence too long', { license: 'x'.repeat(201) }, 'The licence is at most 200 characters.'],
    ['a format name too long', { format: 'x'.repeat(65) }, 'The format name is at most 64 characters.'],
  ])('adds nothing with %s, which the release model refuses', async (_n, over, message) => {
    const { deps, log } = setup();
    expect(await failure(submitRelease(deps, { ...FIELDS, ...over }, '/a'))).toBe(message);
    expect(log).toEqual([]);
  });
  it.each(before)('stops before adding anything with %s', async (_n, opts, message, tags) => {
    const { deps, log } = setup(opts);
    expect(await failure(submitRelease(deps, { ...FIELDS, tags }, '/a'))).toBe(message);
    expect(log).toEqual([]);
  });

  const after: [string, Parameters<typeof setup>[0], string][] = [
    ['the manifest add failing', { manifestErr: 'chunk manifest json is invalid' }, `${MANIFEST_FAILED} (chunk manifest json is invalid)`],
    ['the manifest add answering no CID', { manifestErr: undefined, noManifestCid: true }, `${MANIFEST_FAILED} (ipfs add returned no CID.)`],
    ['the Ceramic node down', { publishErr: new CatalogueUnreachable('Failed to fetch') }, `${PUBLISH_FAILED} (The catalogue cannot be reached: Failed to fetch)`],
    ['the session ending meanwhile', { publishErr: new CatalogueNotSignedIn() }, `${PUBLISH_FAILED} (${new CatalogueNotSignedIn().message})`],
  ];
  it.each(after)('names the step on %s', async (_n, opts, message) => {
    const { deps, catalogue } = setup(opts);
    expect(await failure(submitRelease(deps, FIELDS, '/a'))).toBe(message);
    expect(catalogue.published).toEqual([]);
  });

  it('passes on a session the node found expired as it is: the form asks for a new sign-in', async () => {
    const { deps, catalogue } = setup({ publishErr: new SessionExpired() });
    await expect(submitRelease(deps, FIELDS, '/a')).rejects.toBeInstanceOf(SessionExpired);
    expect(catalogue.published).toEqual([]);
  });

  it('publishes nothing when the album could not be added', async () => {
    const { deps, log } = setup();
    const add = async () => {
      throw new StepError('Could not add the album to local IPFS.', 'node down');
    };
    expect(await failure(submitRelease({ ...deps, addAlbum: add }, FIELDS, '/a'))).toBe('Could not add the album to local IPFS. (node down)');
    expect(log).toEqual([]);
  });
});

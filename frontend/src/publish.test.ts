import { verifyMessage, Wallet } from 'ethers';
import { describe, expect, it } from 'vitest';
import { CatalogueUnreachable, FixtureCatalogueClient } from './catalogue';
import { StepError } from './library-folder';
import { checkSignedDocument, releaseContentHash, type SignedReleaseDocument } from './lib/release-document';
import { MANIFEST_FAILED, NO_PROVIDER, NO_WALLET, NOT_SIGNED_IN, PUBLISH_FAILED, SIGN_FAILED, submitRelease, uploadedText, WALLET_LOCKED, type SubmitDeps } from './publish';
import type { WalletStatus } from './store';
import { fakeNative } from './test/fake-native';
import { CONFIRM_SIGN_TEXT, CONFIRM_TITLE, createDesktopWalletProvider } from './wallet-provider';

const key = new Wallet(`0x${'44'.repeat(32)}`);
const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const MANIFEST_CID = 'bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku';
const MANIFEST_LINE = `manifest Artist - <b>Album</b> manifest ${JSON.stringify({ version: 1, root: CID, files: [{ path: '01.flac', size: 5 }] })}`;
const FIELDS = { artist: 'Artist', album: '<b>Album</b>', format: 'FLAC', license: 'CC0 1.0', tags: 'ambient, live' };
const unlocked: WalletStatus = { exists: true, unlocked: true, address: key.address, confirmSignatures: false, autoSendRewards: true };

// The native wallet as the page meets it: personal_sign signs with a real key.
function setup(opts: { confirmSignatures?: boolean; allow?: boolean; wallet?: WalletStatus | null; signedIn?: boolean; signErr?: string; publishErr?: Error; manifestErr?: unknown; noManifestCid?: boolean } = {}) {
  const log: string[] = [];
  const native = fakeNative({
    wallet_provider_request: async (a) => {
      if (opts.signErr !== undefined) throw opts.signErr;
      const [message, address] = a.params as [string, string];
      log.push(`sign ${a.method} ${address}`);
      return key.signMessage(message);
    },
  });
  const catalogue = new FixtureCatalogueClient([]);
  const provider = createDesktopWalletProvider({
    invoke: native.invoke,
    confirm: async (title, text) => {
      log.push(`confirm ${title}: ${text}`);
      return opts.allow ?? true;
    },
    prefs: () => ({ confirmSignatures: opts.confirmSignatures ?? false, autoSendRewards: true }),
  });
  const deps: SubmitDeps = {
    signedIn: () => opts.signedIn ?? true,
    walletStatus: async () => (opts.wallet === undefined ? unlocked : opts.wallet),
    provider: () => provider,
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
  return { deps, log, catalogue, native };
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
  it('adds the album, signs its document with the wallet and publishes it', async () => {
    const { deps, log, catalogue } = setup();
    const phases: string[] = [];
    const r = await submitRelease(deps, FIELDS, '/lib/Artist - Album', (t) => phases.push(t));
    expect(r.cid).toBe(CID);
    expect(r.id).toBe('fixture-1');
    expect(uploadedText(r.cid)).toBe(`Release uploaded successfully! CID: ${CID}`);
    expect(log).toEqual(['add /lib/Artist - Album', MANIFEST_LINE, `sign personal_sign ${key.address}`, 'publish']);
    expect(phases).toEqual(['Adding the album to local IPFS…', 'Adding the release manifest…', 'Signing the release…', 'Publishing to the catalogue…']);
    expect(catalogue.published).toHaveLength(1);
    const doc = catalogue.published[0] as SignedReleaseDocument;
    expect(doc).toMatchObject({ artist: 'Artist', album: '<b>Album</b>', tags: ['ambient', 'live'], cid: CID, manifest: MANIFEST_CID, uploader: key.address, status: 'pending', submittedAt: 1797508800 });
    expect(doc.contentHash).toBe(await releaseContentHash(CID));
    // What was published is what any reader accepts.
    expect((await checkSignedDocument(doc, verifyMessage)).ok).toBe(true);
  });

  it('asks in the confirmation dialog when signatures need confirming, and publishes once allowed', async () => {
    const { deps, log } = setup({ confirmSignatures: true, allow: true });
    await submitRelease(deps, FIELDS, '/a');
    expect(log).toEqual(['add /a', MANIFEST_LINE.replace('/lib/Artist - Album', '/a'), `confirm ${CONFIRM_TITLE}: ${CONFIRM_SIGN_TEXT}`, `sign personal_sign ${key.address}`, 'publish']);
  });

  it('publishes nothing when the signature is refused in the dialog', async () => {
    const { deps, log, catalogue, native } = setup({ confirmSignatures: true, allow: false });
    expect(await failure(submitRelease(deps, FIELDS, '/a'))).toBe(`${SIGN_FAILED} (user rejected the request)`);
    expect(native.names()).toEqual([]);
    expect(catalogue.published).toEqual([]);
    expect(log).not.toContain('publish');
  });

  const before: [string, Parameters<typeof setup>[0], string][] = [
    ['not signed in', { signedIn: false }, NOT_SIGNED_IN],
    ['no wallet status', { wallet: null }, NO_WALLET],
    ['no wallet', { wallet: { ...unlocked, exists: false, unlocked: false, address: null } }, NO_WALLET],
    ['a locked wallet', { wallet: { ...unlocked, unlocked: false } }, WALLET_LOCKED],
  ];
  it.each(before)('stops before adding anything when %s', async (_n, opts, message) => {
    const { deps, log } = setup(opts);
    expect(await failure(submitRelease(deps, FIELDS, '/a'))).toBe(message);
    expect(log).toEqual([]);
  });

  it('stops before adding anything without a provider', async () => {
    const { deps, log } = setup();
    expect(await failure(submitRelease({ ...deps, provider: () => null }, FIELDS, '/a'))).toBe(NO_PROVIDER);
    expect(log).toEqual([]);
  });

  const after: [string, Parameters<typeof setup>[0], string][] = [
    ['the wallet locked meanwhile', { signErr: 'Wallet is locked' }, `${SIGN_FAILED} (Wallet is locked)`],
    ['a signing error without words', { signErr: '' }, `${SIGN_FAILED} (Wallet request failed)`],
    ['the manifest add failing', { manifestErr: 'chunk manifest json is invalid' }, `${MANIFEST_FAILED} (chunk manifest json is invalid)`],
    ['the manifest add answering no CID', { manifestErr: undefined, noManifestCid: true }, `${MANIFEST_FAILED} (ipfs add returned no CID.)`],
    ['the Ceramic node down', { publishErr: new CatalogueUnreachable('Failed to fetch') }, `${PUBLISH_FAILED} (The catalogue cannot be reached: Failed to fetch)`],
  ];
  it.each(after)('names the step on %s', async (_n, opts, message) => {
    const { deps, catalogue } = setup(opts);
    expect(await failure(submitRelease(deps, FIELDS, '/a'))).toBe(message);
    expect(catalogue.published).toEqual([]);
  });

  it('signs nothing when the album could not be added', async () => {
    const { deps, log } = setup();
    const add = async () => {
      throw new StepError('Could not add the album to local IPFS.', 'node down');
    };
    expect(await failure(submitRelease({ ...deps, addAlbum: add }, FIELDS, '/a'))).toBe('Could not add the album to local IPFS. (node down)');
    expect(log).toEqual([]);
  });
});

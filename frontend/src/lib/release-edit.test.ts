import { verifyMessage, Wallet } from 'ethers';
import { describe, expect, it } from 'vitest';
import type { Release } from '../catalogue';
import {
  applyAmendments,
  buildEditDocument,
  buildFormatDocument,
  checkEditDocument,
  checkFormatDocument,
  EditInvalid,
  editSigningText,
  formatSigningText,
  trackList,
  type EditDocument,
  type FormatDocument,
} from './release-edit';

const owner = new Wallet(`0x${'11'.repeat(32)}`);
const stranger = new Wallet(`0x${'22'.repeat(32)}`);
const ALLOWED = ['FLAC', 'MP3 320', 'MP3 V0', 'WAV'];
const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const OTHER_CID = 'bafybeihkoviema7g3gxyt6la7vd5ho32ictqbilu3wnlo3rs7ewhnp7lly';
const COVER = 'bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku';

const release = (over: Partial<Release> = {}): Release => ({
  id: 'rel1', artist: 'A', album: 'B', format: 'FLAC', license: 'CC0 1.0', tags: ['old'], cid: CID, contentHash: null, key: null,
  uploader: owner.address, status: 'published', ...over,
});

const edit = (over: Partial<EditDocument> = {}): EditDocument => ({
  kind: 'edit', release: 'rel1', tags: ['ambient'], tracklist: ['One', 'Two'], cover: COVER, editor: owner.address, editedAt: 100, ...over,
});
const format = (over: Partial<FormatDocument> = {}): FormatDocument => ({
  kind: 'format', release: 'rel1', format: 'MP3 V0', cid: OTHER_CID, uploader: owner.address, submittedAt: 100, ...over,
});

const signEdit = async (d: EditDocument, by = owner) => ({ ...d, signature: await by.signMessage(editSigningText(d)) });
const signFormat = async (d: FormatDocument, by = owner) => ({ ...d, signature: await by.signMessage(formatSigningText(d)) });

describe('edit documents', () => {
  it('accepts a whole edit signed by its editor and gives back only the signed fields', async () => {
    const signed = { ...(await signEdit(edit())), status: 'published', extra: '<script>' };
    const r = checkEditDocument(signed, verifyMessage);
    expect(r).toEqual({ ok: true, doc: edit() });
  });

  it.each<[string, (d: Record<string, unknown>) => unknown, string]>([
    ['garbage', () => 'text', 'not an edit'],
    ['an array', () => [1], 'not an edit'],
    ['an upload', (d) => ({ ...d, kind: undefined }), 'not an edit'],
    ['tags altered after signing', (d) => ({ ...d, tags: ['other'] }), 'signed by someone else'],
    ['tracklist reordered after signing', (d) => ({ ...d, tracklist: ['Two', 'One'] }), 'signed by someone else'],
    ['cover removed after signing', (d) => ({ ...d, cover: null }), 'signed by someone else'],
    ['editor replaced', (d) => ({ ...d, editor: stranger.address }), 'signed by someone else'],
    ['unsigned', (d) => ({ ...d, signature: undefined }), 'signature malformed'],
    ['signature of the wrong length', (d) => ({ ...d, signature: '0x1234' }), 'signature malformed'],
    ['signature that recovers nobody', (d) => ({ ...d, signature: `0x${'00'.repeat(65)}` }), 'signature unreadable'],
    ['tags not texts', (d) => ({ ...d, tags: [1] }), 'tags missing'],
    ['tracklist missing', (d) => ({ ...d, tracklist: undefined }), 'tracklist missing'],
    ['cover a number', (d) => ({ ...d, cover: 5 }), 'cover missing'],
    ['cover markup', (d) => ({ ...d, cover: '<img src=x>' }), 'The cover CID is not a CID.'],
    ['editedAt negative', (d) => ({ ...d, editedAt: -1 }), 'editedAt missing'],
    ['editedAt a text', (d) => ({ ...d, editedAt: '100' }), 'editedAt missing'],
    ['editor not an address', (d) => ({ ...d, editor: 'me' }), 'editor malformed'],
    ['release id with a slash', (d) => ({ ...d, release: '../x' }), 'The release has no usable id.'],
    ['a huge title', (d) => ({ ...d, tracklist: ['x'.repeat(301)] }), 'A track title is longer than 300 characters.'],
    ['too many tracks', (d) => ({ ...d, tracklist: Array(501).fill('t') }), 'At most 500 tracks.'],
    ['too many tags', (d) => ({ ...d, tags: Array(33).fill('t') }), 'At most 32 tags.'],
    ['a long tag', (d) => ({ ...d, tags: ['x'.repeat(65)] }), 'A tag is longer than 64 characters.'],
    ['within limits yet too large to sign', (d) => ({ ...d, tracklist: Array(100).fill('y'.repeat(300)) }), 'too large'],
  ])('refuses %s', async (_, alter, why) => {
    const signed = await signEdit(edit());
    expect(checkEditDocument(alter(signed), verifyMessage)).toEqual({ ok: false, why });
  });

  it('builds what the reader accepts, and refuses what it would not', () => {
    const now = new Date('2026-12-17T12:00:00Z');
    expect(buildEditDocument({ release: 'rel1', tags: ['a'], tracklist: [], cover: `  ${COVER} ` }, owner.address, now)).toEqual(
      edit({ tags: ['a'], tracklist: [], cover: COVER, editedAt: 1797508800 }),
    );
    expect(buildEditDocument({ release: 'rel1', tags: [], tracklist: [], cover: '  ' }, owner.address, now).cover).toBeNull();
    expect(() => buildEditDocument({ release: 'rel1', tags: [], tracklist: [], cover: 'not a cid!' }, owner.address, now)).toThrow(EditInvalid);
    expect(() => buildEditDocument({ release: 'rel1', tags: [], tracklist: Array(60).fill('y'.repeat(300)), cover: null }, owner.address, now)).toThrow(
      'The edit is too long to publish.',
    );
  });

  it('reads a tracklist one title a line, keeping order and repeats', () => {
    expect(trackList(' One \r\n\nTwo\n<b>One</b>\nTwo\n')).toEqual(['One', 'Two', '<b>One</b>', 'Two']);
    expect(trackList('')).toEqual([]);
  });
});

describe('added-format documents', () => {
  it.each<[string, (d: Record<string, unknown>) => unknown, string | null]>([
    ['a whole signed document', (d) => d, null],
    ['format renamed after signing', (d) => ({ ...d, format: 'WAV' }), 'signed by someone else'],
    ['cid replaced after signing', (d) => ({ ...d, cid: CID }), 'signed by someone else'],
    ['cid with markup', (d) => ({ ...d, cid: '<b>x</b>' }), 'cid malformed'],
    ['format empty', (d) => ({ ...d, format: '' }), 'format malformed'],
    ['format huge', (d) => ({ ...d, format: 'F'.repeat(10000) }), 'format malformed'],
    ['uploader missing', (d) => ({ ...d, uploader: undefined }), 'a field is missing'],
    ['submittedAt fractional', (d) => ({ ...d, submittedAt: 1.5 }), 'submittedAt missing'],
    ['unsigned', (d) => ({ ...d, signature: undefined }), 'signature malformed'],
  ])('%s', async (_, alter, why) => {
    const r = checkFormatDocument(alter(await signFormat(format())), verifyMessage);
    expect(r).toEqual(why === null ? { ok: true, doc: format() } : { ok: false, why });
  });

  it('is built only for an allowed format and a CID', () => {
    const now = new Date(0);
    expect(buildFormatDocument({ release: 'rel1', format: 'WAV', cid: ` ${OTHER_CID}\n` }, owner.address, ALLOWED, now)).toEqual(
      format({ format: 'WAV', submittedAt: 0 }),
    );
    expect(() => buildFormatDocument({ release: 'rel1', format: 'OGG', cid: OTHER_CID }, owner.address, ALLOWED, now)).toThrow('OGG is not an allowed format.');
    expect(() => buildFormatDocument({ release: 'rel1', format: 'WAV', cid: '' }, owner.address, ALLOWED, now)).toThrow(EditInvalid);
  });
});

describe('applying amendments to releases', () => {
  it.each<[string, () => Promise<unknown[]>, Partial<Release>]>([
    ['no amendments', async () => [], {}],
    ["the uploader's edit", async () => [await signEdit(edit())], { tags: ['ambient'], tracklist: ['One', 'Two'], cover: COVER }],
    ["a stranger's edit is ignored", async () => [await signEdit(edit({ editor: stranger.address }), stranger)], {}],
    [
      'the latest editedAt wins whatever the feed order',
      async () => [await signEdit(edit({ tags: ['newer'], editedAt: 200 })), await signEdit(edit({ tags: ['older'], editedAt: 150 }))],
      { tags: ['newer'], tracklist: ['One', 'Two'], cover: COVER },
    ],
    ['on a tie the later in the feed wins', async () => [await signEdit(edit({ tags: ['first'] })), await signEdit(edit({ tags: ['second'] }))], { tags: ['second'], tracklist: ['One', 'Two'], cover: COVER }],
    ['an altered edit is ignored, an earlier good one stands', async () => [await signEdit(edit({ editedAt: 1 })), { ...(await signEdit(edit({ editedAt: 9 }))), tags: ['forged'] }], { tags: ['ambient'], tracklist: ['One', 'Two'], cover: COVER }],
    ['an edit of another release leaves this one alone', async () => [await signEdit(edit({ release: 'rel2' }))], {}],
    ['garbage and unsigned amendments are ignored', async () => [null, 'x', { kind: 'edit' }, { kind: 'format', release: 'rel1' }, edit()], {}],
    ["the uploader's allowed format", async () => [await signFormat(format())], { formats: [{ format: 'MP3 V0', cid: OTHER_CID }] }],
    ['a format not allowed is ignored', async () => [await signFormat(format({ format: 'OGG' }))], {}],
    ["the release's own format again is ignored", async () => [await signFormat(format({ format: 'FLAC' }))], {}],
    ["a stranger's format is ignored", async () => [await signFormat(format({ uploader: stranger.address }), stranger)], {}],
    [
      'the latest folder per format, names in first-seen order',
      async () => [await signFormat(format({ submittedAt: 5 })), await signFormat(format({ format: 'WAV', cid: CID })), await signFormat(format({ cid: COVER, submittedAt: 9 }))],
      { formats: [{ format: 'MP3 V0', cid: COVER }, { format: 'WAV', cid: CID }] },
    ],
  ])('%s', async (_, docs, changed) => {
    const before = release();
    const [after] = applyAmendments([before], await docs(), verifyMessage, ALLOWED);
    expect(after).toEqual({ ...before, ...changed });
  });

  it('needs a release uploader that is an address: an upload naming nobody cannot be edited', async () => {
    const [after] = applyAmendments([release({ uploader: '' })], [await signEdit(edit())], verifyMessage, ALLOWED);
    expect(after.tags).toEqual(['old']);
  });
});

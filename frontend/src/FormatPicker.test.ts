import { describe, expect, it } from 'vitest';
import { addAlbumByPath, ALBUM_PIN_NAME, COVER_PIN_NAME, isStaff, STAFF_ONLY, STAFF_UPLOAD_URL, staffUploadAlbum, type StaffDeps } from './FormatPicker';
import { fakeNative, type Answer } from './test/fake-native';

const files = [
  { relativePath: '01.flac', size: 100 },
  { relativePath: 'front.png', size: 5 },
  { relativePath: 'Cover.jpg', size: 3 },
];

function run(answers: Record<string, Answer>, pinStatus = 200) {
  let adds = 0;
  const n = fakeNative({
    write_ctr_keymap_entry: (a) => a.keyHex,
    kubo_add_path: () => ({ cid: ++adds === 1 ? 'bafyalbum' : 'bafycover' }),
    list_picked_directory: { ok: files },
    ...answers,
  });
  const pins: string[] = [];
  const http = async (url: string) => {
    pins.push(url);
    return new Response(pinStatus === 200 ? '{}' : 'no', { status: pinStatus });
  };
  return { n, pins, go: () => addAlbumByPath(n.invoke, http, true, '/lib/Artist - Album/') };
}

describe('album add by path', () => {
  it('writes the key, adds, lists, pins, then adds and pins the cover', async () => {
    const r = run({});
    const out = await r.go();
    expect(r.n.names()).toEqual(['write_ctr_keymap_entry', 'kubo_add_path', 'list_picked_directory', 'kubo_add_path']);
    expect(r.n.calls[0].args.albumDir).toBe('Artist - Album');
    expect(r.n.calls[0].args.keyHex).toMatch(/^[0-9a-f]{64}$/);
    expect(r.n.calls[1].args).toEqual({ path: '/lib/Artist - Album/' });
    expect(r.n.calls[3].args).toEqual({ path: '/lib/Artist - Album/Cover.jpg', nocopy: false });
    expect(out).toMatchObject({ key: r.n.calls[0].args.keyHex, cid: 'bafyalbum', cover: { name: 'Cover.jpg', cid: 'bafycover' } });
    expect(r.pins.map((u) => new URL(u).searchParams.get('name'))).toEqual([ALBUM_PIN_NAME, COVER_PIN_NAME]);
    expect(new URL(r.pins[0]).searchParams.get('arg')).toBe('bafyalbum');
  });

  it.each([
    ['the node key of 64 hex digits', 'AB'.repeat(32), 'ab'.repeat(32)],
    ['an answer of another length', 'ab'.repeat(31), null],
    ['an answer that is no text', { key: 'x' }, null],
    ['null', null, null],
  ])('takes %s as the key only when it is one', async (_n, answer, key) => {
    const r = run({ write_ctr_keymap_entry: { ok: answer } });
    const out = await r.go();
    expect(out.key).toBe(key ?? r.n.calls[0].args.keyHex);
  });

  it.each([
    ['a failing key write', { write_ctr_keymap_entry: { err: 'no library' } }, 'Could not write the album key.'],
    ['a failing add', { kubo_add_path: { err: 'ipfs failed' } }, 'Could not add the album to local IPFS.'],
    ['an empty add', { kubo_add_path: { ok: { cid: '' } } }, 'ipfs add returned no CID.'],
    ['an add without cid', { kubo_add_path: { ok: null } }, 'ipfs add returned no CID.'],
    ['a failing listing', { list_picked_directory: { err: 'gone' } }, 'Could not list files in the selected folder.'],
  ] as [string, Record<string, Answer>, string][])('stops on %s', async (_n, answers, message) => {
    await expect(run(answers).go()).rejects.toThrow(message);
  });

  it('stops when the pin fails, and refuses in a browser', async () => {
    await expect(run({}, 500).go()).rejects.toThrow('Could not pin bafyalbum: HTTP 500');
    const n = fakeNative({});
    await expect(addAlbumByPath(n.invoke, async () => new Response(''), false, '/x')).rejects.toThrow('Path-based album add requires the desktop app.');
    expect(n.calls).toEqual([]);
  });
});

describe('staff direct upload', () => {
  const STAFF = '0x00000000000000000000000000000000000000Aa';
  const unlocked = { unlocked: true, address: STAFF.toLowerCase() };
  const result = { cid: ' bafyalbum ', coverCid: null, fileSize: 10, key: null, digests: null, albumDir: 'Artist - Album', chunkManifestCid: 'bafymanifest' };

  function deps(answers: Record<string, Answer>, over: Partial<StaffDeps> = {}) {
    const n = fakeNative({ staff_nocopy_upload_dir: { ok: result }, ...answers });
    const signed: [string, string][] = [];
    const d: StaffDeps = {
      invoke: n.invoke,
      desktop: true,
      wallet: unlocked,
      staff: [STAFF],
      sign: async (m, a) => (signed.push([m, a]), '0xsig'),
      now: () => new Date('2026-01-02T03:04:05Z'),
      ...over,
    };
    return { n, signed, d };
  }

  it('signs, then sends the folder with its name, pin name, endpoint, staff auth and cover', async () => {
    const t = deps({});
    const out = await staffUploadAlbum(t.d, { path: '/lib/Artist - Album/', pinName: ' Artist – Album ', cover: { bytes: Uint8Array.from([9, 8]), type: 'image/png' } });
    expect(out.cid).toBe('bafyalbum');
    expect(out.chunkManifestCid).toBe('bafymanifest');
    expect(t.signed).toEqual([[expect.stringContaining('Album folder: Artist - Album'), STAFF.toLowerCase()]]);
    expect(t.n.names()).toEqual(['staff_nocopy_upload_dir']);
    const args = t.n.calls[0].args;
    expect(args).toMatchObject({ path: '/lib/Artist - Album/', dirName: 'Artist - Album', pinName: 'Artist – Album', url: STAFF_UPLOAD_URL, cover: [9, 8], coverName: 'cover.png' });
    expect(JSON.parse(args.staffAuth as string)).toEqual({ address: STAFF.toLowerCase(), message: t.signed[0][0], signature: '0xsig' });
    expect(new URL(STAFF_UPLOAD_URL).pathname.endsWith('/staff-nocopy-upload')).toBe(true);
  });

  it('leaves out an empty cover and a blank pin name', async () => {
    const t = deps({});
    await staffUploadAlbum(t.d, { path: '/a/B', pinName: '  ', cover: { bytes: new Uint8Array(), type: 'image/jpeg' } });
    expect(t.n.calls[0].args).toMatchObject({ dirName: 'B', pinName: null, cover: null, coverName: null });
  });

  it.each<[string, Record<string, Answer>, Partial<StaffDeps>, string, number]>([
    ['in a browser', {}, { desktop: false }, 'Staff upload requires the desktop app.', 0],
    ['with a locked wallet', {}, { wallet: { unlocked: false, address: STAFF } }, STAFF_ONLY, 0],
    ['with no wallet', {}, { wallet: null }, STAFF_ONLY, 0],
    ['for an address outside the staff list', {}, { wallet: { unlocked: true, address: '0x' + 'b'.repeat(40) } }, STAFF_ONLY, 0],
    ['with the staff list of this build (empty)', {}, { staff: undefined }, STAFF_ONLY, 0],
    ['when the signature is refused', {}, { sign: async () => { throw new Error('user rejected the request'); } }, 'Could not sign the staff upload.', 0],
    ['on the native refusal', { staff_nocopy_upload_dir: { err: 'Catalog IPFS requires a connected admin wallet.' } }, {}, 'Could not upload the album to the catalog store.', 1],
    ['on an answer without cid', { staff_nocopy_upload_dir: { ok: { cid: '  ' } } }, {}, 'Catalog nocopy upload returned no CID.', 1],
    ['on a null answer', { staff_nocopy_upload_dir: { ok: null } }, {}, 'Catalog nocopy upload returned no CID.', 1],
  ])('stops %s', async (_n, answers, over, message, calls) => {
    const t = deps(answers, over);
    await expect(staffUploadAlbum(t.d, { path: '/a/B' })).rejects.toThrow(message);
    expect(t.n.calls.length).toBe(calls);
  });

  it('keeps the native text as the detail of a refusal', async () => {
    const t = deps({ staff_nocopy_upload_dir: { err: 'No non-empty files in selection' } });
    await expect(staffUploadAlbum(t.d, { path: '/a/B' })).rejects.toMatchObject({ detail: 'No non-empty files in selection' });
  });

  it.each([
    ['0x00000000000000000000000000000000000000aa', [STAFF], true],
    [' 0x00000000000000000000000000000000000000AA ', [STAFF], true],
    ['0x00000000000000000000000000000000000000ab', [STAFF], false],
    ['not an address', ['not an address'], false],
    [null, [STAFF], false],
    ['0x00000000000000000000000000000000000000aa', [], false],
  ] as [string | null, string[], boolean][])('isStaff(%j)', (address, staff, want) => {
    expect(isStaff(address, staff)).toBe(want);
  });
});

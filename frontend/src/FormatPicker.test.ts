import { describe, expect, it } from 'vitest';
import { addAlbumByPath, ALBUM_PIN_NAME, COVER_PIN_NAME } from './FormatPicker';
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

// Bad input across the page's flows: every kind of failure a command can
// reject with, answers that are null or not of the expected shape, and
// events that arrive late, out of order or for someone else. Each flow must
// show its own message or the command's text, never "[object Object]",
// "undefined", raw JSON or a blank, and must leave the page working.
import { describe, expect, it } from 'vitest';
import { errorText, messageOr } from './bridge';
import { addAlbumByPath, nodeErrorText } from './FormatPicker';
import {
  albumRows,
  CANCELLED,
  changeLibraryRoot,
  failureText,
  loadLibraryRoot,
  pickAlbumFolder,
} from './library-folder';
import { answerToResponse } from './lib/http-route';
import { startNode, watchLoop, type NodeStatus, type NodeWatchDeps } from './lib/node-watch';
import { hostCountOf, nodeSummary, reconcileOffers, refreshHosting, type HostingDeps } from './lib/preview-hosting';
import { PreviewTracker, stateText, type ListenEvent } from './lib/preview-session';
import { normalizeWalletInvokeError } from './lib/rpc-error';
import { CHECK_AGAIN, nextUpdateProgress, targetOf, updateSummary, type UpdateProgress } from './lib/update-state';
import { createStore, initialState } from './store';
import { fakeNative, type Answer } from './test/fake-native';
import { archiveProgressFollower, downloadAndPin, downloadReleaseToFolder, saveReleaseArchive } from './transfers';
import { createWallet, refreshWallet, WALLET_UNREADABLE } from './wallet';
import { createDesktopWalletProvider } from './wallet-provider';

const LONG = 'disk full '.repeat(1000).trim();
const MARKUP = '<img src=x onerror="alert(1)"><b>no</b>';

// What a command can reject with, and the text a person must then see: the
// rejection's own text when it has one, else (null) the flow's own message.
const REJECTIONS: [string, unknown, string | null][] = [
  ['an empty text', '', null],
  ['a blank text', ' \n\t', null],
  ['a long text', LONG, LONG],
  ['a text with markup', MARKUP, MARKUP],
  ['an object', { code: -32000, data: [1, 2] }, null],
  ['an object with a message', { message: 'Permission denied' }, 'Permission denied'],
  ['a number', 42, null],
  ['undefined', undefined, null],
  ['null', null, null],
  ['an array', ['a', 'b'], null],
  ['an Error', new Error('No space left on device'), 'No space left on device'],
  ['an Error without a message', new Error(''), null],
];

/** What no person should ever read in a message. */
function expectReadable(text: string) {
  expect(text.trim()).not.toBe('');
  expect(text).not.toContain('[object Object]');
  expect(text).not.toMatch(/\bundefined\b|\bnull\b|NaN/);
  expect(text).not.toMatch(/^\s*[[{]|"code"|"data"/);
  expect(text).not.toMatch(/^\s+at /m);
}

const blankStore = () =>
  createStore(initialState(true));

const okPin = async () => new Response('{}', { status: 200 });
const rows = [{ relativePath: '01.flac', size: 10 }];
// One release file: the download lists the release before it asks for a folder.
const oneFile = [{ path: 'a.flac', size: 1, url: 'http://127.0.0.1:18080/ipfs/bafy/a.flac' }];
const outside = { get_library_root: { ok: '/lib' }, pick_directory: { ok: '/music/Album' }, show_app_message: { ok: 'Ok' }, library_link_check: { ok: null }, link_into_library: { ok: '/lib/Album' }, list_picked_directory: { ok: rows } };
const albumAdd = { write_ctr_keymap_entry: { ok: null }, kubo_add_path: { ok: { cid: 'bafy' } }, list_picked_directory: { ok: rows } };

// Each flow, the command made to fail, and the message of its own that it
// shows; `detail` flows show their message with the command's text after it.
type Flow = { name: string; failing: string; own: string; detail: boolean; base: Record<string, Answer>; run: (n: ReturnType<typeof fakeNative>) => Promise<unknown> };
const FLOWS: Flow[] = [
  { name: 'library folder shown', failing: 'get_library_root', own: 'Could not load the library folder.', detail: false, base: {}, run: (n) => loadLibraryRoot(n.invoke, true) },
  { name: 'library folder change, picker', failing: 'pick_directory', own: 'Could not open the folder picker.', detail: false, base: {}, run: (n) => changeLibraryRoot(n.invoke, true, '/lib') },
  { name: 'library folder change, set', failing: 'set_library_root', own: 'Could not change the library folder.', detail: false, base: { pick_directory: { ok: '/new' } }, run: (n) => changeLibraryRoot(n.invoke, true, '/lib') },
  { name: 'album folder, picker', failing: 'pick_directory', own: 'Could not open the folder picker.', detail: false, base: outside, run: (n) => pickAlbumFolder(n.invoke, true) },
  { name: 'album folder, link check', failing: 'library_link_check', own: 'Could not link the folder into the library.', detail: true, base: outside, run: (n) => pickAlbumFolder(n.invoke, true) },
  { name: 'album folder, link', failing: 'link_into_library', own: 'Could not link the folder into the library.', detail: true, base: outside, run: (n) => pickAlbumFolder(n.invoke, true) },
  { name: 'album folder, listing', failing: 'list_picked_directory', own: 'Could not list files in the selected folder.', detail: true, base: outside, run: (n) => pickAlbumFolder(n.invoke, true) },
  { name: 'album add, key', failing: 'write_ctr_keymap_entry', own: 'Could not write the album key.', detail: true, base: albumAdd, run: (n) => addAlbumByPath(n.invoke, okPin, true, '/lib/Album') },
  { name: 'album add, add', failing: 'kubo_add_path', own: 'Could not add the album to local IPFS.', detail: true, base: albumAdd, run: (n) => addAlbumByPath(n.invoke, okPin, true, '/lib/Album') },
  { name: 'album add, listing', failing: 'list_picked_directory', own: 'Could not list files in the selected folder.', detail: true, base: albumAdd, run: (n) => addAlbumByPath(n.invoke, okPin, true, '/lib/Album') },
  {
    name: 'release download, picker', failing: 'pick_directory', own: 'Could not open the folder picker.', detail: false, base: {},
    run: (n) => downloadReleaseToFolder(n.invoke, true, { suggestedName: 'A', rootCid: 'bafy', releaseKey: null, listFiles: async () => oneFile }),
  },
];

describe('a failing command shows the flow\'s message or the command\'s text', () => {
  const cases = FLOWS.flatMap((f) => REJECTIONS.map(([kind, value, text]) => [f.name, kind, f, value, text] as const));
  it.each(cases)('%s rejected with %s', async (_flow, _kind, f, value, text) => {
    const n = fakeNative({ ...f.base, [f.failing]: { err: value } });
    const e = await f.run(n).then(
      () => null,
      (err: unknown) => err,
    );
    expect(e).toBeInstanceOf(Error);
    const shown = failureText(e, 'unused fallback');
    const expected = f.detail ? (text === null ? f.own : `${f.own} (${text})`) : (text ?? f.own);
    expect(shown).toBe(expected);
    expectReadable(shown);
  });
});

describe('the wallet provider\'s errors', () => {
  const provider = (value: unknown) =>
    createDesktopWalletProvider({
      invoke: fakeNative({ wallet_provider_request: { err: value } }).invoke,
      confirm: async () => true,
      prefs: () => ({ confirmSignatures: false, autoSendRewards: true }),
    });
  it.each([
    ...REJECTIONS.map(([kind, value, text]) => [kind, value, text === 'Permission denied' ? 'Wallet request failed' : (text ?? 'Wallet request failed'), undefined] as const),
    ['the rpc form', '__qm_rpc_error__{"message":"insufficient funds","code":-32000,"data":"0x"}', 'insufficient funds', -32000],
    ['the rpc form with an empty message', '__qm_rpc_error__{"message":"","code":3}', 'RPC error', 3],
    ['the rpc form with markup', `__qm_rpc_error__${JSON.stringify({ message: MARKUP, code: 1 })}`, MARKUP, 1],
  ] as const)('%s', async (_kind, value, message, code) => {
    const e = await provider(value).request({ method: 'eth_chainId' }).catch((x: unknown) => x);
    expect((e as Error).message).toBe(message);
    expect((e as { code?: number }).code).toBe(code);
    expectReadable((e as Error).message);
  });
  it('keeps the Part\'s plain-text rule for an Error carrying the prefix', () => {
    expect(normalizeWalletInvokeError(new Error('__qm_rpc_error__{"code":4100}')).message).toBe('RPC error');
  });
});

describe('error texts', () => {
  it.each(REJECTIONS)('%s', (_kind, value, text) => {
    expect(messageOr(value, 'fallback')).toBe(text ?? 'fallback');
    // Nothing that is not text comes out as text of its own.
    if (text === null) expect(errorText(value).trim()).toBe('');
  });
  it.each([
    ['a node error record', '{"Message":"merkledag: not found","Code":0,"Type":"error"}\n', 'merkledag: not found'],
    ['a record without a message', '{"Code":0}', ''],
    ['a list', '[1,2]', ''],
    ['broken JSON', '{"Message":', ''],
    ['plain text', ' 404 page not found\n', '404 page not found'],
  ])('the node\'s answer to a failed pin: %s', (_n, body, text) => {
    expect(nodeErrorText(body)).toBe(text);
  });
});

describe('native HTTP answers of the wrong shape', () => {
  it.each([
    ['null', null],
    ['a number', 200],
    ['no status', { body: [65] }],
    ['a text status', { status: '200' }],
    ['a status below 200', { status: 0 }],
    ['a status above 599', { status: 999 }],
    ['a fractional status', { status: 200.5 }],
  ])('%s is no HTTP answer', (_k, answer) => {
    expect(() => answerToResponse(answer)).toThrow('The request through the desktop app got no HTTP answer.');
  });
  it('reads an answer with a body that is not a list and an odd content type as an empty body', async () => {
    const r = answerToResponse({ status: 502, body: 'oops', contentType: 7 });
    expect(r.status).toBe(502);
    expect(r.headers.get('content-type')).toBeNull();
    expect(await r.text()).toBe('');
  });
});

describe('null answers that mean cancellation', () => {
  it.each([null, undefined, ''])('pick_directory answering %j', async (answer) => {
    const n = fakeNative({ ...outside, pick_directory: { ok: answer } });
    await expect(pickAlbumFolder(n.invoke, true)).rejects.toThrow(CANCELLED);
    expect(await changeLibraryRoot(n.invoke, true, '/lib')).toBeNull();
    expect(await downloadReleaseToFolder(n.invoke, true, { suggestedName: 'A', rootCid: 'b', releaseKey: null, listFiles: async () => oneFile })).toBeNull();
    expect(n.names()).not.toContain('set_library_root');
  });
  it.each([null, undefined])('archive_save_begin answering %j is "Save cancelled."', async (answer) => {
    const n = fakeNative({ archive_save_begin: { ok: answer } });
    await expect(saveReleaseArchive(n.invoke, async () => () => {}, { fileName: 'a.zip', url: 'u', rootDirName: 'a', fileKey: null, format: 'zip' })).rejects.toThrow('Save cancelled.');
    expect(n.names()).toEqual(['archive_save_begin']);
  });
});

// Answers of the wrong shape where the Part gives null no meaning.
const GARBAGE: [string, unknown][] = [
  ['a number', 7],
  ['an array', ['/a', '/b']],
  ['an object', { path: '/a' }],
  ['true', true],
];

describe('answers of the wrong shape', () => {
  it.each(GARBAGE)('pick_directory answering %s fails as the picker', async (_k, answer) => {
    const n = fakeNative({ ...outside, pick_directory: { ok: answer }, set_library_root: { ok: '/x' } });
    await expect(pickAlbumFolder(n.invoke, true)).rejects.toThrow('Could not open the folder picker.');
    await expect(changeLibraryRoot(n.invoke, true, null)).rejects.toThrow('Could not open the folder picker.');
    await expect(downloadReleaseToFolder(n.invoke, true, { suggestedName: 'A', rootCid: 'b', releaseKey: null, listFiles: async () => oneFile })).rejects.toThrow('Could not open the folder picker.');
    expect(n.names()).not.toContain('set_library_root');
    expect(n.names()).not.toContain('library_link_check');
  });

  it.each([...GARBAGE, ['null', null] as [string, unknown]])('get_library_root answering %s means no library folder', async (_k, answer) => {
    const n = fakeNative({ ...outside, get_library_root: { ok: answer } });
    expect(await loadLibraryRoot(n.invoke, true)).toBeNull();
    // Without a library folder the picked folder is used unchanged.
    expect(await pickAlbumFolder(n.invoke, true)).toEqual({ path: '/music/Album', linked: false, files: rows });
  });

  it.each([...GARBAGE, ['null', null] as [string, unknown], ['an empty text', '']])('link_into_library answering %s fails the link', async (_k, answer) => {
    const n = fakeNative({ ...outside, link_into_library: { ok: answer } });
    await expect(pickAlbumFolder(n.invoke, true)).rejects.toThrow('Could not link the folder into the library.');
    expect(n.names()).not.toContain('list_picked_directory');
  });

  it.each([['null', null], ['a number', 3], ['an object', { rows: [] }]])('list_picked_directory answering %s fails the listing', async (_k, answer) => {
    await expect(pickAlbumFolder(fakeNative({ ...outside, list_picked_directory: { ok: answer } }).invoke, true)).rejects.toThrow('Could not list files in the selected folder.');
    await expect(addAlbumByPath(fakeNative({ ...albumAdd, list_picked_directory: { ok: answer } }).invoke, okPin, true, '/lib/A')).rejects.toThrow('Could not list files in the selected folder.');
  });

  it('drops listing rows that are not rows', () => {
    expect(albumRows([null, 5, 'a.flac', { relativePath: 3 }, { relativePath: 'b.flac', size: 'big' }, { relativePath: 'c.flac', size: 9 }])).toEqual([
      { relativePath: 'b.flac', size: 0 },
      { relativePath: 'c.flac', size: 9 },
    ]);
  });

  it.each([['null', null], ['no cid', {}], ['a number cid', { cid: 5 }], ['a blank cid', { cid: '  ' }]])('kubo_add_path answering %s', async (_k, answer) => {
    await expect(addAlbumByPath(fakeNative({ ...albumAdd, kubo_add_path: { ok: answer } }).invoke, okPin, true, '/lib/A')).rejects.toThrow('ipfs add returned no CID.');
  });

  it.each([...GARBAGE, ['null', null] as [string, unknown], ['63 hex digits', 'a'.repeat(63)]])('write_ctr_keymap_entry answering %s leaves the page\'s key in force', async (_k, answer) => {
    const n = fakeNative({ ...albumAdd, write_ctr_keymap_entry: { ok: answer } });
    const out = await addAlbumByPath(n.invoke, okPin, true, '/lib/A');
    expect(out.key).toBe(n.calls[0].args.keyHex);
  });

  it.each([...GARBAGE, ['a blank mnemonic', { mnemonic: ' ' }] as [string, unknown]])('wallet_create answering %s says the phrase did not arrive', async (_k, answer) => {
    const e = await createWallet(fakeNative({ wallet_create: { ok: answer } }).invoke, 'pw').catch((x: Error) => x);
    expect((e as Error).message).toBe('The wallet was created, but its recovery phrase did not arrive.');
  });

  it.each([...GARBAGE, ['null', null] as [string, unknown], ['no exists flag', { unlocked: true }] as [string, unknown]])('wallet_status answering %s', async (_k, answer) => {
    const store = blankStore();
    expect(await refreshWallet(fakeNative({ wallet_status: { ok: answer } }).invoke, store)).toBeNull();
    expect(store.get().walletError).toBe(WALLET_UNREADABLE);
  });

  it.each(REJECTIONS)('wallet_status rejected with %s', async (_k, value, text) => {
    const store = blankStore();
    await refreshWallet(fakeNative({ wallet_status: { err: value } }).invoke, store);
    expect(store.get().walletError).toBe(text ?? WALLET_UNREADABLE);
  });

  it.each([['null', null], ...GARBAGE])('kubo_import_gateway_car answering %s still ends in words', async (_k, answer) => {
    const out = await downloadAndPin(fakeNative({ kubo_import_gateway_car: { ok: answer } }).invoke, true, 'https://gw', { cid: 'bafy', artist: 'A', album: 'B' });
    expect(out).toEqual({ cid: 'bafy', bytes: 0, alreadyPinned: false });
  });

  it.each([['null', null], ['an empty object', {}], ['a text id', { id: '7' }], ...GARBAGE])('archive_save_begin answering %s starts no download', async (_k, answer) => {
    const n = fakeNative({ archive_save_begin: { ok: answer } });
    const err = await saveReleaseArchive(n.invoke, async () => () => {}, { fileName: 'a.zip', url: 'u', rootDirName: 'a', fileKey: null, format: 'zip' }).catch((x: Error) => x.message);
    expect(err).toBe(answer === null ? 'Save cancelled.' : 'The archive save could not be started.');
    expect(n.names()).toEqual(['archive_save_begin']);
  });
});

describe('status commands answering garbage leave the page working', () => {
  const STATUS: [string, unknown][] = [['null', null], ['a number', 1], ['an array', [true]], ['a text', 'live'], ['live as text', { live: 'true' }]];

  function watch(answer: Answer, rounds: number) {
    const n = fakeNative({ kubo_start: answer, kubo_status: answer });
    const seen: [NodeStatus | null, string | undefined][] = [];
    let left = rounds;
    const d: NodeWatchDeps = {
      startCommand: 'kubo_start',
      statusCommand: 'kubo_status',
      invoke: n.invoke,
      bootstrapPeers: async () => [],
      sleep: async () => {},
      wanted: () => true,
      onStatus: (s, e) => seen.push([s, e]),
      logError: () => {},
    };
    // The loop asks twice a round: before its sleep and after it.
    return { n, seen, d, alive: () => left-- > 0 };
  }

  it.each(STATUS)('the node watch with %s', async (_k, answer) => {
    const w = watch({ ok: answer }, 4);
    await startNode(w.d);
    await watchLoop(w.d, w.alive);
    expect(w.seen.length).toBeGreaterThan(0);
    for (const [s] of w.seen) expect(s).toBeNull();
    // Not live: each check starts the node again.
    expect(w.n.names()).toEqual(['kubo_start', 'kubo_status', 'kubo_start', 'kubo_status', 'kubo_start']);
  });

  it.each(REJECTIONS)('the node watch with status rejected with %s keeps a readable error', async (_k, value, text) => {
    const w = watch({ err: value }, 2);
    await startNode(w.d);
    await watchLoop(w.d, w.alive);
    for (const [s, e] of w.seen) {
      expect(s).toBeNull();
      expect(e).toBe(text ?? 'no answer');
    }
  });

  it.each([...STATUS, ['a status', { live: true, owned: true, peers: 3, reachability: 'public' }], ['a stopped node with markup', { live: false, message: MARKUP }]])(
    'the preferences\' node line for %s',
    (_k, answer) => {
      const text = nodeSummary(answer);
      expectReadable(text);
      if (typeof answer === 'object' && answer !== null && !Array.isArray(answer) && typeof (answer as { live: unknown }).live === 'boolean') {
        expect(text).toMatch((answer as { live: boolean }).live ? /^Running, 3 peers, reachability public\.$/ : /^Not running\. </);
      } else {
        expect(text).toBe('The IPFS node\'s state is unknown.');
      }
    },
  );

  it.each(STATUS)('preview hosting with every status answering %s', async (_k, answer) => {
    const hosting: boolean[] = [];
    const host: unknown[] = [];
    const log: string[] = [];
    const d: HostingDeps = {
      invoke: fakeNative({ preview_hosting_status: { ok: answer }, preview_host_status: { ok: answer }, preview_offers_reconcile: { ok: answer } }).invoke,
      nodeStatus: () => null,
      catalogue: () => ({ published: [], complete: true }),
      onHosting: (h) => hosting.push(h),
      onHost: (c) => host.push(c),
      log: (l) => log.push(l),
    };
    await reconcileOffers(d);
    await refreshHosting(d);
    expect(hosting).toEqual([false, false]);
    expect(host).toEqual([null, null]);
    expect(log).toEqual([]);
  });

  it.each(REJECTIONS)('preview hosting logs a rejection with %s readably', async (_k, value) => {
    const log: string[] = [];
    const d: HostingDeps = {
      invoke: fakeNative({ preview_hosting_status: { err: value }, preview_host_status: { err: value }, preview_offers_reconcile: { ok: { errors: [value] } } }).invoke,
      nodeStatus: () => null,
      catalogue: () => null,
      onHosting: () => {},
      onHost: () => {},
      log: (l) => log.push(l),
    };
    await reconcileOffers(d);
    expect(log).toHaveLength(3);
    for (const l of log) expect(l).not.toMatch(/\[object Object\]|undefined|: $/);
  });
});

describe('the update panel\'s answers', () => {
  const ok = (value: unknown): PromiseSettledResult<unknown> => ({ status: 'fulfilled', value });
  const no = (reason: unknown): PromiseSettledResult<unknown> => ({ status: 'rejected', reason });
  const newer = ok({ platforms: { linux: { version: '4.8.0' } } });
  it.each([
    ['no target', newer, ok(null), 'Version 4.8.0 is available.\nWhether this copy can update itself is unknown.', null],
    ['a number as target', newer, ok(5), 'Version 4.8.0 is available.\nWhether this copy can update itself is unknown.', null],
    ['a target with ready as text', newer, ok({ ready: 'true', reason: '' }), 'Version 4.8.0 is available.\nWhether this copy can update itself is unknown.', null],
    ['a target rejected without text', newer, no({}), 'Version 4.8.0 is available.\nWhether this copy can update itself is unknown.', null],
    ['a target rejected with text', newer, no('no APPIMAGE'), 'Version 4.8.0 is available.\nWhether this copy can update itself is unknown: no APPIMAGE.', null],
    ['a target not ready with a reason', newer, ok({ kind: 'none', ready: false, reason: 'APPIMAGE is not set.' }), 'Version 4.8.0 is available.\nAPPIMAGE is not set.', null],
    ['a ready target', newer, ok({ kind: 'appimage', ready: true, reason: '' }), 'Version 4.8.0 is available.', '4.8.0'],
    ['a manifest of null', ok(null), ok({ ready: false, reason: 'r' }), 'The published version list names no version for Linux.\nr.', null],
    ['a manifest as a list', ok(['4.9.0']), ok({ ready: true, reason: '' }), 'The published version list names no version for Linux.', null],
    ['a manifest rejected with an object', no({ status: 500 }), ok({ ready: false, reason: 'r' }), `The published version could not be read. ${CHECK_AGAIN}\nr.`, null],
    ['a manifest rejected with a long text', no(LONG), ok({ ready: false, reason: 'r' }), `The published version could not be read: ${LONG}. ${CHECK_AGAIN}\nr.`, null],
    // A reason without its full stop, as an endpoint error reads, does not run into the next sentence.
    [
      'a manifest rejected naming the endpoint',
      no('could not reach https://rpc.quillmarsh.net'),
      ok({ kind: 'none', ready: false, reason: '' }),
      `The published version could not be read: could not reach https://rpc.quillmarsh.net. ${CHECK_AGAIN}\nThis copy was not started from an AppImage, so it cannot replace itself.`,
      null,
    ],
    ['a manifest rejected with a question', no('offline?'), ok({ ready: false, reason: 'Not an AppImage!' }), `The published version could not be read: offline? ${CHECK_AGAIN}\nNot an AppImage!`, null],
  ])('%s', (_n, manifest, target, text, offer) => {
    const s = updateSummary(manifest, target, '4.7.15');
    expect(s).toEqual({ text, offer });
    expectReadable(s.text);
  });

  it.each([[null], [[]], [{ ready: 1 }], ['ready']])('target %j is no target', (v) => {
    expect(targetOf(v)).toBeNull();
  });
});

describe('events out of order, for other ids, or of garbage', () => {
  it('archive progress follows its own id, never goes back, and skips payloads without counts', () => {
    const shown: unknown[] = [];
    const follow = archiveProgressFollower(7, (p) => shown.push(p));
    for (const p of [
      null,
      42,
      'progress',
      { id: 8, bytes: 999, files: 9 },
      { id: '7', bytes: 5, files: 1 },
      { id: 7, bytes: 100, files: 2 },
      { id: 7, bytes: 50, files: 1 },
      { id: 7 },
      { id: 7, bytes: Number.NaN, files: 3 },
      { id: 7, bytes: -1, files: 3 },
      { id: 7, bytes: 300, files: 3 },
    ]) follow(p);
    expect(shown).toEqual([
      { bytes: 100, files: 2 },
      { bytes: 100, files: 2 },
      { bytes: 300, files: 3 },
    ]);
  });

  const fold = (payloads: unknown[]) => payloads.reduce<UpdateProgress | null>((p, x) => nextUpdateProgress(p, x), null);
  it.each([
    ['garbage only', [null, 3, 'downloading', []], { phase: '', received: null, total: null, cancellable: true }],
    ['an unknown phase', [{ phase: 'verifying', received: 1, total: 4 }], { phase: 'verifying', received: 1, total: 4, cancellable: true }],
    ['missing fields keep the last', [{ phase: 'downloading', received: 2, total: 8 }, { received: 'x' }, {}], { phase: 'downloading', received: 2, total: 8, cancellable: true }],
    ['bad numbers', [{ phase: 'downloading', received: -5, total: Number.POSITIVE_INFINITY }], { phase: 'downloading', received: null, total: null, cancellable: true }],
    ['replacing ends the cancel', [{ phase: 'downloading' }, { phase: 'replacing' }], { phase: 'replacing', received: null, total: null, cancellable: false }],
    ['a late downloading after replacing', [{ phase: 'replacing' }, { phase: 'downloading', received: 1, total: 2 }], { phase: 'downloading', received: 1, total: 2, cancellable: false }],
    ['restarting first', [{ phase: 'restarting' }, { phase: 'verifying' }], { phase: 'verifying', received: null, total: null, cancellable: false }],
  ] as const)('update progress: %s', (_n, payloads, expected) => {
    expect(fold([...payloads])).toEqual(expected);
  });

  it.each([
    [null, null],
    [5, null],
    [[1, 2], null],
    [{ active: '1', cap: 2 }, null],
    [{ active: 1 }, null],
    [{ active: -1, cap: 2 }, null],
    [{ active: Number.NaN, cap: 2 }, null],
    [{ active: 1.7, cap: 4, extra: '<b>' }, { active: 1, cap: 4 }],
  ])('preview-host %j', (payload, count) => {
    expect(hostCountOf(payload)).toEqual(count);
  });

  it('preview-listen: older sessions, garbage and unknown states change nothing', () => {
    const t = new PreviewTracker();
    t.beginPlay('0xaa');
    t.played(3);
    const before = () => ({ ...t.view!, counter: t.counter });
    const events: [unknown, boolean][] = [
      [null, false],
      ['playing', false],
      [{ session: 2, state: 'playing' }, false],
      [{ session: Number.NaN, state: 'playing' }, false],
      [{ session: '4', state: 'playing' }, false],
      [{ session: 3, state: 'exploded' }, false],
      [{ session: 3, state: 42 }, false],
      [{ session: 3, state: 'connecting', files: [{ name: MARKUP }] }, true],
      [{ session: 3, state: 'playing', files: 'none', positionMs: 'soon' }, true],
      [{ session: 3, state: 'error', message: { text: 'x' } }, true],
      [{ session: 2, state: 'stopped' }, false],
    ];
    for (const [e, taken] of events) {
      const was = before();
      expect(t.onEvent(e as ListenEvent)).toBe(taken);
      if (!taken) expect(before()).toEqual(was);
    }
    expect(t.counter).toBe(3);
    expect(t.view).toMatchObject({ session: 3, state: 'error', message: null, positionMs: 0, files: [{ name: MARKUP }] });
    expect(stateText(t.view!)).toBe('Preview failed.');
  });

  it.each([[''], ['   '], [null]])('an error state with message %j reads "Preview failed."', (message) => {
    expect(stateText({ state: 'error', message })).toBe('Preview failed.');
  });

  it.each([[{}], ['7'], [Number.NaN], [null]])('preview_play answering %j leaves the counter', (answer) => {
    const t = new PreviewTracker();
    t.beginPlay('0xaa');
    t.played(answer as number);
    expect(t.counter).toBe(1);
  });
});

import { describe, expect, it } from 'vitest';
import { fillEmpty, pageText, readCover, readReleasePage, DESKTOP_ONLY, type FillFields } from './fill-from-page';
import { fakeNative, type Answer } from './test/fake-native';

const bytes = (s: string) => Array.from(new TextEncoder().encode(s));
const PAGE = '<meta property="og:title" content="Night Drive, by The Lanterns"><meta property="og:image" content="/c.jpg">';

describe('reading a release page through web_http_get', () => {
  it('asks for the page by kind and address, and reads it', async () => {
    const n = fakeNative({ web_http_get: { ok: { status: 200, contentType: 'text/html', body: bytes(PAGE) } } });
    const d = await readReleasePage(n.invoke, true, '  https://shop.example.org/album/x ');
    expect(n.calls).toEqual([{ cmd: 'web_http_get', args: { kind: 'page', url: 'https://shop.example.org/album/x' } }]);
    expect(d).toEqual({ album: 'Night Drive', artist: 'The Lanterns', tags: [], image: 'https://shop.example.org/c.jpg' });
  });

  it.each<[string, boolean, string, Answer | undefined, string]>([
    ['in a browser', false, 'https://a.example/', undefined, DESKTOP_ONLY],
    ['without an address', true, '  ', undefined, 'Enter the address of a release page.'],
    ['with the native refusal', true, 'https://127.0.0.1/', { err: 'URL points at a private address' }, 'URL points at a private address'],
    ['on an error status', true, 'https://a.example/', { ok: { status: 404, body: bytes('gone') } }, 'The page answered with HTTP 404.'],
    ['on a null answer', true, 'https://a.example/', { ok: null }, 'The page answered with HTTP 0.'],
  ])('stops %s', async (_n, desktop, url, answer, message) => {
    const n = fakeNative(answer ? { web_http_get: answer } : {});
    await expect(readReleasePage(n.invoke, desktop, url)).rejects.toThrow(message);
    expect(n.calls.length).toBe(answer ? 1 : 0);
  });

  it.each([
    ['UTF-8 by default', [0x43, 0x61, 0x66, 0xc3, 0xa9], null, 'Café'],
    ['the charset the content type names', [0x43, 0x61, 0x66, 0xe9], 'text/html; charset=ISO-8859-1', 'Café'],
    ['an unknown charset as UTF-8', [0x43, 0xc3, 0xa9], 'text/html; charset=nonsense', 'Cé'],
    ['bad bytes as U+FFFD', [0x41, 0xff, 0x42], 'text/html', 'A\uFFFDB'],
  ])('decodes %s', (_n, raw, type, want) => {
    expect(pageText(Uint8Array.from(raw), type)).toBe(want);
  });

  it.each<[string, Answer, string | null]>([
    ['a JPEG', { ok: { status: 200, contentType: 'image/jpeg', body: [1, 2, 3] } }, null],
    ['an SVG', { ok: { status: 200, contentType: 'image/svg+xml', body: bytes('<svg onload="x"/>') } }, 'The cover is not a JPEG, PNG, WebP or GIF image.'],
    ['a page in place of the image', { ok: { status: 200, contentType: 'text/html', body: [] } }, 'The cover is not a JPEG, PNG, WebP or GIF image.'],
    ['an error status', { ok: { status: 500, contentType: 'image/png', body: [] } }, 'The cover image answered with HTTP 500.'],
  ])('reads the cover: %s', async (_n, answer, message) => {
    const n = fakeNative({ web_http_get: answer });
    const got = readCover(n.invoke, 'https://img.example/c.jpg');
    if (message) await expect(got).rejects.toThrow(message);
    else expect(await got).toEqual({ bytes: Uint8Array.from([1, 2, 3]), type: 'image/jpeg', url: 'https://img.example/c.jpg' });
    expect(n.calls[0].args).toEqual({ kind: 'image', url: 'https://img.example/c.jpg' });
  });
});

describe('filling the form', () => {
  const fields = (artist: string, album: string, tags: string) =>
    ({ artist: { value: artist }, album: { value: album }, tags: { value: tags } }) as unknown as FillFields;

  it.each([
    ['every empty field', fields('', '', ''), ['artist', 'album', 'tags'], ['A', 'B', 'x, y']],
    ['only the empty ones', fields('Mine', ' ', 'kept'), ['album'], ['Mine', 'B', 'kept']],
    ['nothing when the page gave nothing', fields('', '', ''), [], ['', '', '']],
  ] as [string, FillFields, string[], string[]][])('fills %s', (name, f, filled, values) => {
    const d = name.startsWith('nothing') ? { artist: '', album: '', tags: [], image: '' } : { artist: 'A', album: 'B', tags: ['x', 'y'], image: '' };
    expect(fillEmpty(f, d)).toEqual(filled);
    expect([f.artist.value, f.album.value, f.tags.value]).toEqual(values);
  });
});

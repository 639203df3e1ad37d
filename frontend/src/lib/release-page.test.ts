import { describe, expect, it } from 'vitest';
import { decodeEntities, parseReleasePage, splitTitle, type ReleaseDetails } from './release-page';

const none: ReleaseDetails = { artist: '', album: '', tags: [], image: '' };
const ld = (v: unknown) => `<script type="application/ld+json">${JSON.stringify(v)}</script>`;
const album = { '@type': 'MusicAlbum', name: 'Night Drive', byArtist: { '@type': 'MusicGroup', name: 'The Lanterns' }, genre: ['Ambient', 'Drone'], keywords: 'tape, ambient', image: 'https://img.example.org/a.jpg' };

describe('release details from a page', () => {
  it.each<[string, string, Partial<ReleaseDetails>]>([
    ['a JSON-LD MusicAlbum', ld(album), { album: 'Night Drive', artist: 'The Lanterns', tags: ['Ambient', 'Drone', 'tape'], image: 'https://img.example.org/a.jpg' }],
    ['a MusicAlbum inside @graph, an image object, artists as a list', ld({ '@context': 'https://schema.org', '@graph': [{ '@type': 'WebPage' }, { '@type': ['Product', 'MusicAlbum'], name: 'Two', byArtist: [{ name: 'A' }, { name: 'B' }], image: { url: '/c.png' } }] }), { album: 'Two', artist: 'A, B', image: 'https://shop.example.org/c.png' }],
    ['Open Graph with an "Album, by Artist" title', '<meta property="og:title" content="Night Drive, by The Lanterns"><meta property="og:image" content="https://img.example.org/og.jpg">', { album: 'Night Drive', artist: 'The Lanterns', image: 'https://img.example.org/og.jpg' }],
    ['an "Album | Artist" title with the site name after it', '<meta property="og:site_name" content="Shop"><meta property="og:title" content="Night Drive | The Lanterns | Shop">', { album: 'Night Drive', artist: 'The Lanterns' }],
    ['the <title> element when there is no Open Graph', '<title>Night Drive by The Lanterns</title>', { album: 'Night Drive', artist: 'The Lanterns' }],
    ['the musician tag and single-quoted, unquoted attributes', "<meta property='og:title' content='Solo'><meta name=music:musician content=Someone>", { album: 'Solo', artist: 'Someone' }],
    ['the store album data attribute', '<div id="x" data-tralbum="{&quot;artist&quot;:&quot;The Lanterns&quot;,&quot;current&quot;:{&quot;title&quot;:&quot;Night &amp; Day&quot;}}"></div>', { album: 'Night & Day', artist: 'The Lanterns' }],
    ['JSON-LD before the data attribute and the title', ld(album) + '<div data-tralbum=\'{"artist":"X","current":{"title":"Y"}}\'></div><meta property="og:title" content="Z, by W">', { album: 'Night Drive', artist: 'The Lanterns', tags: ['Ambient', 'Drone', 'tape'], image: 'https://img.example.org/a.jpg' }],
    ['entities in values', '<meta property="og:title" content="Caf&eacute; &#x26; Bar &#233;t&#xE9;, by A&amp;B">', { album: 'Caf&eacute; & Bar été', artist: 'A&B' }],
    ['a page with nothing of a release', '<html><body><p>Hello</p></body></html>', {}],
    ['an empty page', '', {}],
  ])('reads %s', (_n, html, want) => {
    expect(parseReleasePage(html, 'https://shop.example.org/album/night')).toEqual({ ...none, ...want });
  });

  it.each<[string, string, Partial<ReleaseDetails>]>([
    ['broken JSON-LD, with Open Graph still read', '<script type="application/ld+json">{"@type":"MusicAlbum",</script><meta property="og:title" content="Kept, by Still">', { album: 'Kept', artist: 'Still' }],
    ['an unclosed JSON-LD script', '<meta property="og:title" content="A | B"><script type="application/ld+json">{"@type":"MusicAlbum","name":"X"}', { album: 'A', artist: 'B' }],
    ['deeply nested JSON-LD', `<script type="application/ld+json">${'['.repeat(5000)}${']'.repeat(5000)}</script>`, {}],
    ['markup in values, kept as plain text', '<meta property="og:title" content="&lt;img src=x onerror=alert(1)&gt;, by &lt;script&gt;alert(2)&lt;/script&gt;">', { album: '<img src=x onerror=alert(1)>', artist: '<script>alert(2)</script>' }],
    ['script injection in an attribute', '<meta property="og:title" content="x" onload="alert(1)"><meta property="og:image" content="javascript:alert(1)">', { album: 'x' }],
    ['an image that is not https, or carries credentials', '<meta property="og:image" content="http://img.example.org/a.jpg">' + ld({ ...album, image: 'https://u:p@img.example.org/a.jpg' }), { album: 'Night Drive', artist: 'The Lanterns', tags: ['Ambient', 'Drone', 'tape'] }],
    ['control characters and line breaks in a name', ld({ ...album, name: 'Night\u0000\nDrive\u2028 ', genre: [], keywords: [] }), { album: 'Night Drive', artist: 'The Lanterns', image: 'https://img.example.org/a.jpg' }],
    ['a meta tag cut by another tag', '<meta property="og:title" content="lost <meta property="og:title" content="Found, by Them">', { album: 'Found', artist: 'Them' }],
    ['a 10,000-character title', `<meta property="og:title" content="${'a'.repeat(10000)}">`, { album: 'a'.repeat(200) }],
    ['wrong types in JSON-LD', ld({ '@type': 'MusicAlbum', name: 7, byArtist: { name: ['x'] }, genre: { a: 1 }, image: 3 }), {}],
  ])('survives %s', (_n, html, want) => {
    expect(parseReleasePage(html, 'https://shop.example.org/album/night')).toEqual({ ...none, ...want });
  });

  it('keeps at most 20 short tags, without repeats', () => {
    const genre = Array.from({ length: 50 }, (_, i) => `tag${i % 30}`).concat(['TAG1', 'x'.repeat(100)]);
    const got = parseReleasePage(ld({ ...album, genre, keywords: [] })).tags;
    expect(got).toEqual(Array.from({ length: 20 }, (_, i) => `tag${i}`));
  });

  it('reads only the first 4 MiB of a huge page and stays correct on hostile filler', () => {
    const head = '<meta property="og:title" content="Big, by Page">';
    const filler = '<meta content="'.repeat(300_000);
    expect(parseReleasePage(head + filler + '<meta property="og:image" content="https://x.example/a.jpg">').album).toBe('Big');
    const late = 'x'.repeat(4 * 1024 * 1024) + '<meta property="og:title" content="Too, by Late">';
    expect(parseReleasePage(late)).toEqual(none);
    const openers = '<script type="application/ld+json">'.repeat(100_000) + '<title'.repeat(100_000) + 'data-tralbum="'.repeat(50_000);
    expect(parseReleasePage(openers)).toEqual(none);
  });
});

describe('title and entity clean-up', () => {
  it.each([
    ['Album, by Artist', '', 'Album', 'Artist'],
    ['Album | Artist', '', 'Album', 'Artist'],
    ['Album | Artist | Shop', 'Shop', 'Album', 'Artist'],
    ['Album - Shop', 'Shop', 'Album', ''],
    ['Standby Me', '', 'Standby Me', ''],
    ['Just a title', '', 'Just a title', ''],
  ])('splits %j', (title, site, a, b) => {
    expect(splitTitle(title, site)).toEqual({ album: a, artist: b });
  });

  it.each([
    ['&amp;&lt;&gt;&quot;&#39;&apos;', '&<>"\'\''],
    ['&#0; &#xD800; &#x110000;', '\uFFFD \uFFFD \uFFFD'],
    ['&unknown; &amp', '&unknown; &amp'],
  ])('decodes %j', (text, want) => {
    expect(decodeEntities(text)).toBe(want);
  });
});

describe('random pages', () => {
  // Pieces of real and broken markup shuffled with a fixed seed: the reader
  // never throws and never gives more than its caps, whatever the order.
  const pieces = [
    '<meta property="og:title" content="', '">', '<meta ', 'content=', '"', "'", '<', '>', '&amp;', '&#x', '&#0;', ';',
    '<script type="application/ld+json">', '</script>', '{"@type":"MusicAlbum","name":', '"x"', '[', ']', '{', '}', ',',
    'data-tralbum="', '<title>', '</title>', ', by ', ' | ', '\u0000', '\ud800', 'é', ' ', '\n', 'https://a.example/c.jpg',
  ];
  let seed = 12345;
  const rand = (n: number) => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) % n);

  it('holds for 2000 shuffled pages', () => {
    for (let i = 0; i < 2000; i++) {
      const page = Array.from({ length: 1 + rand(60) }, () => pieces[rand(pieces.length)]).join('');
      const d = parseReleasePage(page, 'https://shop.example.org/');
      for (const v of [d.artist, d.album]) expect(Array.from(v).length).toBeLessThanOrEqual(200);
      expect(d.tags.length).toBeLessThanOrEqual(20);
      expect(d.image === '' || d.image.startsWith('https://')).toBe(true);
      expect(/[\u0000-\u001f]/.test(d.artist + d.album + d.tags.join(''))).toBe(false);
    }
  });
});

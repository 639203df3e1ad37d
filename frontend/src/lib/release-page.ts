// Release details read from a store's or a database's web page: Open Graph
// tags, structured data (a JSON-LD MusicAlbum), a store's album data
// attribute, and the page title's usual "Album, by Artist" / "Album | Artist"
// forms. The page is outside input: it is scanned as text without building a
// document, every scan stops at the next tag so a hostile page cannot make it
// slow, and what comes out is plain text for form fields, never markup.

export interface ReleaseDetails {
  artist: string;
  album: string;
  tags: string[];
  /** An https address of the cover image, or "" when the page names none. */
  image: string;
}

// web_http_get never returns more than 4 MiB of page.
const MAX_PAGE = 4 * 1024 * 1024;
const MAX_FIELD = 200;
const MAX_TAG = 64;
const MAX_TAGS = 20;
const MAX_ATTR = 64 * 1024;
const MAX_DEPTH = 24;

const NAMED: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ', '#39': "'" };

export function decodeEntities(text: string): string {
  return text.replace(/&(#[xX][0-9a-fA-F]{1,8}|#[0-9]{1,10}|[a-zA-Z]{2,8}|#39);/g, (all, name: string) => {
    if (name[0] === '#') {
      const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      const ok = code > 0 && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
      return ok ? String.fromCodePoint(code) : '\uFFFD';
    }
    return NAMED[name.toLowerCase()] ?? all;
  });
}

/** One line of text: control characters gone, white space runs as one space, trimmed, cut to a length. */
export function cleanText(value: unknown, max = MAX_FIELD): string {
  if (typeof value !== 'string') return '';
  // eslint-disable-next-line no-control-regex
  const flat = value.replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029]/g, ' ').replace(/\s+/g, ' ').trim();
  const cut = Array.from(flat).slice(0, max).join('');
  return cut.trim();
}

/** Attributes of one tag's inside text, names lower-cased, values entity-decoded. */
export function tagAttributes(inside: string): Map<string, string> {
  const attrs = new Map<string, string>();
  const re = /([^\s"'<>\/=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?/g;
  for (const m of inside.matchAll(re)) {
    const name = m[1].toLowerCase();
    if (attrs.has(name)) continue;
    attrs.set(name, decodeEntities((m[2] ?? m[3] ?? m[4] ?? '').slice(0, MAX_ATTR)));
  }
  return attrs;
}

/** Each tag of a name, as its attribute text; a tag that never closes ends at the next "<". */
function* tags(page: string, name: string): Generator<{ inside: string; end: number }> {
  const lower = page.toLowerCase();
  const open = `<${name}`;
  let at = 0;
  for (;;) {
    const start = lower.indexOf(open, at);
    if (start < 0) return;
    const after = start + open.length;
    const next = lower.charAt(after);
    at = after;
    if (next !== '' && !/[\s\/>]/.test(next)) continue;
    const close = page.indexOf('>', after);
    const nextOpen = page.indexOf('<', after);
    if (close < 0) return;
    if (nextOpen >= 0 && nextOpen < close) continue;
    yield { inside: page.slice(after, close), end: close + 1 };
    at = close + 1;
  }
}

function metaTags(page: string): Map<string, string> {
  const found = new Map<string, string>();
  for (const { inside } of tags(page, 'meta')) {
    const a = tagAttributes(inside);
    const key = (a.get('property') ?? a.get('name') ?? a.get('itemprop') ?? '').toLowerCase();
    const content = a.get('content');
    if (key !== '' && content !== undefined && !found.has(key)) found.set(key, content);
  }
  return found;
}

function jsonLdBlocks(page: string): unknown[] {
  const lower = page.toLowerCase();
  const out: unknown[] = [];
  for (const { inside, end } of tags(page, 'script')) {
    const type = (tagAttributes(inside).get('type') ?? '').trim().toLowerCase();
    if (type !== 'application/ld+json') continue;
    const stop = lower.indexOf('</script', end);
    if (stop < 0) break;
    try {
      out.push(JSON.parse(page.slice(end, stop)));
    } catch {
      // Broken structured data is skipped; the other sources still count.
    }
  }
  return out;
}

function typeIs(node: Record<string, unknown>, want: string): boolean {
  const t = node['@type'];
  return t === want || (Array.isArray(t) && t.includes(want));
}

function findAlbum(value: unknown, depth = 0): Record<string, unknown> | null {
  if (depth > MAX_DEPTH || typeof value !== 'object' || value === null) return null;
  if (Array.isArray(value)) {
    for (const v of value.slice(0, 100)) {
      const hit = findAlbum(v, depth + 1);
      if (hit) return hit;
    }
    return null;
  }
  const node = value as Record<string, unknown>;
  if (typeIs(node, 'MusicAlbum')) return node;
  return findAlbum(node['@graph'], depth + 1);
}

function nameOf(value: unknown): string {
  if (typeof value === 'string') return cleanText(value);
  if (Array.isArray(value)) return value.slice(0, 10).map(nameOf).filter((s) => s !== '').join(', ');
  if (typeof value === 'object' && value !== null) return cleanText((value as Record<string, unknown>).name);
  return '';
}

function urlOf(value: unknown): string {
  if (typeof value === 'string') return value;
  if (Array.isArray(value)) return urlOf(value[0]);
  if (typeof value === 'object' && value !== null) return urlOf((value as Record<string, unknown>).url);
  return '';
}

function tagList(...values: unknown[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  const add = (v: unknown) => {
    if (Array.isArray(v)) return v.slice(0, 100).forEach(add);
    if (typeof v !== 'string') return;
    for (const piece of v.split(',')) {
      const t = cleanText(piece, MAX_TAG);
      if (t === '' || seen.has(t.toLowerCase()) || out.length >= MAX_TAGS) continue;
      seen.add(t.toLowerCase());
      out.push(t);
    }
  };
  values.forEach(add);
  return out;
}

/** The store's album data attribute: entity-encoded JSON with the album's title and artist. */
function albumDataAttribute(page: string): { album: string; artist: string } | null {
  const m = /\bdata-tralbum\s*=\s*(["'])/i.exec(page);
  if (!m) return null;
  const start = m.index + m[0].length;
  const stop = page.indexOf(m[1], start);
  if (stop < 0) return null;
  try {
    const data = JSON.parse(decodeEntities(page.slice(start, stop))) as Record<string, unknown>;
    const current = (typeof data.current === 'object' && data.current !== null ? data.current : {}) as Record<string, unknown>;
    return { album: cleanText(current.title), artist: cleanText(data.artist) };
  } catch {
    return null;
  }
}

/** "Album, by Artist", "Album | Artist" and "Album by Artist" titles, with a trailing site name dropped. */
export function splitTitle(title: string, siteName = ''): { album: string; artist: string } {
  let t = cleanText(title);
  const site = cleanText(siteName);
  if (site !== '') {
    for (const sep of [' | ', ' - ', ' – ', ' — ']) {
      if (t.toLowerCase().endsWith((sep + site).toLowerCase())) t = t.slice(0, t.length - sep.length - site.length).trim();
    }
  }
  const forms: RegExp[] = [/^(.+?),\s+by\s+(.+)$/i, /^(.+?)\s+\|\s+(.+)$/, /^(.+?)\s+by\s+(.+)$/i];
  for (const re of forms) {
    const m = re.exec(t);
    if (m) return { album: m[1].trim(), artist: m[2].split(' | ')[0].trim() };
  }
  return { album: t, artist: '' };
}

function httpsUrl(text: string, base: string): string {
  const t = text.trim();
  if (t === '') return '';
  try {
    const u = base ? new URL(t, base) : new URL(t);
    return u.protocol === 'https:' && !u.username && !u.password ? u.href : '';
  } catch {
    return '';
  }
}

/** The release details a page gives; fields it does not give are empty. */
export function parseReleasePage(html: string, pageUrl = ''): ReleaseDetails {
  const page = html.length > MAX_PAGE ? html.slice(0, MAX_PAGE) : html;
  const meta = metaTags(page);
  let album = '';
  let artist = '';
  let image = '';
  let ldTags: string[] = [];
  for (const block of jsonLdBlocks(page)) {
    const node = findAlbum(block);
    if (!node) continue;
    album = nameOf(node.name);
    artist = nameOf(node.byArtist);
    image = urlOf(node.image);
    ldTags = tagList(node.genre, node.keywords);
    break;
  }
  const data = albumDataAttribute(page);
  if (data) {
    album ||= data.album;
    artist ||= data.artist;
  }
  if (album === '' || artist === '') {
    const titleTag = (() => {
      const lower = page.toLowerCase();
      const s = lower.indexOf('<title');
      const open = s < 0 ? -1 : page.indexOf('>', s);
      const e = open < 0 ? -1 : lower.indexOf('</title', open);
      return e < 0 ? '' : decodeEntities(page.slice(open + 1, Math.min(e, open + 1 + MAX_ATTR)));
    })();
    const title = meta.get('og:title') ?? meta.get('twitter:title') ?? titleTag;
    const split = splitTitle(title, meta.get('og:site_name') ?? '');
    album ||= split.album;
    artist ||= cleanText(meta.get('music:musician') ?? '') || split.artist;
  }
  image = httpsUrl(image, pageUrl) || httpsUrl(meta.get('og:image') ?? meta.get('og:image:secure_url') ?? '', pageUrl);
  const tags = ldTags.length > 0 ? ldTags : tagList(meta.get('music:genre') ?? '');
  return { artist: cleanText(artist), album: cleanText(album), tags, image };
}

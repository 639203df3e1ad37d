// "Fill from page" in the upload form: a store's or a database's release page
// fetched by the native side (web_http_get, which only reaches public https
// hosts), read for artist, album, tags and cover, and written into the fields
// that are still empty. Everything read is set as text or as an image's bytes.
import { messageOr } from './bridge';
import type { Invoke } from './library-folder';
import { parseReleasePage, type ReleaseDetails } from './lib/release-page';
import { h, statusLine } from './ui/dom';

export const DESKTOP_ONLY = 'Reading a release page requires the desktop app.';

interface WebAnswer {
  status?: unknown;
  contentType?: unknown;
  body?: unknown;
}

export interface CoverImage {
  bytes: Uint8Array<ArrayBuffer>;
  type: string;
  url: string;
}

function bytesOf(body: unknown): Uint8Array<ArrayBuffer> {
  if (!Array.isArray(body)) return new Uint8Array();
  return Uint8Array.from(body, (b) => (typeof b === 'number' ? b & 0xff : 0));
}

function ok(answer: WebAnswer | null, what: string): WebAnswer {
  const status = typeof answer?.status === 'number' ? answer.status : 0;
  if (status < 200 || status > 299) throw new Error(`The ${what} answered with HTTP ${status}.`);
  return answer!;
}

/** The page's text in the charset its content type names, UTF-8 otherwise; bad bytes become U+FFFD. */
export function pageText(bytes: Uint8Array, contentType: unknown): string {
  const charset = typeof contentType === 'string' ? /charset\s*=\s*"?([\w.:-]+)/i.exec(contentType)?.[1] : undefined;
  try {
    return new TextDecoder(charset ?? 'utf-8').decode(bytes);
  } catch {
    return new TextDecoder('utf-8').decode(bytes);
  }
}

export async function readReleasePage(invoke: Invoke, desktop: boolean, url: string): Promise<ReleaseDetails> {
  if (!desktop) throw new Error(DESKTOP_ONLY);
  const target = url.trim();
  if (target === '') throw new Error('Enter the address of a release page.');
  const answer = ok(await invoke<WebAnswer | null>('web_http_get', { kind: 'page', url: target }), 'page');
  return parseReleasePage(pageText(bytesOf(answer.body), answer.contentType), target);
}

export async function readCover(invoke: Invoke, url: string): Promise<CoverImage> {
  const answer = ok(await invoke<WebAnswer | null>('web_http_get', { kind: 'image', url }), 'cover image');
  const type = typeof answer.contentType === 'string' ? answer.contentType.split(';')[0].trim().toLowerCase() : '';
  // Only raster images are shown: an SVG could carry script of its own.
  if (!/^image\/(jpeg|png|webp|gif)$/.test(type)) throw new Error('The cover is not a JPEG, PNG, WebP or GIF image.');
  return { bytes: bytesOf(answer.body), type, url };
}

export interface FillFields {
  artist: HTMLInputElement;
  album: HTMLInputElement;
  tags: HTMLInputElement;
}

/** Writes what was found into the fields that are empty; the names of the fields it filled. */
export function fillEmpty(fields: FillFields, d: ReleaseDetails): string[] {
  const filled: string[] = [];
  const put = (name: string, input: HTMLInputElement, value: string) => {
    if (input.value.trim() !== '' || value === '') return;
    input.value = value;
    filled.push(name);
  };
  put('artist', fields.artist, d.artist);
  put('album', fields.album, d.album);
  put('tags', fields.tags, d.tags.join(', '));
  return filled;
}

export interface FillControl {
  element: HTMLElement;
  /** The cover read from the last page, if any. */
  cover(): CoverImage | null;
}

export function renderFillFromPage(invoke: Invoke, desktop: boolean, fields: FillFields): FillControl {
  const url = h('input', { id: 'upload-page-url', type: 'url', placeholder: 'https://…', autocomplete: 'off' });
  const button = h('button', { type: 'button', id: 'upload-fill', class: 'small' }, 'Fill from page');
  const note = statusLine();
  note.id = 'upload-fill-note';
  const img = h('img', { id: 'upload-fill-cover', class: 'cover-preview', alt: 'Cover from the page', hidden: true });
  let cover: CoverImage | null = null;
  let objectUrl = '';
  const showCover = (c: CoverImage | null) => {
    cover = c;
    if (objectUrl) URL.revokeObjectURL(objectUrl);
    objectUrl = c ? URL.createObjectURL(new Blob([c.bytes], { type: c.type })) : '';
    img.hidden = c === null;
    if (c) img.src = objectUrl;
    else img.removeAttribute('src');
  };
  // Enter in the address reads the page; it must not submit the form around it.
  url.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    if (!button.disabled) button.click();
  });
  button.addEventListener('click', async () => {
    button.disabled = true;
    note.textContent = 'Reading the page…';
    try {
      const details = await readReleasePage(invoke, desktop, url.value);
      const filled = fillEmpty(fields, details);
      let text = filled.length > 0 ? `Filled ${filled.join(', ')}.` : 'The page gave nothing for the empty fields.';
      showCover(null);
      if (details.image !== '') {
        try {
          showCover(await readCover(invoke, details.image));
        } catch (e) {
          text += ` Cover: ${messageOr(e, 'it could not be read.')}`;
        }
      }
      note.textContent = text;
    } catch (e) {
      note.textContent = messageOr(e, 'Could not read the page.');
    } finally {
      button.disabled = false;
    }
  });
  const element = h('div', { class: 'field fill-from-page' },
    h('span', {}, 'Release page'),
    h('div', { class: 'actions' }, url, button),
    note, img);
  return { element, cover: () => cover };
}

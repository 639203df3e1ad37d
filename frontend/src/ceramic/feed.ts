// Pages through a Ceramic node's event feed with its resume tokens and keeps
// the catalogue documents that pass the reader's checks. It remembers where
// it stopped, so a later load reads only what is new. Runs in the catalogue
// worker; nothing here touches the page.
import type { Release } from '../catalogue';
import { BodyTooLarge, boundedJson } from '../lib/bounded-body';
import { addEntries, makeVerifier, readEvent, releasesOf, type CatalogueEntry, type CatalogueModels, type ModelKind, type Verifier } from './reader';

/** Events asked for per page; the node's own cap with data is far higher. */
export const PAGE_LIMIT = 500;
/** A page larger than this is refused unread: PAGE_LIMIT events of the largest size, and some. */
export const MAX_PAGE_TEXT = 48 * 1024 * 1024;
/** Documents kept at most; a feed beyond that is reported incomplete. */
export const MAX_DOCUMENTS = 250_000;
const MAX_TOKEN = 200;

export type Fetch = (url: string, init?: RequestInit) => Promise<Response>;

/** A failure to read the node, in words for the person. */
export class FeedUnreadable extends Error {
  constructor(detail: string) {
    super(detail);
    this.name = 'FeedUnreadable';
  }
}

export interface Loaded {
  releases: Release[];
  complete: boolean;
  /** Documents kept per model. */
  counts: Record<ModelKind, number>;
}

const messageOf = (e: unknown) => (e instanceof Error && e.message ? e.message : typeof e === 'string' && e ? e : 'no answer');

export class FeedLoader {
  private endpoint: string | null = null;
  private token = '0';
  private known = new Map<string, CatalogueEntry>();
  private verifier: Verifier = makeVerifier();
  private full = false;

  constructor(
    private readonly fetcher: Fetch,
    private readonly models: CatalogueModels,
    private allowed: readonly string[],
    private readonly clock: () => Date = () => new Date(),
    private readonly bounds = { pageLimit: PAGE_LIMIT, maxDocuments: MAX_DOCUMENTS },
  ) {}

  /** The checked document of a stream, when one was read. */
  entry(id: string): CatalogueEntry | undefined {
    return this.known.get(id);
  }

  /** The catalogue of the node at `endpoint`, read on from where the last load stopped. */
  async load(endpoint: string, onModelDone?: (model: ModelKind, documents: number) => void, formats?: readonly string[]): Promise<Loaded> {
    // The names an added format may carry, as the page last read them (the
    // chain's, when it names them); the loader's own list otherwise.
    if (formats) this.allowed = formats;
    if (endpoint !== this.endpoint) {
      this.endpoint = endpoint;
      this.token = '0';
      this.known = new Map();
      this.verifier = makeVerifier();
      this.full = false;
    }
    await this.live(endpoint);
    let complete = true;
    for (;;) {
      if (this.full) {
        complete = false;
        break;
      }
      const page = await this.page(endpoint);
      if (page === null) break;
      const now = this.clock();
      // A page's events are checked side by side: their hashing waits overlap. Feed order is kept.
      const read = await Promise.all(page.events.map((ev) => readEvent(ev, this.models, this.verifier, now)));
      addEntries(this.known, read.flatMap((r) => (r.ok ? [r.entry] : [])));
      if (this.known.size >= this.bounds.maxDocuments) this.full = true;
      const moved = page.token !== this.token;
      this.token = page.token;
      if (page.events.length === 0 || !moved) break;
    }
    const counts: Record<ModelKind, number> = { release: 0, edit: 0, format: 0 };
    for (const e of this.known.values()) counts[e.kind] += 1;
    for (const m of Object.keys(counts) as ModelKind[]) onModelDone?.(m, counts[m]);
    return { releases: releasesOf(this.known.values(), this.allowed), complete, counts };
  }

  private async live(endpoint: string): Promise<void> {
    let res: Response;
    try {
      res = await this.fetcher(`${endpoint}/ceramic/liveness`);
    } catch (e) {
      throw new FeedUnreadable(messageOf(e));
    }
    if (!res.ok) throw new FeedUnreadable(`the Ceramic node answered ${res.status}`);
  }

  /** One page of the feed from the current token; null when the node has no feed. */
  private async page(endpoint: string): Promise<{ events: unknown[]; token: string } | null> {
    const q = new URLSearchParams({ resumeAt: this.token, limit: String(this.bounds.pageLimit), includeData: 'full' });
    let res: Response;
    try {
      res = await this.fetcher(`${endpoint}/ceramic/feed/events?${q.toString()}`);
    } catch (e) {
      throw new FeedUnreadable(messageOf(e));
    }
    if (res.status === 404) return null;
    if (!res.ok) throw new FeedUnreadable(`the Ceramic node answered ${res.status}`);
    let body: unknown;
    try {
      body = await boundedJson(res, MAX_PAGE_TEXT);
    } catch (e) {
      if (e instanceof BodyTooLarge) throw new FeedUnreadable('the Ceramic node sent an oversized feed page');
      throw new FeedUnreadable('the Ceramic node sent an unreadable feed');
    }
    const b = (typeof body === 'object' && body !== null ? body : {}) as { events?: unknown; resumeToken?: unknown };
    if (!Array.isArray(b.events)) throw new FeedUnreadable('the Ceramic node sent an unreadable feed');
    // An empty page has nothing to resume past: the end of the feed, with or without a token.
    if (b.events.length === 0 && b.resumeToken === undefined) return { events: [], token: this.token };
    if (typeof b.resumeToken !== 'string' || b.resumeToken === '' || b.resumeToken.length > MAX_TOKEN) {
      throw new FeedUnreadable('the Ceramic node sent an unreadable feed');
    }
    // More than asked for is not the feed's paging: taking part of it would skip the rest for good.
    if (b.events.length > this.bounds.pageLimit) throw new FeedUnreadable('the Ceramic node sent an unreadable feed');
    return { events: b.events, token: b.resumeToken };
  }
}

// The catalogue behind one interface: the views ask it for releases and never
// know whether they come from a Ceramic node or from a test's fixtures.
import { messageOr } from './bridge';
import { contentHashOf } from './lib/preview-hosting';
import { ALLOWED_FORMATS } from './config';
import type { DID } from 'dids';
import { sessionDid } from './ceramic/session';
import { WorkerCatalogueSource, type CatalogueSource } from './ceramic/worker-client';
import type { ReleaseDocument } from './lib/release-document';
import { amendmentsFor, type EditDocument, type ExtraFormat, type FormatDocument } from './lib/release-edit';
import type { FormatsReader } from './roles';
import { cidHashOf, ledgerReader, releaseStatus, type LedgerOutcome, type LedgerReader } from './ledger';

export interface Release {
  id: string;
  artist: string;
  album: string;
  format: string;
  license: string;
  tags: string[];
  /** The release's root CID on IPFS. */
  cid: string;
  /** The release's content hash ("0x" and 64 hex digits), which previews are offered under. */
  contentHash: string | null;
  /** The release key as 64 hex digits, when the files are encrypted. */
  key: string | null;
  uploader: string;
  /** Unix seconds of a signed upload's submission, when the document says. */
  submittedAt?: number | null;
  status: 'published' | 'pending' | 'rejected';
  /** Track titles in play order, as the uploader last edited them. */
  tracklist?: string[];
  /** The cover image's CID, as the uploader last edited it. */
  cover?: string | null;
  /** Further formats the uploader added from other album folders. */
  formats?: ExtraFormat[];
}

/** A release with what the moderation ledger holds for it, for the staff queue and the uploader. */
export interface CheckedRelease extends Release {
  /** The outcome standing for this very upload (same uploader and CID); null while none does. */
  outcome: LedgerOutcome | null;
  /** An outcome stands for the same content under another upload: this one can never be decided. */
  decidedElsewhere: boolean;
}

/** What the page writes to the catalogue: an upload, an edit or an added format. */
export type CatalogueDocument = ReleaseDocument | EditDocument | FormatDocument;

export interface CatalogueList {
  releases: Release[];
  /** False while part of the catalogue could not be loaded. */
  complete: boolean;
}

export interface CatalogueClient {
  /** Where the catalogue is read from, for the person to see. */
  readonly source: string;
  listReleases(): Promise<CatalogueList>;
  myUploads(address: string): Promise<Release[]>;
  pendingReleases(): Promise<Release[]>;
  /** Every checked release, whatever the ledger says of it, with the ledger's outcome. */
  checkedReleases(): Promise<CheckedRelease[]>;
  /** Writes a document to the catalogue under its author's session; answers the new document's id. */
  publish(doc: CatalogueDocument): Promise<{ id: string }>;
}

export class CatalogueUnreachable extends Error {
  constructor(detail: string) {
    super(`The catalogue cannot be reached: ${detail}`);
    this.name = 'CatalogueUnreachable';
  }
}

export class CatalogueNotSignedIn extends Error {
  constructor() {
    super('Sign in again: there is no catalogue session for this wallet.');
    this.name = 'CatalogueNotSignedIn';
  }
}

/** The model a document belongs to and the address whose session must sign it. */
export function documentAuthor(doc: CatalogueDocument): { kind: 'release' | 'edit' | 'format'; address: string } {
  if (!('kind' in doc)) return { kind: 'release', address: doc.uploader };
  return doc.kind === 'edit' ? { kind: 'edit', address: doc.editor } : { kind: 'format', address: doc.uploader };
}

export class CatalogueRefused extends Error {
  constructor(status: number, detail: string) {
    super(`The Ceramic node refused the release: HTTP ${status}${detail ? ` (${detail})` : ''}`);
    this.name = 'CatalogueRefused';
  }
}

function text(v: unknown, max = 500): string {
  return typeof v === 'string' ? v.slice(0, max) : '';
}

/** One catalogue document as a release, or null when it is not one. */
export function releaseFromDocument(id: string, doc: unknown): Release | null {
  if (typeof doc !== 'object' || doc === null) return null;
  const d = doc as Record<string, unknown>;
  if (typeof d.cid !== 'string' || (typeof d.album !== 'string' && typeof d.artist !== 'string')) return null;
  const status = d.status === 'pending' || d.status === 'rejected' ? d.status : 'published';
  return {
    id,
    artist: text(d.artist),
    album: text(d.album),
    format: text(d.format, 64),
    license: text(d.license, 200),
    tags: Array.isArray(d.tags) ? d.tags.filter((t): t is string => typeof t === 'string').map((t) => t.slice(0, 64)) : [],
    cid: d.cid,
    contentHash: contentHashOf(d.contentHash),
    key: typeof d.key === 'string' && /^(0x)?[0-9a-fA-F]{64}$/.test(d.key) ? d.key : null,
    uploader: text(d.uploader, 64),
    submittedAt: typeof d.submittedAt === 'number' && Number.isSafeInteger(d.submittedAt) && d.submittedAt >= 0 ? d.submittedAt : null,
    status,
  };
}

type Fetch = (url: string, init?: RequestInit) => Promise<Response>;

/**
 * The catalogue on a Ceramic node: read from its event feed by the catalogue
 * worker (decoded, verified and checked off the page's thread), written
 * through its events API. A node that answers but has no feed of the
 * catalogue yet holds no releases.
 */
export class CeramicCatalogueClient implements CatalogueClient {
  constructor(
    private readonly endpoint: string,
    private readonly fetcher: Fetch,
    /** Where writes go when this endpoint cannot be reached. */
    private readonly fallbacks: readonly string[] = [],
    private readonly signer: (address: string) => DID | null = sessionDid,
    private readonly reader: CatalogueSource = new WorkerCatalogueSource(),
    /** Where a release's standing comes from: the moderation ledger, never the document. */
    private readonly ledger: LedgerReader = ledgerReader(fetcher),
    /** The format names on the chain, when it names them: an added format counts only under one of them. */
    private readonly formats: FormatsReader | null = null,
  ) {}

  /** Every name the chain ever allowed (a retired one still names what was added under it), or none to go by. */
  private async formatNames(): Promise<string[] | undefined> {
    if (!this.formats) return undefined;
    try {
      const list = await this.formats.list();
      return list.fromChain ? [...list.allowed, ...list.retired] : undefined;
    } catch {
      // The ledger read beside it says whether the chain answers.
      return undefined;
    }
  }

  get source(): string {
    return this.endpoint;
  }

  private async documents(): Promise<{ releases: CheckedRelease[]; complete: boolean }> {
    const ledger = this.ledger.outcomes();
    // Read beside the catalogue; a refusal is reported after it, not as an unhandled one.
    ledger.catch(() => {});
    let loaded: { releases: Release[]; complete: boolean };
    try {
      loaded = await this.reader.load(this.endpoint, await this.formatNames());
    } catch (e) {
      throw new CatalogueUnreachable(messageOr(e, 'no answer'));
    }
    const outcomes = await ledger;
    const releases = await Promise.all(
      loaded.releases.map(async (r): Promise<CheckedRelease> => {
        const o = r.contentHash === null ? undefined : outcomes.get(r.contentHash.toLowerCase());
        if (!o) return { ...r, status: 'pending', outcome: null, decidedElsewhere: false };
        const cidHash = await cidHashOf(r.cid);
        const mine = o.uploader.toLowerCase() === r.uploader.toLowerCase() && o.cidHash.toLowerCase() === cidHash.toLowerCase();
        return { ...r, status: releaseStatus(o, { uploader: r.uploader, cidHash }), outcome: mine ? o : null, decidedElsewhere: !mine };
      }),
    );
    return { releases, complete: loaded.complete };
  }

  async publish(doc: CatalogueDocument): Promise<{ id: string }> {
    const { kind, address } = documentAuthor(doc);
    const did = this.signer(address);
    if (!did) throw new CatalogueNotSignedIn();
    const { writeDocument } = await import('./ceramic/write');
    const { id } = await writeDocument(did, kind, { ...doc }, [this.endpoint, ...this.fallbacks], this.fetcher);
    return { id };
  }

  async listReleases(): Promise<CatalogueList> {
    const { releases, complete } = await this.documents();
    return { releases: releases.filter((r) => r.status === 'published'), complete };
  }

  async myUploads(address: string): Promise<Release[]> {
    const a = address.trim().toLowerCase();
    // No address is nobody: it must not match the documents that name no uploader.
    if (a === '') return [];
    return (await this.documents()).releases.filter((r) => r.uploader.toLowerCase() === a);
  }

  async pendingReleases(): Promise<Release[]> {
    return (await this.documents()).releases.filter((r) => r.status === 'pending');
  }

  async checkedReleases(): Promise<CheckedRelease[]> {
    return (await this.documents()).releases;
  }
}

/** Fixed releases, for tests and the screenshot of a filled catalogue. */
export class FixtureCatalogueClient implements CatalogueClient {
  readonly source = 'fixtures';
  /** What was published through this client, in order. */
  readonly published: CatalogueDocument[] = [];
  constructor(
    private readonly releases: Release[],
    /** The ledger's outcomes by content hash, taken as made on these very uploads. */
    private readonly outcomes: ReadonlyMap<string, LedgerOutcome> = new Map(),
  ) {}
  async publish(doc: CatalogueDocument): Promise<{ id: string }> {
    this.published.push(doc);
    const id = `fixture-${this.published.length}`;
    if (!('kind' in doc)) {
      this.releases.push(releaseFromDocument(id, doc)!);
      return { id };
    }
    // Fixture documents are taken as signed; the uploader and format rules still hold.
    const found = amendmentsFor(this.releases, doc.kind === 'edit' ? [doc] : [], doc.kind === 'format' ? [doc] : [], ALLOWED_FORMATS);
    this.releases.forEach((r, i) => {
      const edit = found.edits.get(r.id);
      const extra = found.formats.get(r.id);
      if (edit) this.releases[i] = { ...r, ...edit };
      if (extra) this.releases[i] = { ...this.releases[i]!, formats: [...(r.formats ?? []).filter((f) => !extra.some((x) => x.format === f.format)), ...extra] };
    });
    return { id };
  }
  async listReleases(): Promise<CatalogueList> {
    return { releases: this.releases.filter((r) => r.status === 'published'), complete: true };
  }
  async myUploads(address: string): Promise<Release[]> {
    const a = address.trim().toLowerCase();
    return a === '' ? [] : this.releases.filter((r) => r.uploader.toLowerCase() === a);
  }
  async pendingReleases(): Promise<Release[]> {
    return this.releases.filter((r) => r.status === 'pending');
  }
  async checkedReleases(): Promise<CheckedRelease[]> {
    return this.releases.map((r) => ({ ...r, outcome: (r.contentHash && this.outcomes.get(r.contentHash.toLowerCase())) || null, decidedElsewhere: false }));
  }
}

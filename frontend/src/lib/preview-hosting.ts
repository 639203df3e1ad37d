// Preview hosting as the page drives it: one offers reconcile run (with the
// arguments taken from the node status and the catalogue), the status
// refresh after it, and the texts of the uplink readout and the host count.
import { messageOr } from '../bridge';
import { reachabilityOf, reconcileArgs } from './preview-session';

export interface HostCount {
  active: number;
  cap: number;
}

export interface UplinkStatus {
  measuredKbits: number | null;
  measuredAt: number | null;
  overrideKbits: number | null;
  cap: number | null;
  testing: boolean;
}

/** What the catalogue contributes: published content hashes, and whether all of it loaded. */
export interface PublishedList {
  published: string[];
  complete: boolean;
}

export interface HostingDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  nodeStatus(): Parameters<typeof reachabilityOf>[0];
  catalogue(): PublishedList | null;
  onHosting(hosting: boolean): void;
  onHost(count: HostCount | null): void;
  log(line: string): void;
}

const count = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : null);

/** A host count from an answer or a "preview-host" payload; null when it is not one. */
export function hostCountOf(v: unknown): HostCount | null {
  if (typeof v !== 'object' || v === null) return null;
  const o = v as Record<string, unknown>;
  const active = count(o.active);
  const cap = count(o.cap);
  return active === null || cap === null ? null : { active, cap };
}

/** Re-reads the hosting switch and the host's count. */
export async function refreshHosting(d: HostingDeps): Promise<void> {
  try {
    const s = await d.invoke<{ hosting?: unknown } | null>('preview_hosting_status');
    d.onHosting(s?.hosting === true);
  } catch (e) {
    d.log(`preview_hosting_status: ${messageOr(e, 'failed')}`);
  }
  try {
    // Null until the host has started: the footer then shows no count.
    d.onHost(hostCountOf(await d.invoke<unknown>('preview_host_status')));
  } catch (e) {
    d.log(`preview_host_status: ${messageOr(e, 'failed')}`);
    d.onHost(null);
  }
}

/** One reconcile run: offers brought in line with the catalogue, then the status re-read. */
export async function reconcileOffers(d: HostingDeps): Promise<void> {
  const cat = d.catalogue();
  const args = reconcileArgs(reachabilityOf(d.nodeStatus()), cat?.complete === true, cat?.published ?? []);
  try {
    const r = await d.invoke<{ errors?: unknown } | null>('preview_offers_reconcile', { ...args });
    if (r && Array.isArray(r.errors)) for (const e of r.errors) d.log(`preview_offers_reconcile: ${messageOr(e, 'an offer failed')}`);
  } catch (e) {
    d.log(`preview_offers_reconcile: ${messageOr(e, 'failed')}`);
  }
  await refreshHosting(d);
}

/** The IPFS node's line in the preferences; an answer that is no status reads as unknown. */
export function nodeSummary(v: unknown): string {
  if (typeof v !== 'object' || v === null || Array.isArray(v) || typeof (v as { live?: unknown }).live !== 'boolean') {
    return 'The IPFS node\'s state is unknown.';
  }
  const s = v as Record<string, unknown>;
  const text = (x: unknown, or: string) => (typeof x === 'string' && x.trim() !== '' ? x.trim() : or);
  if (!s.live) {
    const why = text(s.message, '');
    return why === '' ? 'Not running.' : `Not running. ${why}`;
  }
  const peers = count(s.peers) ?? 0;
  return `Running${s.owned === true ? '' : ' (started outside this app)'}, ${peers} ${peers === 1 ? 'peer' : 'peers'}, reachability ${text(s.reachability, 'unknown')}.`;
}

/** The uplink readout; absent figures are said in words, never as "null". */
export function uplinkText(u: Partial<UplinkStatus> | null): string {
  if (!u) return 'Uplink not known yet.';
  const override = count(u.overrideKbits);
  const measured = count(u.measuredKbits);
  const parts: string[] = [];
  if (override !== null) {
    parts.push(`Uplink ${override} kbit/s (set by hand${measured !== null ? `; measured ${measured} kbit/s` : ''})`);
  } else if (measured !== null) {
    parts.push(`Uplink ${measured} kbit/s (measured)`);
  } else {
    parts.push('Uplink not measured yet');
  }
  const cap = count(u.cap);
  parts.push(cap !== null ? `up to ${cap} preview stream${cap === 1 ? '' : 's'}` : 'the stream cap is set once hosting starts');
  return `${parts.join(', ')}${u.testing === true ? ' (measuring…)' : ''}.`;
}

/** The override field's value as the command's kbits: null clears it, undefined is not a number. */
export function overrideKbits(text: string): number | null | undefined {
  const t = text.trim();
  if (t === '') return null;
  if (!/^\d+$/.test(t)) return undefined;
  return Number(t);
}

/** The release's content hash when it has the normalized form the native side records. */
export function contentHashOf(v: unknown): string | null {
  if (typeof v !== 'string') return null;
  const t = v.trim();
  // The native side refuses the all-zero hash ("Invalid content hash."): it names no album.
  if (!/^(0x)?[0-9a-fA-F]{64}$/.test(t) || /^(0x)?0{64}$/.test(t)) return null;
  return `0x${t.replace(/^0x/, '').toLowerCase()}`;
}

/** The published list the reconcile is given: each content hash once, in catalogue order. */
export function publishedHashes(releases: { contentHash?: string | null }[]): string[] {
  const seen = new Set<string>();
  for (const r of releases) if (r.contentHash) seen.add(r.contentHash);
  return [...seen];
}

/**
 * Whether the node's peering list (the answer of swarm/peering/ls) holds the
 * reviewing peer; null when the answer is no such list.
 */
export function peeredWith(answer: unknown, peerId: string): boolean | null {
  if (typeof answer !== 'object' || answer === null || !('Peers' in answer)) return null;
  const peers = (answer as { Peers: unknown }).Peers;
  // The node answers null when it peers with nobody.
  if (peers === null) return false;
  if (!Array.isArray(peers)) return null;
  return peers.some((p) => typeof p === 'object' && p !== null && (p as { ID?: unknown }).ID === peerId);
}

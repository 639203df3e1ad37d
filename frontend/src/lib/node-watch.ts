import { messageOr } from '../bridge';

// The watch that keeps the local IPFS and Ceramic nodes running: a start at
// page start, then a status check every 20 s with a back-off on trouble.

export const CHECK_MS = 20_000;
export const BACKOFF_START_MS = 400;
export const BACKOFF_MAX_MS = 30_000;

export type CheckOutcome = 'live' | 'down' | 'failed';

export interface WatchTiming {
  backoff: number;
  lastLive: boolean;
}

export function initialTiming(): WatchTiming {
  return { backoff: BACKOFF_START_MS, lastLive: false };
}

/** The delay before the next check after one outcome, and the new timing. */
export function afterCheck(t: WatchTiming, outcome: CheckOutcome): { delay: number; timing: WatchTiming } {
  switch (outcome) {
    case 'live':
      return { delay: CHECK_MS, timing: { backoff: BACKOFF_START_MS, lastLive: true } };
    case 'down': {
      const backoff = Math.min(BACKOFF_MAX_MS, Math.max(CHECK_MS, 2 * t.backoff));
      return { delay: backoff, timing: { backoff, lastLive: false } };
    }
    case 'failed': {
      const backoff = Math.min(BACKOFF_MAX_MS, 2 * t.backoff);
      return { delay: t.lastLive ? CHECK_MS : backoff, timing: { backoff, lastLive: t.lastLive } };
    }
  }
}

export interface NodeStatus {
  live: boolean;
  owned?: boolean;
  message?: string;
  [key: string]: unknown;
}

/** A status answer as the page reads it; null when the answer is no status. */
export function nodeStatusOf(v: unknown): NodeStatus | null {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
  const s = v as Record<string, unknown>;
  if (typeof s.live !== 'boolean') return null;
  const out: NodeStatus = { ...s, live: s.live };
  // The footer shows the message as the node's hover text: text only.
  if (typeof s.message !== 'string') delete out.message;
  return out;
}

const failure = (e: unknown) => messageOr(e, 'no answer');

export interface NodeWatchDeps {
  startCommand: string;
  statusCommand: string;
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  bootstrapPeers(): Promise<string[]>;
  sleep(ms: number): Promise<void>;
  /** False ends the watch (or, for Ceramic, while no local node is wanted). */
  wanted(): boolean;
  onStatus(status: NodeStatus | null, error?: string): void;
  logError(line: string): void;
}

/** Starts the node (with the registry's peers when there are any), falling back to a status read. */
export async function startNode(d: NodeWatchDeps): Promise<void> {
  let peers: string[] = [];
  try {
    peers = await d.bootstrapPeers();
  } catch {
    peers = [];
  }
  const args = peers.length > 0 ? { bootstrapPeers: peers } : {};
  try {
    d.onStatus(nodeStatusOf(await d.invoke<unknown>(d.startCommand, args)));
  } catch (e) {
    d.logError(`${d.startCommand}: ${failure(e)}`);
    try {
      d.onStatus(nodeStatusOf(await d.invoke<unknown>(d.statusCommand)));
    } catch (e2) {
      d.onStatus(null, failure(e2));
    }
  }
}

/** The repeating check; returns when the watch is no longer wanted. */
export async function watchLoop(d: NodeWatchDeps, alive: () => boolean = () => true): Promise<void> {
  let timing = initialTiming();
  let delay = CHECK_MS;
  while (alive()) {
    await d.sleep(delay);
    if (!alive()) return;
    if (!d.wanted()) {
      delay = CHECK_MS;
      continue;
    }
    let outcome: CheckOutcome;
    try {
      const status = nodeStatusOf(await d.invoke<unknown>(d.statusCommand));
      d.onStatus(status);
      outcome = status && status.live ? 'live' : 'down';
    } catch (e) {
      d.onStatus(null, failure(e));
      outcome = 'failed';
    }
    if (outcome === 'down') {
      try {
        // A start that answers no status leaves the status just read in place.
        const started = nodeStatusOf(await d.invoke<unknown>(d.startCommand));
        if (started) d.onStatus(started);
      } catch {
        // Best effort: the next check tells.
      }
    }
    ({ delay, timing } = afterCheck(timing, outcome));
  }
}

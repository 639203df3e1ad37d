// What the update panel makes of its two answers and of the progress events.
// The native side's answers are checked here, so a missing or odd field
// shows as words and never as "undefined", and a late event cannot reopen
// the cancel once the swap has begun.
import { errorText } from '../bridge';
import { manifestVersion, newerThan } from './version';

export interface UpdateTarget {
  kind: string;
  ready: boolean;
  reason: string;
}

/** While these phases run the swap cannot be stopped, nor the panel closed. */
export const UNCANCELLABLE = new Set(['replacing', 'restarting']);

/** The target answer as the panel reads it; null when the answer is no target. */
export function targetOf(v: unknown): UpdateTarget | null {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
  const t = v as Record<string, unknown>;
  if (typeof t.ready !== 'boolean') return null;
  return { kind: typeof t.kind === 'string' ? t.kind : '', ready: t.ready, reason: typeof t.reason === 'string' ? t.reason.trim() : '' };
}

export interface UpdateSummary {
  /** The text the panel shows. */
  text: string;
  /** The published version that the apply button offers, or null when there is none to offer. */
  offer: string | null;
}

/** A sentence as shown on its own line: a reason from elsewhere gets its full stop. */
export const sentence = (t: string): string => {
  const x = t.trim();
  return x === '' || /[.!?…]$/.test(x) ? x : `${x}.`;
};

const withReason = (lead: string, e: unknown): string => {
  const why = errorText(e).trim();
  return why === '' ? `${lead}.` : sentence(`${lead}: ${why}`);
};

export const CHECK_AGAIN = 'Check the network connection, then open this panel again.';

/**
 * The panel's text from the two answers read when it opens: one sentence or
 * two per line, so a reason from elsewhere never runs into the next line.
 */
export function updateSummary(
  manifest: PromiseSettledResult<unknown>,
  target: PromiseSettledResult<unknown>,
  current: string,
): UpdateSummary {
  const published = manifest.status === 'fulfilled' ? manifestVersion(manifest.value) : null;
  const t = target.status === 'fulfilled' ? targetOf(target.value) : null;
  const lines: string[] = [];
  if (manifest.status === 'rejected') lines.push(`${withReason('The published version could not be read', manifest.reason)} ${CHECK_AGAIN}`);
  else if (!published) lines.push('The published version list names no version for Linux.');
  const newer = published !== null && newerThan(published, current);
  if (published && !newer) lines.push(`This is the newest version (${published} is published).`);
  if (newer) lines.push(`Version ${published} is available.`);
  if (newer && t?.ready) return { text: lines.join('\n'), offer: published };
  if (!t) lines.push(withReason('Whether this copy can update itself is unknown', target.status === 'rejected' ? target.reason : ''));
  else if (t.reason) lines.push(sentence(t.reason));
  else if (!t.ready) lines.push('This copy was not started from an AppImage, so it cannot replace itself.');
  return { text: lines.join('\n'), offer: null };
}

export interface UpdateProgress {
  phase: string;
  received: number | null;
  total: number | null;
  /** Whether closing the panel may still cancel the update. */
  cancellable: boolean;
}

const count = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);

/**
 * Folds one "desktop-update-progress" payload into the progress shown. A
 * payload without a phase keeps the phase shown; once a phase has ended the
 * possibility to cancel, no later event gives it back.
 */
export function nextUpdateProgress(prev: UpdateProgress | null, payload: unknown): UpdateProgress {
  const before: UpdateProgress = prev ?? { phase: '', received: null, total: null, cancellable: true };
  if (typeof payload !== 'object' || payload === null) return before;
  const p = payload as Record<string, unknown>;
  const phase = typeof p.phase === 'string' && p.phase.trim() !== '' ? p.phase.trim() : before.phase;
  return {
    phase,
    received: count(p.received) ?? before.received,
    total: count(p.total) ?? before.total,
    cancellable: before.cancellable && !UNCANCELLABLE.has(phase),
  };
}

/** The words for a phase; an unknown phase is named as it came. */
export function updatePhaseText(phase: string): string {
  return phase === '' ? 'Update: working…' : `Update: ${phase}…`;
}

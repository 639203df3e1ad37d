// The staff queue of releases waiting for review: each signed upload with
// its waiting time, its archive to review, and approve or reject recorded on
// the moderation ledger as a typed-data signature sent in one contract call.
import { messageOr } from '../bridge';
import type { Release } from '../catalogue';
import { CHAIN_ID, CONTRACTS, deployed } from '../config';
import { retryWhenCeramicLive, type AppContext } from '../context';
import { runInto } from '../library-folder';
import {
  daysWaiting,
  decisionCall,
  ledgerDomain,
  REVIEW_WINDOW_DAYS,
  submissionRecord,
  typedDataJson,
  windowOpen,
} from '../lib/moderation-decision';
import { h, replaceChildren, statusLine } from '../ui/dom';
import { ethereumProvider, type Eip1193Provider } from '../wallet-provider';
import { saveArchiveOf } from './releases';

export const NO_LEDGER = 'This build has no moderation ledger, so approvals and rejections cannot be recorded here.';
export const NO_PENDING = 'No releases are waiting for review.';
export const UNLOCK_FIRST = 'Unlock the wallet first (menu: Wallet).';

/** "3 days waiting", with the review window's state once it has closed. */
export function waitingText(submittedAt: number | null | undefined, nowSeconds: number): string {
  if (typeof submittedAt !== 'number') return 'waiting time unknown';
  const days = daysWaiting(submittedAt, nowSeconds);
  const text = `${days} day${days === 1 ? '' : 's'} waiting`;
  return windowOpen(submittedAt, nowSeconds, REVIEW_WINDOW_DAYS) ? text : `${text} (review window of ${REVIEW_WINDOW_DAYS} days closed)`;
}

export interface DecisionDeps {
  provider: Eip1193Provider | null;
  moderator: string | null;
  ledger: string;
  chainId: number;
}

/**
 * Signs the release's submission record and records the decision on the
 * ledger; answers the transaction hash. Signing goes through the provider,
 * so the wallet's confirmation gate applies to both steps.
 */
export async function recordDecision(deps: DecisionDeps, r: Release, approve: boolean): Promise<string> {
  if (!deployed(deps.ledger)) throw new Error(NO_LEDGER);
  if (!deps.provider || !deps.moderator) throw new Error(UNLOCK_FIRST);
  const built = submissionRecord(r);
  if (!built.ok) throw new Error(built.why);
  const signature = await deps.provider.request({
    method: 'eth_signTypedData_v4',
    params: [deps.moderator, typedDataJson(ledgerDomain(deps.chainId, deps.ledger), built.record)],
  });
  if (typeof signature !== 'string') throw new Error('The wallet gave no signature.');
  const tx = await deps.provider.request({
    method: 'eth_sendTransaction',
    params: [{ from: deps.moderator, ...decisionCall(deps.ledger, built.record, approve, signature) }],
  });
  return typeof tx === 'string' ? tx : '';
}

function row(ctx: AppContext, r: Release, ledger: string, now: number): HTMLElement {
  const note = statusLine('note');
  const ledgerReady = deployed(ledger);
  const run = (fn: () => Promise<string>, fallback: string) => runInto(note, fallback)(fn);
  const decide = (approve: boolean) =>
    run(async () => {
      const deps: DecisionDeps = { provider: ethereumProvider(), moderator: ctx.store.get().wallet?.address ?? null, ledger, chainId: CHAIN_ID };
      const tx = await recordDecision(deps, r, approve);
      return `${approve ? 'Approval' : 'Rejection'} sent to the ledger${tx ? `: ${tx}` : '.'}`;
    }, 'The decision could not be recorded.');
  const decision = (label: string, approve: boolean) =>
    h('button', { class: approve ? 'approve' : 'reject', disabled: !ledgerReady, onclick: () => void decide(approve) }, label);
  return h(
    'li',
    { class: 'release pending-release', 'data-id': r.id },
    h('div', { class: 'release-title' }, h('strong', {}, r.album || '(untitled)'), ' — ', r.artist),
    h('div', { class: 'release-meta' }, [r.format, waitingText(r.submittedAt, now)].filter(Boolean).join(' · ')),
    h('div', { class: 'release-meta uploader' }, 'Uploaded by ', h('code', {}, r.uploader || 'unknown')),
    h(
      'div',
      { class: 'actions' },
      h('button', { class: 'review-archive', onclick: () => void run(() => saveArchiveOf(ctx, r, 'zip', note), 'The archive could not be saved.') }, 'Review archive'),
      decision('Approve', true),
      decision('Reject', false),
    ),
    note,
  );
}

export function renderQueue(ctx: AppContext, ledger: string): HTMLElement {
  const state = h('p', { class: 'view-state', id: 'moderation-state' }, 'Loading the queue…');
  const ledgerNote = deployed(ledger) ? null : h('p', { class: 'hint', id: 'moderation-no-ledger' }, NO_LEDGER);
  const list = h('ul', { class: 'release-list', id: 'moderation-list' });
  const reload = h('button', { class: 'small', onclick: () => void load() }, 'Reload');
  let failed = false;
  const load = async () => {
    failed = false;
    state.textContent = 'Loading the queue…';
    replaceChildren(list);
    try {
      const rows = await ctx.catalogue.pendingReleases();
      const now = Math.floor(Date.now() / 1000);
      state.textContent = rows.length === 0 ? NO_PENDING : `${rows.length} waiting for review`;
      replaceChildren(list, rows.map((r) => row(ctx, r, ledger, now)));
    } catch (e) {
      failed = true;
      state.textContent = messageOr(e, 'The catalogue cannot be reached.');
    }
  };
  retryWhenCeramicLive(ctx, () => failed, load);
  void load();
  return h('section', { class: 'view', id: 'view-moderation' }, h('div', { class: 'view-head' }, h('h1', {}, 'Moderation'), reload), ledgerNote, state, list);
}

export function render(ctx: AppContext): HTMLElement {
  return renderQueue(ctx, CONTRACTS.moderationLedger);
}

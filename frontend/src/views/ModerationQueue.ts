// The staff queue: every release the ledger has not settled, each by its
// ledger state in words, with what the viewer may do about it now (the first
// decision, the second review, an administrator's resolution, settling an
// agreement whose challenge window closed), and the moderator's reward
// credits. After each sent transaction the queue reads the ledger again, so
// what the page says is what the chain says.
import { loadFailureText, unreadableText } from '../chain-text';
import type { CheckedRelease } from '../catalogue';
import { CHAIN_ID, CONTRACTS, deployed } from '../config';
import { retryWhenCeramicLive, type AppContext } from '../context';
import type { LedgerDecision } from '../ledger';
import { runInto } from '../library-folder';
import { daysWaiting, REVIEW_WINDOW_DAYS, reviewState, windowOpen, type ReviewAction } from '../lib/moderation-decision';
import * as staff from '../staff-chain';
import { h, replaceChildren, statusLine } from '../ui/dom';
import { saveArchiveOf } from './releases';

export { NO_LEDGER, recordDecision, UNLOCK_FIRST, type DecisionDeps } from '../staff-chain';
import { NO_LEDGER } from '../staff-chain';

export const NO_PENDING = 'No releases are waiting for review.';
export const DECIDED_ELSEWHERE = 'The same content was decided on under another upload; this one cannot be decided.';

/** "3 days waiting", with the review window's state once it has closed. */
export function waitingText(submittedAt: number | null | undefined, nowSeconds: number): string {
  if (typeof submittedAt !== 'number') return 'waiting time unknown';
  const days = daysWaiting(submittedAt, nowSeconds);
  const text = `${days} day${days === 1 ? '' : 's'} waiting`;
  return windowOpen(submittedAt, nowSeconds, REVIEW_WINDOW_DAYS) ? text : `${text} (review window of ${REVIEW_WINDOW_DAYS} days closed)`;
}

export type QueueChain = staff.ViewChain;

/** In the queue: not decided yet (the catalogue's pending), or decided and not settled. */
function inQueue(r: CheckedRelease): boolean {
  return r.outcome ? r.outcome.status !== 'settled' : r.status === 'pending';
}

const ACTION_LABELS: Record<ReviewAction, string> = {
  approve: 'Approve',
  reject: 'Reject',
  agree: 'Agree',
  disagree: 'Disagree',
  'resolve-approve': 'Resolve: approve',
  'resolve-reject': 'Resolve: reject',
  settle: 'Settle',
};

interface Row {
  release: CheckedRelease;
  decision: LedgerDecision | null;
}

export function renderQueue(ctx: AppContext, ledger: string, chain: QueueChain = staff.pageChain(ctx)): HTMLElement {
  const ledgerReady = deployed(ledger);
  const state = h('p', { class: 'view-state', id: 'moderation-state' }, 'Loading the queue…');
  const ledgerNote = ledgerReady ? null : h('p', { class: 'hint', id: 'moderation-no-ledger' }, NO_LEDGER);
  const note = statusLine('note');
  note.id = 'moderation-note';
  const list = h('ul', { class: 'release-list', id: 'moderation-list' });
  const reload = h('button', { class: 'small', onclick: () => void load() }, 'Reload');
  const credits = h('span', { id: 'moderation-credits' });
  const claim = h('button', { id: 'moderation-claim', class: 'small', disabled: true }, 'Claim');
  const creditsPart = ledgerReady ? h('p', { class: 'credits' }, credits, ' ', claim) : null;
  let failed = false;

  const act = (what: () => Promise<string>, buttons: HTMLButtonElement[]) => async () => {
    for (const b of buttons) b.disabled = true;
    await runInto(note, 'The transaction could not be sent.')(what);
    await load();
  };

  const send = (r: Row, action: ReviewAction): Promise<string> => {
    const w = chain.writer();
    const hash = r.release.contentHash!;
    switch (action) {
      case 'approve':
      case 'reject':
        return staff
          .recordDecision({ ...w, ledger, chainId: CHAIN_ID }, r.release, action === 'approve')
          .then(() => `${action === 'approve' ? 'Approval' : 'Rejection'} of "${r.release.album}" recorded on the ledger.`);
      case 'agree':
      case 'disagree': {
        // The vote sent is the first moderator's, or its opposite.
        const approve = action === 'agree' ? r.decision!.firstApprove : !r.decision!.firstApprove;
        return staff.secondReview(w, ledger, hash, approve).then(() => `Second review of "${r.release.album}" recorded: ${action === 'agree' ? 'agreed' : 'disagreed'}.`);
      }
      case 'resolve-approve':
      case 'resolve-reject': {
        const approve = action === 'resolve-approve';
        return staff.resolve(w, ledger, hash, approve).then(() => `"${r.release.album}" resolved: ${approve ? 'approved' : 'rejected'}.`);
      }
      case 'settle':
        return staff.settle(w, ledger, hash).then(() => `"${r.release.album}" settled.`);
    }
  };

  const row = (r: Row, now: number): HTMLElement => {
    const rel = r.release;
    const viewer = { address: ctx.store.get().wallet?.address ?? '', role: ctx.store.get().role };
    const rs = rel.decidedElsewhere ? { text: DECIDED_ELSEWHERE, actions: [] } : reviewState(r.decision, rel.uploader, viewer, now);
    // Without a ledger the first decision shows, but cannot be sent.
    const actions: ReviewAction[] = ledgerReady || rel.decidedElsewhere ? rs.actions : ['approve', 'reject'];
    const rowNote = statusLine('note');
    const buttons: HTMLButtonElement[] = [];
    const archive = h('button', { class: 'review-archive', onclick: () => void runInto(rowNote, 'The archive could not be saved.')(() => saveArchiveOf(ctx, rel, 'zip', rowNote)) }, 'Review archive');
    for (const a of actions) {
      const b = h('button', { class: a.startsWith('resolve') ? 'resolve' : a === 'approve' || a === 'agree' ? 'approve' : a === 'settle' ? 'settle' : 'reject', disabled: !ledgerReady, 'data-action': a }, ACTION_LABELS[a]);
      b.addEventListener('click', () => void act(() => send(r, a), buttons)());
      buttons.push(b);
    }
    return h(
      'li',
      { class: 'release pending-release', 'data-id': rel.id, 'data-state': rel.decidedElsewhere ? 'elsewhere' : (r.decision?.status ?? 'none') },
      h('div', { class: 'release-title' }, h('strong', {}, rel.album || '(untitled)'), ' — ', rel.artist),
      h('div', { class: 'release-meta' }, [rel.format, waitingText(rel.submittedAt, now)].filter(Boolean).join(' · ')),
      h('div', { class: 'release-meta uploader' }, 'Uploaded by ', h('code', {}, rel.uploader || 'unknown')),
      h('div', { class: 'review-state' }, rs.text),
      h('div', { class: 'actions' }, archive, buttons),
      rowNote,
    );
  };

  const loadCredits = async () => {
    const me = ctx.store.get().wallet?.address;
    claim.disabled = true;
    if (!ledgerReady) return;
    if (!me) {
      credits.textContent = 'Unlock the wallet to see your reward credits.';
      return;
    }
    try {
      const n = await ctx.ledger.creditsOf(me);
      credits.textContent = `Unclaimed reward credits: ${n}`;
      claim.disabled = n === 0n;
    } catch (e) {
      credits.textContent = unreadableText('Your reward credits', e);
    }
  };
  claim.addEventListener('click', () =>
    void act(async () => {
      const before = await ctx.ledger.creditsOf(chain.writer().from ?? '').catch(() => null);
      await staff.claimCredits(chain.writer(), ledger);
      return before === null ? 'Reward credits claimed.' : `Claimed ${before} reward credit${before === 1n ? '' : 's'}.`;
    }, [claim])(),
  );

  const load = async () => {
    failed = false;
    state.textContent = 'Loading the queue…';
    replaceChildren(list);
    void loadCredits();
    try {
      const releases = (await ctx.catalogue.checkedReleases()).filter(inQueue);
      const reading = ledgerReady && releases.some((r) => r.outcome && r.outcome.status !== 'none');
      const [now, decisions] = await Promise.all([
        reading ? chain.now() : Promise.resolve(Math.floor(Date.now() / 1000)),
        Promise.all(releases.map((r) => (ledgerReady && r.outcome && r.contentHash ? ctx.ledger.decisionOf(r.contentHash) : Promise.resolve(null)))),
      ]);
      const rows = releases.map((release, i) => ({ release, decision: decisions[i] ?? null }));
      state.textContent = rows.length === 0 ? NO_PENDING : `${rows.length} waiting for review`;
      replaceChildren(list, rows.map((r) => row(r, now)));
    } catch (e) {
      failed = true;
      state.textContent = loadFailureText('The queue', e, 'The catalogue cannot be reached.');
    }
  };
  retryWhenCeramicLive(ctx, () => failed, load);
  void load();
  return h(
    'section',
    { class: 'view', id: 'view-moderation' },
    h('div', { class: 'view-head' }, h('h1', {}, 'Moderation'), reload),
    ledgerNote,
    creditsPart,
    state,
    note,
    list,
  );
}

export function render(ctx: AppContext): HTMLElement {
  return renderQueue(ctx, CONTRACTS.moderationLedger);
}

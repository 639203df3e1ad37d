// The person's own uploads and where each stands on the moderation ledger;
// an agreement can be challenged while its window is open.
import type { CheckedRelease, Release } from '../catalogue';
import { loadFailureText } from '../chain-text';
import { CONTRACTS, deployed } from '../config';
import { retryWhenCeramicLive, type AppContext } from '../context';
import type { LedgerDecision } from '../ledger';
import { runInto } from '../library-folder';
import { uploadState } from '../lib/moderation-decision';
import { amendActions } from '../release-amend-actions';
import { challenge, pageChain, type ViewChain } from '../staff-chain';
import { h, replaceChildren, statusLine } from '../ui/dom';

export const NO_ADDRESS = 'Unlock the wallet to see your uploads.';
export const NO_UPLOADS = 'You have no uploads in the catalogue.';
export const PENDING_MEANS =
  'Pending: the release waits for a moderator. It shows under Releases once approved; a rejected one stays here, marked rejected.';
export const DECIDED_ELSEWHERE = 'The same content was decided on under another upload; this one cannot be published.';

/** The line above the list. */
export function uploadsSummary(rows: Release[]): string {
  if (rows.length === 0) return NO_UPLOADS;
  const count = (s: Release['status']) => rows.filter((r) => r.status === s).length;
  const parts = (['pending', 'published', 'rejected'] as const).filter((s) => count(s) > 0).map((s) => `${count(s)} ${s}`);
  return `${rows.length} upload${rows.length === 1 ? '' : 's'}: ${parts.join(', ')}`;
}

interface Row {
  release: CheckedRelease;
  decision: LedgerDecision | null;
}

export function renderUploads(ctx: AppContext, ledger: string, chain: ViewChain = pageChain(ctx)): HTMLElement {
  const ledgerReady = deployed(ledger);
  const state = h('p', { class: 'view-state', id: 'my-uploads-state' }, 'Loading your uploads…');
  const note = statusLine('note');
  note.id = 'my-uploads-note';
  const pendingNote = h('p', { class: 'hint', id: 'my-uploads-pending', hidden: true }, PENDING_MEANS);
  const list = h('ul', { class: 'release-list', id: 'my-uploads-list' });
  const reload = h('button', { class: 'small', onclick: () => void load() }, 'Reload');
  let failed = false;

  const row = ({ release: r, decision }: Row, now: number): HTMLElement => {
    const amend = amendActions(ctx, r, () => void load());
    const ledgerText = !ledgerReady ? null : r.decidedElsewhere ? { text: DECIDED_ELSEWHERE, canChallenge: false } : uploadState(decision, now);
    const challengeButton = ledgerText?.canChallenge
      ? h('button', { class: 'challenge', 'data-action': 'challenge' }, 'Challenge')
      : null;
    challengeButton?.addEventListener('click', async () => {
      challengeButton.disabled = true;
      await runInto(note, 'The challenge could not be sent.')(async () => {
        await challenge(chain.writer(), ledger, r.contentHash!);
        return `"${r.album}" challenged: an administrator will decide.`;
      });
      await load();
    });
    const buttons = [...(amend?.buttons ?? []), ...(challengeButton ? [challengeButton] : [])];
    return h('li', { class: 'release', 'data-id': r.id, 'data-status': r.status, 'data-state': decision?.status ?? 'none' },
      h('strong', { class: 'release-title' }, `${r.album} — ${r.artist}`),
      ' ', h('span', { class: `tag status-${r.status}` }, r.status),
      h('div', { class: 'release-meta' }, [[r.format, ...(r.formats ?? []).map((f) => f.format)].filter(Boolean).join(', '), r.cid].filter((t) => t !== '').join(' · ')),
      ledgerText ? h('div', { class: 'ledger-state' }, ledgerText.text) : null,
      r.tags.length ? h('div', { class: 'tags' }, r.tags.map((t) => h('span', { class: 'tag' }, t))) : null,
      buttons.length ? h('div', { class: 'actions' }, buttons) : null,
      amend?.panel);
  };

  const load = async () => {
    failed = false;
    state.textContent = 'Loading your uploads…';
    pendingNote.hidden = true;
    replaceChildren(list);
    // Read when shown, not when first drawn: the wallet may have changed since.
    const address = (ctx.store.get().wallet?.address ?? '').trim().toLowerCase();
    if (address === '') {
      // An empty address would match every document that names no uploader.
      state.textContent = NO_ADDRESS;
      return;
    }
    try {
      const mine = (await ctx.catalogue.checkedReleases()).filter((r) => r.uploader.toLowerCase() === address);
      const reading = ledgerReady && mine.some((r) => r.outcome);
      const [now, decisions] = await Promise.all([
        reading ? chain.now() : Promise.resolve(Math.floor(Date.now() / 1000)),
        Promise.all(mine.map((r) => (reading && r.outcome && r.contentHash ? ctx.ledger.decisionOf(r.contentHash) : Promise.resolve(null)))),
      ]);
      state.textContent = uploadsSummary(mine);
      pendingNote.hidden = !mine.some((r) => r.status === 'pending');
      replaceChildren(list, mine.map((release, i) => row({ release, decision: decisions[i] ?? null }, now)));
    } catch (e) {
      failed = true;
      state.textContent = loadFailureText('Your uploads', e, 'The catalogue cannot be reached.');
    }
  };
  retryWhenCeramicLive(ctx, () => failed, load);
  void load();
  return h('section', { class: 'view', id: 'view-my-uploads' }, h('div', { class: 'view-head' }, h('h1', {}, 'My uploads'), reload), state, pendingNote, note, list);
}

export function render(ctx: AppContext): HTMLElement {
  return renderUploads(ctx, CONTRACTS.moderationLedger);
}

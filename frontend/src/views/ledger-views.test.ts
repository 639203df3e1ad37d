// @vitest-environment happy-dom
// The views that show the moderation ledger's states, rendered with a ledger
// reader of fixed answers, a fixed chain clock and a wallet provider that
// records what it is asked to send.
import { Interface } from 'ethers';
import { describe, expect, it, vi } from 'vitest';
import { FixtureCatalogueClient, type Release } from '../catalogue';
import { createContext } from '../context';
import { ChainUnreachable, NO_LEDGER as NO_LEDGER_READER, type LedgerDecision, type LedgerOutcome, type LedgerReader } from '../ledger';
import { ADDRESS_SHAPE } from '../lib/address-check';
import { WalletRpcError } from '../lib/rpc-error';
import { mountApp } from '../app';
import { amendActions } from '../release-amend-actions';
import type { FormatList, FormatsReader } from '../roles';
import { LEDGER_WRITE_ABI, ROLES_WRITE_ABI, type ViewChain } from '../staff-chain';
import type { Role } from '../store';
import type { Eip1193Provider } from '../wallet-provider';
import * as admin from './Administration';
import * as queue from './ModerationQueue';
import * as uploads from './MyPendingUploads';
import * as addFormat from './AddReleaseFormat';
import * as uploadForm from './UploadForm';
import { testRelease } from '../test/release';
import { VIEW_SHOWN } from '../ui/dom';

const LEDGER = '0x1111111111111111111111111111111111111111';
const ROLES = '0x3333333333333333333333333333333333333333';
const NOBODY = `0x${'0'.repeat(40)}`;
const [UP, M1, M2, AD] = ['0xAa', '0xB1', '0xB2', '0xAd'].map((p) => p.padEnd(42, '0'));
const T = 1_800_000_000;
const DAY = 86_400;
const TX = `0x${'77'.repeat(32)}`;
const hashOf = (id: string) => `0x${id.padStart(2, '0').repeat(32)}`;

const rel = (id: string, patch: Partial<Release> = {}): Release => testRelease(id, { contentHash: hashOf(id), uploader: UP, submittedAt: T - DAY, ...patch });

const decision = (patch: Partial<LedgerDecision>): LedgerDecision => ({
  status: 'decided',
  approved: true,
  cidHash: `0x${'cd'.repeat(32)}`,
  uploader: UP,
  submittedAt: T - DAY,
  firstModerator: M1,
  firstApprove: true,
  decidedAt: T - 100,
  secondModerator: NOBODY,
  secondApprove: false,
  reviewedAt: 0,
  challengedAt: 0,
  resolver: NOBODY,
  settledAt: 0,
  ...patch,
});

/** A ledger of fixed answers, counting its reads. */
function fixedLedger(records: Record<string, LedgerDecision>, credits = 0n) {
  const reads = { decisions: 0, credits: 0 };
  const outcomes = new Map<string, LedgerOutcome>(Object.entries(records).map(([id, d]) => [hashOf(id), d]));
  const reader: LedgerReader = {
    outcomes: async () => outcomes,
    decisionOf: async (h) => {
      reads.decisions += 1;
      const found = Object.entries(records).find(([id]) => hashOf(id) === h);
      return found ? found[1] : decision({ status: 'none' });
    },
    creditsOf: async () => {
      reads.credits += 1;
      return credits;
    },
  };
  return { reader, outcomes, reads };
}

/** A wallet provider that records each request and answers with a transaction hash, or refuses. */
function recordingProvider(refuse?: unknown) {
  const sent: { to: string; data: string }[] = [];
  const provider = {
    async request({ method, params }: { method: string; params?: unknown[] }) {
      if (refuse) throw refuse;
      if (method === 'eth_sendTransaction') sent.push((params as { to: string; data: string }[])[0]);
      return TX;
    },
  } as unknown as Eip1193Provider;
  return { provider, sent };
}

function chainOf(provider: Eip1193Provider, from: string, http = rpcHttp()): ViewChain {
  return { now: async () => T, writer: () => ({ provider, from, rpcUrls: ['http://chain.test'], http, pollMs: 1 }) };
}

/** An endpoint answering the reads a write makes: its block and a mined receipt. */
function rpcHttp() {
  return async (_url: string, init?: RequestInit) => {
    const { method } = JSON.parse(String(init?.body));
    const result = method === 'eth_blockNumber' ? '0x10' : method === 'eth_getTransactionReceipt' ? { status: '0x1' } : null;
    return new Response(JSON.stringify({ jsonrpc: '2.0', id: 1, result }));
  };
}

const downHttp = () => Promise.reject(new TypeError('fetch failed'));

function contextFor(me: string, role: Role, releases: Release[], ledger: ReturnType<typeof fixedLedger>) {
  const ctx = createContext(new FixtureCatalogueClient(releases, ledger.outcomes), undefined, ledger.reader);
  ctx.store.set({ desktop: true, signedIn: true, role, wallet: { exists: true, unlocked: true, address: me, confirmSignatures: false, autoSendRewards: true } });
  return ctx;
}

const rowsOf = (view: HTMLElement, list: string) =>
  [...view.querySelectorAll(`${list} li`)].map((li) => ({
    id: li.getAttribute('data-id'),
    state: li.getAttribute('data-state'),
    text: li.querySelector('.review-state, .ledger-state')?.textContent,
    buttons: [...li.querySelectorAll('button')].map((b) => b.textContent).filter((t) => t !== 'Review archive' && t !== 'Edit release' && t !== 'Add format'),
  }));

const button = (view: HTMLElement, rowId: string, label: string) =>
  [...view.querySelectorAll(`li[data-id="${rowId}"] button`)].find((b) => b.textContent === label) as HTMLButtonElement;

describe('the queue by ledger state', () => {
  const records = {
    '2': decision({ firstApprove: false, approved: false }),
    '3': decision({ status: 'disputed', secondModerator: M2, secondApprove: false }),
    '4': decision({ status: 'confirmed', secondModerator: M2, secondApprove: true, reviewedAt: T - 7 * DAY }),
    '5': decision({ status: 'confirmed', secondModerator: M2, secondApprove: true, reviewedAt: T - 2 * DAY }),
    '6': decision({ status: 'settled', secondModerator: M2, secondApprove: true }),
  };
  const releases = ['1', '2', '3', '4', '5', '6'].map((id) => rel(id));

  it('shows each unsettled release in words with what this moderator may do', async () => {
    const ledger = fixedLedger(records, 3n);
    const view = queue.renderQueue(contextFor(M2, 'moderator', releases, ledger), LEDGER, chainOf(recordingProvider().provider, M2));
    await vi.waitFor(() => expect(view.querySelector('#moderation-state')?.textContent).toBe('5 waiting for review'));
    expect(rowsOf(view, '#moderation-list')).toEqual([
      { id: '1', state: 'none', text: 'Waiting for a first review.', buttons: ['Approve', 'Reject'] },
      { id: '2', state: 'decided', text: `Rejected by ${M1}, waiting for a second review.`, buttons: ['Agree', 'Disagree'] },
      { id: '3', state: 'disputed', text: `Disputed: approved by ${M1}, rejected by ${M2}; waiting for an administrator.`, buttons: [] },
      { id: '4', state: 'confirmed', text: `Approved by ${M1} and ${M2}; the challenge window has closed, so it can be settled.`, buttons: ['Settle'] },
      { id: '5', state: 'confirmed', text: `Approved by ${M1} and ${M2}; the uploader may challenge it for 5 more days.`, buttons: [] },
    ]);
    await vi.waitFor(() => expect(view.querySelector('#moderation-credits')?.textContent).toBe('Unclaimed reward credits: 3'));
    expect((view.querySelector('#moderation-claim') as HTMLButtonElement).disabled).toBe(false);
  });

  it('offers an administrator who took no part the resolution', async () => {
    const view = queue.renderQueue(contextFor(AD, 'administrator', releases, fixedLedger(records)), LEDGER, chainOf(recordingProvider().provider, AD));
    await vi.waitFor(() => expect(view.querySelectorAll('#moderation-list li')).toHaveLength(5));
    expect(rowsOf(view, '#moderation-list').find((r) => r.id === '3')?.buttons).toEqual(['Resolve: approve', 'Resolve: reject']);
    await vi.waitFor(() => expect(view.querySelector('#moderation-credits')?.textContent).toBe('Unclaimed reward credits: 0'));
    expect((view.querySelector('#moderation-claim') as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ['agreeing with a first rejection sends a rejection', '2', 'Agree', 'secondReview', [hashOf('2'), false]],
    ['disagreeing with it sends an approval', '2', 'Disagree', 'secondReview', [hashOf('2'), true]],
    ['settling', '4', 'Settle', 'settle', [hashOf('4')]],
  ])('%s, then reads the ledger again', async (_name, id, label, fn, args) => {
    const ledger = fixedLedger(records);
    const { provider, sent } = recordingProvider();
    const view = queue.renderQueue(contextFor(M2, 'moderator', releases, ledger), LEDGER, chainOf(provider, M2));
    await vi.waitFor(() => expect(button(view, id, label)).toBeTruthy());
    const readsBefore = ledger.reads.decisions;
    button(view, id, label).click();
    await vi.waitFor(() => expect(ledger.reads.decisions).toBeGreaterThan(readsBefore));
    expect(sent).toHaveLength(1);
    expect(sent[0]!.to).toBe(LEDGER);
    expect([...new Interface(LEDGER_WRITE_ABI).decodeFunctionData(fn, sent[0]!.data)]).toEqual(args);
  });

  it.each([
    ['a declined confirmation', new WalletRpcError('user rejected the request', 4001), rpcHttp(), 'The second review was not sent: it was declined in the wallet. Nothing was changed.'],
    ['a refusal by the contract', new WalletRpcError('VM Exception while processing transaction: revert not a moderator', -32000, { reason: 'not a moderator' }), rpcHttp(), 'The second review was refused by the contract: not a moderator. Nothing was changed.'],
    ['a chain that cannot be reached', null, downHttp, 'The second review could not be sent: the chain cannot be reached (fetch failed). Nothing was changed.'],
  ])('says what happened after %s', async (_name, refusal, http, text) => {
    const { provider, sent } = recordingProvider(refusal ?? undefined);
    const view = queue.renderQueue(contextFor(M2, 'moderator', releases, fixedLedger(records)), LEDGER, chainOf(provider, M2, http));
    await vi.waitFor(() => expect(button(view, '2', 'Agree')).toBeTruthy());
    button(view, '2', 'Agree').click();
    await vi.waitFor(() => expect(view.querySelector('#moderation-note')?.textContent).toBe(text));
    expect(sent).toHaveLength(0);
  });

  it('says the ledger cannot be read rather than showing a guess', async () => {
    const ledger = fixedLedger(records);
    ledger.reader.decisionOf = () => Promise.reject(new ChainUnreachable('fetch failed'));
    ledger.reader.creditsOf = () => Promise.reject(new ChainUnreachable('fetch failed'));
    const view = queue.renderQueue(contextFor(M2, 'moderator', releases, ledger), LEDGER, chainOf(recordingProvider().provider, M2));
    await vi.waitFor(() => expect(view.querySelector('#moderation-state')?.textContent).toBe('The queue could not be read: the chain cannot be reached (fetch failed).'));
    expect(view.querySelectorAll('#moderation-list li')).toHaveLength(0);
    await vi.waitFor(() => expect(view.querySelector('#moderation-credits')?.textContent).toBe('Your reward credits could not be read: the chain cannot be reached (fetch failed).'));
  });

  it('claims the credits and shows the figure read again', async () => {
    const ledger = fixedLedger({}, 2n);
    const { provider, sent } = recordingProvider();
    const view = queue.renderQueue(contextFor(M2, 'moderator', [], ledger), LEDGER, chainOf(provider, M2));
    await vi.waitFor(() => expect((view.querySelector('#moderation-claim') as HTMLButtonElement).disabled).toBe(false));
    ledger.reader.creditsOf = async () => (sent.length > 0 ? 0n : 2n);
    (view.querySelector('#moderation-claim') as HTMLButtonElement).click();
    await vi.waitFor(() => expect(view.querySelector('#moderation-note')?.textContent).toBe('Claimed 2 reward credits.'));
    await vi.waitFor(() => expect(view.querySelector('#moderation-credits')?.textContent).toBe('Unclaimed reward credits: 0'));
    expect(new Interface(LEDGER_WRITE_ABI).parseTransaction({ data: sent[0]!.data })?.name).toBe('claimCredits');
  });
});

describe('my uploads by ledger state', () => {
  it('shows each upload in words and lets the uploader challenge an agreement inside its window', async () => {
    const records = {
      '1': decision({ status: 'confirmed', secondModerator: M2, secondApprove: true, reviewedAt: T - DAY }),
      '2': decision({ status: 'confirmed', secondModerator: M2, secondApprove: true, reviewedAt: T - 7 * DAY }),
    };
    const ledger = fixedLedger(records);
    const { provider, sent } = recordingProvider();
    const releases = [rel('1', { status: 'published' }), rel('2', { status: 'published' }), rel('3'), rel('4', { uploader: M1 })];
    const view = uploads.renderUploads(contextFor(UP, 'none', releases, ledger), LEDGER, chainOf(provider, UP));
    await vi.waitFor(() => expect(view.querySelector('#my-uploads-state')?.textContent).toBe('3 uploads: 1 pending, 2 published'));
    expect(rowsOf(view, '#my-uploads-list')).toEqual([
      { id: '1', state: 'confirmed', text: 'Approved by two moderators; you may challenge it for 6 more days.', buttons: ['Challenge'] },
      { id: '2', state: 'confirmed', text: 'Approved by two moderators; the challenge window has closed.', buttons: [] },
      { id: '3', state: 'none', text: 'Waiting for a first review.', buttons: [] },
    ]);
    const readsBefore = ledger.reads.decisions;
    button(view, '1', 'Challenge').click();
    await vi.waitFor(() => expect(view.querySelector('#my-uploads-note')?.textContent).toBe('"Album 1" challenged: an administrator will decide.'));
    await vi.waitFor(() => expect(ledger.reads.decisions).toBeGreaterThan(readsBefore));
    expect([...new Interface(LEDGER_WRITE_ABI).decodeFunctionData('challenge', sent[0]!.data)]).toEqual([hashOf('1')]);
  });

  it('says the ledger cannot be read when the chain is down', async () => {
    const ledger = fixedLedger({ '1': decision({}) });
    ledger.reader.decisionOf = () => Promise.reject(new ChainUnreachable('fetch failed'));
    const view = uploads.renderUploads(contextFor(UP, 'none', [rel('1')], ledger), LEDGER, chainOf(recordingProvider().provider, UP));
    await vi.waitFor(() => expect(view.querySelector('#my-uploads-state')?.textContent).toBe('Your uploads could not be read: the chain cannot be reached (fetch failed).'));
    expect(view.querySelectorAll('#my-uploads-list li')).toHaveLength(0);
  });

  it('without a ledger shows the catalogue status only', async () => {
    const view = uploads.renderUploads(contextFor(UP, 'none', [rel('1')], fixedLedger({})), NOBODY, chainOf(recordingProvider().provider, UP));
    await vi.waitFor(() => expect(view.querySelector('#my-uploads-state')?.textContent).toBe('1 upload: 1 pending'));
    expect(view.querySelector('.ledger-state')).toBeNull();
  });
});

describe('administration on the roles contract', () => {
  const A = '0x70997970C51812dc3A010C7d01b50e0d17dc79C8';
  const B = '0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC';
  function lists(moderators: string[], allowed: string[], retired: string[]) {
    const reads = { moderators: 0, formats: 0 };
    return {
      reads,
      reader: {
        moderators: async () => (reads.moderators++, moderators),
        formats: async () => (reads.formats++, { allowed, retired, fromChain: true }),
      },
    };
  }

  it('lists moderators and formats from the contract, checks before sending, and reads again after', async () => {
    const l = lists([A], ['FLAC', 'OGG'], ['WAV']);
    const { provider, sent } = recordingProvider();
    const view = admin.renderAdministration(contextFor(AD, 'administrator', [], fixedLedger({})), ROLES, chainOf(provider, AD), l.reader);
    await vi.waitFor(() => expect(view.querySelectorAll('#admin-moderators li')).toHaveLength(1));
    expect(view.querySelector('#admin-moderators li')?.getAttribute('data-address')).toBe(A);
    await vi.waitFor(() => expect([...view.querySelectorAll('#admin-formats li span')].map((s) => s.textContent)).toEqual(['FLAC', 'OGG']));
    expect([...view.querySelectorAll('#admin-formats-retired li')].map((s) => s.textContent)).toEqual(['WAV']);

    const address = view.querySelector('#admin-moderator-address') as HTMLInputElement;
    const promote = view.querySelector('#admin-promote') as HTMLButtonElement;
    for (const [typed, text] of [['0x123', ADDRESS_SHAPE], [A.toLowerCase(), `${A} is already a moderator.`]]) {
      address.value = typed;
      promote.click();
      await vi.waitFor(() => expect(view.querySelector('#admin-moderators-note')?.textContent).toBe(text));
    }
    (view.querySelector('#admin-format-name') as HTMLInputElement).value = 'wav';
    (view.querySelector('#admin-format-add') as HTMLButtonElement).click();
    await vi.waitFor(() => expect(view.querySelector('#admin-formats-note')?.textContent).toBe('"WAV" was retired and cannot be allowed again.'));
    expect(sent).toHaveLength(0);

    address.value = B.toLowerCase();
    const readsBefore = l.reads.moderators;
    promote.click();
    await vi.waitFor(() => expect(view.querySelector('#admin-moderators-note')?.textContent).toBe(`${B} now moderates.`));
    await vi.waitFor(() => expect(l.reads.moderators).toBeGreaterThan(readsBefore));
    expect(sent.map((s) => [s.to, new Interface(ROLES_WRITE_ABI).parseTransaction({ data: s.data })?.args[0]])).toEqual([[ROLES, B]]);

    const formatsBefore = l.reads.formats;
    (view.querySelector('#admin-formats li[data-format="OGG"] button') as HTMLButtonElement).click();
    await vi.waitFor(() => expect(view.querySelector('#admin-formats-note')?.textContent).toBe('"OGG" retired.'));
    await vi.waitFor(() => expect(l.reads.formats).toBeGreaterThan(formatsBefore));
    expect(new Interface(ROLES_WRITE_ABI).parseTransaction({ data: sent[1]!.data })?.name).toBe('retireFormat');
  });

  it('says the lists cannot be read when the chain is down, and offers nothing to retire', async () => {
    const down = () => Promise.reject(new ChainUnreachable('fetch failed'));
    const view = admin.renderAdministration(contextFor(AD, 'administrator', [], fixedLedger({})), ROLES, chainOf(recordingProvider().provider, AD), { moderators: down, formats: down });
    await vi.waitFor(() => expect(view.querySelector('#admin-moderators-state')?.textContent).toBe('The moderators could not be read: the chain cannot be reached (fetch failed).'));
    await vi.waitFor(() => expect(view.querySelector('#admin-formats-state')?.textContent).toBe('The allowed formats could not be read: the chain cannot be reached (fetch failed).'));
    expect(view.querySelectorAll('#admin-formats li')).toHaveLength(0);
  });
});

describe('the upload form formats', () => {
  it.each([
    ['the allowed list', { list: async () => ({ allowed: ['FLAC', 'OGG'], retired: ['WAV'], fromChain: true }) }, ['', 'FLAC', 'OGG'], ''],
    ['an empty list', { list: async () => ({ allowed: [], retired: ['WAV'], fromChain: true }) }, [''], 'No format is allowed at the moment.'],
    ['a chain that is down', { list: () => Promise.reject(new ChainUnreachable('fetch failed')) }, [''], 'The allowed formats could not be read: the chain cannot be reached (fetch failed).'],
  ] as [string, FormatsReader, string[], string][])('offers %s', async (_name, formats, options, text) => {
    const ctx = createContext(new FixtureCatalogueClient([]), undefined, NO_LEDGER_READER);
    ctx.formats = formats;
    const view = uploadForm.render(ctx);
    view.dispatchEvent(new Event(VIEW_SHOWN));
    await vi.waitFor(() => expect(view.querySelector('#upload-format-state')?.textContent).toBe(text));
    expect([...view.querySelectorAll('#upload-format option')].map((o) => (o as HTMLOptionElement).value)).toEqual(options);
  });
});

/** A roles contract whose list the test changes, counting the page's reads of it. */
function changingFormats(first: string[]) {
  const chain = { answer: (): Promise<FormatList> => Promise.resolve({ allowed: first, retired: [], fromChain: true }), reads: 0 };
  const set = (allowed: string[]) => (chain.answer = () => Promise.resolve({ allowed, retired: [], fromChain: true }));
  const reader: FormatsReader = {
    list: () => {
      chain.reads += 1;
      return chain.answer();
    },
  };
  return { chain, set, down: () => (chain.answer = () => Promise.reject(new ChainUnreachable('fetch failed'))), reader };
}

const optionValues = (root: ParentNode, select: string) => [...root.querySelectorAll(`${select} option`)].map((o) => (o as HTMLOptionElement).value);
const DOWN_TEXT = 'The allowed formats could not be read: the chain cannot be reached (fetch failed).';

describe('the allowed formats are read each time a form opens', () => {
  it('the upload view, kept between visits, offers the list as it is at each opening', async () => {
    const f = changingFormats([]);
    const ctx = contextFor(UP, 'none', [], fixedLedger({}));
    ctx.formats = f.reader;
    const root = document.body.appendChild(document.createElement('div'));
    mountApp(root, ctx);
    const open = async (state: string, options: string[]) => {
      ctx.showView('releases');
      ctx.showView('upload');
      await vi.waitFor(() => expect([root.querySelector('#upload-format-state')?.textContent, optionValues(root, '#upload-format')]).toEqual([state, options]));
    };
    await open('No format is allowed at the moment.', ['']);
    f.set(['FLAC']); // an administrator allows FLAC while the program runs
    await open('', ['', 'FLAC']);
    (root.querySelector('#upload-format') as HTMLSelectElement).value = 'FLAC';
    f.set(['FLAC', 'WAV']);
    await open('', ['', 'FLAC', 'WAV']);
    expect((root.querySelector('#upload-format') as HTMLSelectElement).value).toBe('FLAC'); // the choice stays while allowed
    f.down();
    await open(DOWN_TEXT, ['']); // never the list of an earlier opening
    expect(f.chain.reads).toBe(4);
    root.remove();
  });

  it('the add-format form offers the list as it is at each opening', async () => {
    const f = changingFormats(['MP3 V0']);
    const ctx = contextFor(UP, 'none', [], fixedLedger({}));
    ctx.formats = f.reader;
    const actions = amendActions(ctx, rel('1', { format: 'MP3 V0' }), () => {})!;
    const open = async (state: string, options: string[]) => {
      (actions.buttons.find((b) => b.textContent === 'Add format') as HTMLButtonElement).click();
      await vi.waitFor(() => expect([actions.panel.querySelector('.format-note')?.textContent, optionValues(actions.panel, 'select.format-name')]).toEqual([state, options]));
    };
    await open('Every allowed format is already there.', []);
    f.set(['MP3 V0', 'FLAC']);
    await open('', ['', 'FLAC']);
    f.down();
    await open(DOWN_TEXT, []);
    expect(f.chain.reads).toBe(3);
  });
});

describe('adding a format', () => {
  it.each([
    ['the allowed formats the release lacks', { list: async () => ({ allowed: ['FLAC', 'OGG', 'MP3 V0'], retired: ['WAV'], fromChain: true }) }, ['', 'OGG'], null],
    ['none when it has them all', { list: async () => ({ allowed: ['FLAC', 'MP3 V0'], retired: [], fromChain: true }) }, [], 'Every allowed format is already there.'],
    ['nothing when the chain is down', { list: () => Promise.reject(new ChainUnreachable('fetch failed')) }, [], 'The allowed formats could not be read: the chain cannot be reached (fetch failed).'],
  ] as [string, FormatsReader, string[], string | null][])('offers %s', async (_name, formats, options, text) => {
    const ctx = createContext(new FixtureCatalogueClient([]), undefined, NO_LEDGER_READER);
    ctx.formats = formats;
    const view = addFormat.render(ctx, rel('1', { formats: [{ format: 'MP3 V0', cid: 'bafyv0' }] }), () => {}, () => {});
    await vi.waitFor(() => expect(view.querySelector('form, .add-format-form')).toBeTruthy());
    expect([...view.querySelectorAll('select.format-name option')].map((o) => (o as HTMLOptionElement).value)).toEqual(options);
    if (text !== null) expect(view.querySelector('.format-note')?.textContent).toBe(text);
  });
});

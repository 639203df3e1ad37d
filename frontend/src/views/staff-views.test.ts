// @vitest-environment happy-dom
// The moderation queue and the administration view, rendered through their
// render functions with fixture catalogues and a role given through the reader.
import { Interface, verifyTypedData, Wallet } from 'ethers';
import { describe, expect, it, vi } from 'vitest';
import { FixtureCatalogueClient, type CatalogueClient, type Release } from '../catalogue';
import { createContext } from '../context';
import { LEDGER_ABI, ledgerDomain, SUBMISSION_TYPES } from '../lib/moderation-decision';
import { loadRole, NO_ROLES, type RolesReader } from '../roles';
import { viewVisible } from '../store';
import type { Eip1193Provider } from '../wallet-provider';
import * as admin from './Administration';
import * as queue from './ModerationQueue';
import { testRelease } from '../test/release';

const ZERO = '0x0000000000000000000000000000000000000000';
const LEDGER = '0x1111111111111111111111111111111111111111';
const HOSTILE = '<img src=x onerror="window.pwned=1"><b>bold</b>';
const DAY = 86_400;
const now = () => Math.floor(Date.now() / 1000);

const rel = (id: string, patch: Partial<Release> = {}): Release => testRelease(id, { submittedAt: now() - 3 * DAY - 60, ...patch });

/** A chain endpoint that answers the reads a write makes: its block and a mined receipt. */
function rpcHttp(answers: Record<string, unknown> = {}) {
  return async (_url: string, init?: RequestInit) => {
    const { method } = JSON.parse(String(init?.body));
    const known: Record<string, unknown> = { eth_blockNumber: '0x10', eth_getTransactionReceipt: { status: '0x1' }, eth_getBlockByNumber: { timestamp: '0x0' }, ...answers };
    return new Response(JSON.stringify({ jsonrpc: '2.0', id: 1, result: known[method] ?? null }));
  };
}

async function shown(node: HTMLElement, selector: string, text: RegExp | string): Promise<void> {
  await vi.waitFor(() => expect(node.querySelector(selector)?.textContent).toMatch(text));
}

function staffContext(catalogue: CatalogueClient, roles: RolesReader = NO_ROLES) {
  const ctx = createContext(catalogue, roles);
  ctx.store.set({ desktop: true, signedIn: true });
  return ctx;
}

describe('the moderation queue', () => {
  it('lists the pending releases with their details and disables decisions without a ledger', async () => {
    const ctx = staffContext(new FixtureCatalogueClient([rel('1'), rel('2', { status: 'published' }), rel('3', { submittedAt: null, format: '' })]));
    const view = queue.renderQueue(ctx, ZERO);
    await shown(view, '#moderation-state', '2 waiting for review');
    const rows = [...view.querySelectorAll('#moderation-list li')];
    expect(rows.map((r) => r.getAttribute('data-id'))).toEqual(['1', '3']);
    expect(rows[0].textContent).toContain('Album 1 — Artist');
    expect(rows[0].textContent).toContain('FLAC · 3 days waiting');
    expect(rows[0].textContent).toContain('0x2222222222222222222222222222222222222222');
    expect(rows[1].textContent).toContain('waiting time unknown');
    expect(view.querySelector('#moderation-no-ledger')?.textContent).toBe(queue.NO_LEDGER);
    for (const row of rows) {
      const buttons = Object.fromEntries([...row.querySelectorAll('button')].map((b) => [b.textContent, b.disabled]));
      expect(buttons).toEqual({ 'Review archive': false, Approve: true, Reject: true });
    }
  });

  it('offers the decisions when the ledger is deployed', async () => {
    const view = queue.renderQueue(staffContext(new FixtureCatalogueClient([rel('1')])), LEDGER);
    await shown(view, '#moderation-state', '1 waiting for review');
    expect(view.querySelector('#moderation-no-ledger')).toBeNull();
    expect([...view.querySelectorAll('#moderation-list button')].every((b) => !(b as HTMLButtonElement).disabled)).toBe(true);
  });

  it.each([
    ['an empty queue', new FixtureCatalogueClient([rel('1', { status: 'published' })]), queue.NO_PENDING],
    ['an unreachable catalogue', { checkedReleases: () => Promise.reject(new Error('The catalogue cannot be reached: connection refused')) }, 'The catalogue cannot be reached: connection refused'],
    ['a failure without text', { checkedReleases: () => Promise.reject(null) }, 'The catalogue cannot be reached.'],
  ])('says so for %s', async (_name, catalogue, text) => {
    const view = queue.renderQueue(staffContext(catalogue as CatalogueClient), ZERO);
    await shown(view, '#moderation-state', text);
    expect(view.querySelectorAll('#moderation-list li')).toHaveLength(0);
  });

  it('keeps hostile peer text as text', async () => {
    const view = queue.renderQueue(staffContext(new FixtureCatalogueClient([rel('x', { album: HOSTILE, artist: HOSTILE, format: HOSTILE, uploader: HOSTILE })])), ZERO);
    await shown(view, '#moderation-state', '1 waiting');
    const row = view.querySelector('#moderation-list li')!;
    expect(row.querySelector('img, b')).toBeNull();
    expect(row.textContent).toContain(HOSTILE);
  });

  it.each([
    [0, '0 days waiting'],
    [DAY, '1 day waiting'],
    [2 * DAY + DAY - 1, '2 days waiting'],
    [7 * DAY, '7 days waiting (review window of 7 days closed)'],
  ])('after %i seconds reads "%s"', (elapsed, text) => {
    expect(queue.waitingText(1_000, 1_000 + elapsed)).toBe(text);
  });
});

describe('recording a decision', () => {
  const moderator = new Wallet(`0x${'44'.repeat(32)}`);
  const TX = `0x${'77'.repeat(32)}`;
  function walletProvider() {
    const requests: { method: string; params: unknown[] }[] = [];
    const provider = {
      async request({ method, params }: { method: string; params?: unknown[] }) {
        requests.push({ method, params: params as unknown[] });
        if (method === 'eth_signTypedData_v4') {
          const { domain, types, message } = JSON.parse((params as string[])[1]);
          delete types.EIP712Domain;
          return moderator.signTypedData(domain, types, message);
        }
        return TX;
      },
    } as unknown as Eip1193Provider;
    return { provider, requests };
  }
  const writer = (provider: Eip1193Provider) => ({ provider, from: moderator.address, rpcUrls: ['http://chain.test'], http: rpcHttp(), ledger: LEDGER, chainId: 42161, pollMs: 1 });

  it('signs the submission record, then sends it with the decision to the ledger', async () => {
    const { provider, requests } = walletProvider();
    const r = rel('1', { submittedAt: 1_700_000_000 });
    const tx = await queue.recordDecision(writer(provider), r, true);
    expect(tx).toBe(TX);
    expect(requests.map((q) => q.method)).toEqual(['eth_signTypedData_v4', 'eth_sendTransaction']);
    expect(requests[0].params[0]).toBe(moderator.address);
    const sent = requests[1].params[0] as { from: string; to: string; data: string };
    expect([sent.from, sent.to]).toEqual([moderator.address, LEDGER]);
    const [submission, approve, signature] = new Interface(LEDGER_ABI).decodeFunctionData('decide', sent.data);
    expect(approve).toBe(true);
    const message = { contentHash: submission.contentHash, cidHash: submission.cidHash, uploader: submission.uploader, submittedAt: submission.submittedAt };
    expect(verifyTypedData(ledgerDomain(42161, LEDGER), SUBMISSION_TYPES, message, signature)).toBe(moderator.address);
  });

  it.each([
    ['no ledger in this build', { ledger: ZERO }, rel('1'), queue.NO_LEDGER],
    ['a locked wallet', { from: null }, rel('1'), queue.UNLOCK_FIRST],
    ['a release without its submission time', {}, rel('1', { submittedAt: null }), 'The release has no submission time.'],
    ['a chain that cannot be reached', { http: () => Promise.reject(new TypeError('fetch failed')) }, rel('1'), 'The rejection could not be sent: the chain cannot be reached (fetch failed). Nothing was changed.'],
  ])('refuses with %s before asking the wallet', async (_name, patch, r, message) => {
    const { provider, requests } = walletProvider();
    await expect(queue.recordDecision({ ...writer(provider), ...patch }, r, false)).rejects.toThrow(message);
    expect(requests).toHaveLength(0);
  });
});

describe('administration', () => {
  const releases = [
    rel('1', { status: 'published', tags: ['jazz'] }),
    rel('2', { status: 'published', tags: ['jazz', 'live', HOSTILE] }),
    rel('3', { status: 'published', tags: [] }),
  ];

  it('without a roles contract, shows formats and tags and offers nothing that writes', async () => {
    const view = admin.renderAdministration(staffContext(new FixtureCatalogueClient(releases)), ZERO);
    expect(view.querySelector('#admin-no-roles')?.textContent).toBe(admin.NO_ROLES_CONTRACT);
    expect([...view.querySelectorAll('#admin-formats li')].map((li) => li.textContent)).toEqual(['FLAC', 'MP3 320', 'MP3 V0', 'WAV']);
    expect(view.querySelectorAll('button, input')).toHaveLength(0);
    await shown(view, '#admin-tags-state', '3 tags; 1 release with one tag, 1 with many.');
    expect([...view.querySelectorAll('#admin-tags li')].map((li) => li.textContent)).toEqual(['jazz (2)', `${HOSTILE} (1)`, 'live (1)']);
    expect(view.querySelector('#admin-tags img, #admin-tags b')).toBeNull();
  });

  it('with a roles contract, offers add and retire and checks a name before sending', async () => {
    const lists = { moderators: async () => [], formats: async () => ({ allowed: ['FLAC', 'MP3 320', 'MP3 V0', 'WAV'], retired: [], fromChain: true }) };
    const view = admin.renderAdministration(staffContext(new FixtureCatalogueClient([])), LEDGER, undefined, lists);
    expect(view.querySelector('#admin-no-roles')).toBeNull();
    await vi.waitFor(() => expect(view.querySelectorAll('#admin-formats button')).toHaveLength(4));
    (view.querySelector('#admin-format-name') as HTMLInputElement).value = ' flac ';
    (view.querySelector('#admin-format-add') as HTMLButtonElement).click();
    await shown(view, '#admin-formats-note', '"FLAC" is already an allowed format.');
    await shown(view, '#admin-tags-state', 'No release carries a tag yet.');
  });

  it('says so when the catalogue cannot be reached', async () => {
    const view = admin.renderAdministration(staffContext({ listReleases: () => Promise.reject(new Error('The catalogue cannot be reached: down')) } as unknown as CatalogueClient), ZERO);
    await shown(view, '#admin-tags-state', 'The catalogue cannot be reached: down');
  });
});

describe('the role opens the staff views', () => {
  it.each([
    ['moderator', true, false],
    ['administrator', true, true],
    ['none', false, false],
  ] as const)('a %s', async (role, moderation, administration) => {
    const ctx = staffContext(new FixtureCatalogueClient([]), { roleOf: async () => role });
    ctx.store.set({ wallet: { exists: true, unlocked: true, address: '0xabc', confirmSignatures: false, autoSendRewards: true } });
    await loadRole(ctx.roles, ctx.store, '0xabc');
    expect([viewVisible('moderation', ctx.store.get()), viewVisible('administration', ctx.store.get())]).toEqual([moderation, administration]);
  });
});

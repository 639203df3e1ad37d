// The roles reader against a JSON-RPC endpoint on 127.0.0.1 that answers
// eth_call the way a node does for the roles contract.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { AbiCoder, Interface } from 'ethers';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ChainRolesReader, ethCallResult, loadRole, NO_ROLES, ROLES_ABI, type RolesReader } from './roles';
import { createStore, type PageState } from './store';

const ROLES = '0x9999999999999999999999999999999999999999';
const ADMIN = '0x000000000000000000000000000000000000a001';
const MOD = '0x000000000000000000000000000000000000b002';
const NOBODY = '0x000000000000000000000000000000000000c003';
const BROKEN = '0x000000000000000000000000000000000000d004';

const abi = new Interface(ROLES_ABI);
const coder = AbiCoder.defaultAbiCoder();
const seen: unknown[] = [];

function answer(req: { method?: string; params?: [{ to?: string; data?: string }, string] }): unknown {
  if (req.method !== 'eth_call' || req.params?.[0]?.to !== ROLES || req.params[1] !== 'latest') return { error: { code: -32601, message: 'unexpected request' } };
  const call = abi.parseTransaction({ data: req.params[0].data ?? '0x' })!;
  const who = String(call.args[0]).toLowerCase();
  if (who === BROKEN) return { error: { code: 3, message: 'execution reverted' } };
  const yes = call.name === 'isAdministrator' ? who === ADMIN : who === MOD || who === ADMIN;
  return { result: coder.encode(['bool'], [yes]) };
}

let server: Server;
let url = '';
let deadUrl = '';
beforeAll(async () => {
  server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const parsed = JSON.parse(body);
      seen.push(parsed);
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({ jsonrpc: '2.0', id: parsed.id, ...(answer(parsed) as object) }));
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`;
  // A port that was open a moment ago and is closed now: nothing answers there.
  const dead = createServer();
  await new Promise<void>((r) => dead.listen(0, '127.0.0.1', r));
  deadUrl = `http://127.0.0.1:${(dead.address() as AddressInfo).port}/`;
  await new Promise((r) => dead.close(r));
});
afterAll(() => new Promise((r) => server.close(r)));

const http = (u: string, init?: RequestInit) => fetch(u, init);

describe('the on-chain roles reader', () => {
  it.each([
    [ADMIN, 'administrator'],
    [MOD, 'moderator'],
    [NOBODY, 'none'],
  ])('%s is %s', async (who, role) => {
    expect(await new ChainRolesReader(ROLES, [url], http).roleOf(who)).toBe(role);
  });

  it('tries the next endpoint when one does not answer', async () => {
    expect(await new ChainRolesReader(ROLES, [deadUrl, url], http).roleOf(MOD)).toBe('moderator');
  });

  it.each([
    ['a reverted call', () => [url], BROKEN, /execution reverted/],
    ['no endpoint at all', () => [], MOD, /no endpoint configured/],
  ])('fails on %s', async (_name, urls, who, message) => {
    await expect(new ChainRolesReader(ROLES, urls(), http).roleOf(who)).rejects.toThrow(message);
  });
});

describe('the eth_call answer', () => {
  it.each([
    [{ result: '0x' + '00'.repeat(31) + '01' }, '0x' + '00'.repeat(31) + '01'],
    [{ result: '0x' }, '0x'],
  ])('reads %j', (body, hex) => {
    expect(ethCallResult(body)).toBe(hex);
  });
  it.each([
    [null, 'not a JSON-RPC answer'],
    [[], 'not a JSON-RPC answer'],
    [{}, 'no result'],
    [{ result: 12 }, 'no result'],
    [{ result: '0x123' }, 'no result'],
    [{ result: '<b>x</b>' }, 'no result'],
    [{ error: { message: 'nope' } }, 'nope'],
    [{ error: {}, result: '0x01' }, 'error answer'],
  ])('refuses %j', (body, why) => {
    expect(() => ethCallResult(body)).toThrow(why);
  });
});

describe('the role after sign-in', () => {
  const state = (patch: Partial<PageState>): PageState => ({
    desktop: true,
    ipfs: { status: null, checked: false },
    ceramic: { status: null, checked: false },
    wallet: { exists: true, unlocked: true, address: MOD, confirmSignatures: false, autoSendRewards: true },
    signedIn: true,
    role: 'none',
    hosting: false,
    previewHost: null,
    catalogue: null,
    ...patch,
  });
  const given = (role: 'moderator'): RolesReader => ({ roleOf: async () => role });
  const failing: RolesReader = { roleOf: async () => Promise.reject(new Error('down')) };

  it.each([
    ['the reader gives the role', given('moderator'), {}, 'moderator'],
    ['the zero-address reader gives none', NO_ROLES, {}, 'none'],
    ['a failed read gives none', failing, { role: 'moderator' as const }, 'none'],
    ['signed out meanwhile: nothing changes', given('moderator'), { signedIn: false }, 'none'],
    ['another wallet meanwhile: nothing changes', given('moderator'), { wallet: { exists: true, unlocked: true, address: ADMIN, confirmSignatures: false, autoSendRewards: true } }, 'none'],
  ] as [string, RolesReader, Partial<PageState>, string][])('%s', async (_name, reader, patch, role) => {
    const store = createStore(state(patch));
    await loadRole(reader, store, MOD);
    expect(store.get().role).toBe(role);
  });
});

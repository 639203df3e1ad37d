import { Interface } from 'ethers';
import { describe, expect, it } from 'vitest';
import { LogLevel } from './bridge';
import { createPinCandidateLog } from './lib/pin-log';
import { BIND_ABI, bindNodeToWallet, checkPayload, type PinnerBindPayload } from './pin-bind';
import { fakeNative, type Answer } from './test/fake-native';
import { BIND_SELECTOR, createDesktopWalletProvider, isRewardSend } from './wallet-provider';

const WALLET = { unlocked: true, address: '0x00000000000000000000000000000000000000aa' };
const REGISTRY = '0x1111111111111111111111111111111111111111';
const payload: PinnerBindPayload = {
  message: 'quillmarsh-pinner-bind|42161|00000000000000000000000000000000000000aa|0024',
  peerId: '0x00240801122011' + '22'.repeat(31),
  r: '0x' + '0a'.repeat(32),
  s: '0x' + '0b'.repeat(32),
  extKpub: ['0x' + '01'.repeat(32), '0x' + '02'.repeat(32), '0x0', '0x0', '0x' + '22'.repeat(32)],
};

function setup(answers: Record<string, Answer>, registry: string, confirm = true) {
  const native = fakeNative({ pinner_bind_payload: { ok: payload }, wallet_provider_request: { ok: '0xtxhash' }, ...answers });
  const asked: string[] = [];
  const provider = createDesktopWalletProvider({
    invoke: native.invoke,
    confirm: async (_t, text) => (asked.push(text), confirm),
    prefs: () => ({ confirmSignatures: false, autoSendRewards: true }),
    targets: { pinnerRegistry: registry, verifierAssigner: '0x2222222222222222222222222222222222222222' },
  });
  const lines: [LogLevel, string][] = [];
  const log = createPinCandidateLog((l, m) => lines.push([l, m]));
  const go = (wallet: Parameters<typeof bindNodeToWallet>[1] = WALLET) =>
    bindNodeToWallet({ invoke: native.invoke, provider, log, registry }, wallet);
  return { native, asked, lines, go };
}

describe('node binding', () => {
  it('sends bind(r, s, extKpub, peerId) to the registry, unasked under auto-send', async () => {
    const t = setup({}, REGISTRY);
    const out = await t.go();
    expect(out).toEqual({ peerId: payload.peerId, tx: '0xtxhash' });
    expect(t.native.calls[0]).toEqual({ cmd: 'pinner_bind_payload', args: { wallet: WALLET.address, chainId: 42161 } });
    const [tx] = t.native.calls[1].args.params as [{ to: string; value: string; data: string; from: string }];
    expect(tx).toMatchObject({ from: WALLET.address, to: REGISTRY, value: '0x0' });
    expect(tx.data.startsWith(BIND_SELECTOR)).toBe(true);
    expect(isRewardSend(tx, { pinnerRegistry: REGISTRY, verifierAssigner: '0x0' })).toBe(true);
    expect(t.asked).toEqual([]);
    const args = new Interface(BIND_ABI).decodeFunctionData('bind', tx.data);
    expect(args[0]).toBe(BigInt(payload.r));
    expect(args[1]).toBe(BigInt(payload.s));
    expect(args[2]).toEqual(payload.extKpub.map((x) => BigInt(x)));
    expect(args[3]).toBe(payload.peerId);
    expect(t.lines).toEqual([[LogLevel.Info, 'pin-candidate: binding'], [LogLevel.Info, 'pin-candidate: bound 0xtxhash']]);
  });

  it('sends nothing without a pinner registry, and still shows the peer id', async () => {
    const t = setup({}, '0x0000000000000000000000000000000000000000');
    expect(await t.go()).toEqual({ peerId: payload.peerId, tx: null });
    expect(t.native.names()).toEqual(['pinner_bind_payload']);
    expect(t.lines.map((l) => l[1])).toEqual(['pin-candidate: binding', 'pin-candidate: no pinner registry']);
  });

  it.each([
    ['a locked wallet', {}, { unlocked: false, address: WALLET.address }, 'Unlock the wallet to bind this node to it.', []],
    ['no wallet', {}, null, 'Unlock the wallet to bind this node to it.', []],
    ['the native refusal', { pinner_bind_payload: { err: 'Kubo repo is not ready.' } }, WALLET, 'Kubo repo is not ready.', ['pinner_bind_payload']],
    ['an empty refusal', { pinner_bind_payload: { err: '' } }, WALLET, 'Could not read the node binding.', ['pinner_bind_payload']],
    ['a null answer', { pinner_bind_payload: { ok: null } }, WALLET, 'The node gave no bind payload.', ['pinner_bind_payload']],
    ['a rejected transaction', { wallet_provider_request: { err: 'insufficient funds' } }, WALLET, 'insufficient funds', ['pinner_bind_payload', 'wallet_provider_request']],
  ] as [string, Record<string, Answer>, Parameters<typeof bindNodeToWallet>[1], string, string[]][])(
    'stops on %s',
    async (_n, answers, wallet, message, calls) => {
      const t = setup(answers, REGISTRY);
      await expect(t.go(wallet)).rejects.toThrow(message);
      expect(t.native.names()).toEqual(calls);
      if (calls.length > 0) expect(t.lines.at(-1)).toEqual([LogLevel.Warn, `pin-candidate: error: ${message}`]);
    },
  );

  it('asks first when auto-send is off, and a refusal sends nothing', async () => {
    const native = fakeNative({ pinner_bind_payload: { ok: payload }, wallet_provider_request: { ok: '0x1' } });
    const provider = createDesktopWalletProvider({
      invoke: native.invoke,
      confirm: async () => false,
      prefs: () => ({ confirmSignatures: false, autoSendRewards: false }),
      targets: { pinnerRegistry: REGISTRY, verifierAssigner: REGISTRY },
    });
    const log = createPinCandidateLog(() => {});
    await expect(bindNodeToWallet({ invoke: native.invoke, provider, log, registry: REGISTRY }, WALLET)).rejects.toThrow('user rejected the request');
    expect(native.names()).toEqual(['pinner_bind_payload']);
  });

  it.each([
    ['a peer id of odd length', { ...payload, peerId: '0x123' }],
    ['a peer id that is no hex', { ...payload, peerId: '<b>x</b>' }],
    ['four key texts', { ...payload, extKpub: payload.extKpub.slice(0, 4) }],
    ['a key text that is no number', { ...payload, extKpub: ['0x1', '0x2', '0x0', '0x0', 'zz'] }],
    ['a missing s', { ...payload, s: undefined }],
    ['no message', { ...payload, message: 7 }],
  ])('refuses a payload with %s', (_n, answer) => {
    expect(typeof checkPayload(answer)).toBe('string');
  });
});

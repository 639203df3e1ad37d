import { AbiCoder, concat, encodeBase58, keccak256 } from 'ethers';
import { describe, expect, it } from 'vitest';
import { LogLevel } from './bridge';
import { createPinCandidateLog } from './lib/pin-log';
import { WalletRpcError, normalizeWalletInvokeError } from './lib/rpc-error';
import { bindingText, candidateCommitment, checkPayload, peerIdText, revertReason, runPinReward, sendFailure, type PinnerBindPayload } from './pin-bind';
import { fakeNative, type Answer } from './test/fake-native';
import { createDesktopWalletProvider, type Eip1193Provider } from './wallet-provider';

const WALLET = { unlocked: true, address: '0x00000000000000000000000000000000000000aa' };
const REGISTRY = '0x1111111111111111111111111111111111111111';
const ZERO = '0x0000000000000000000000000000000000000000';
const payload: PinnerBindPayload = {
  message: 'quillmarsh-pinner-bind|42161|00000000000000000000000000000000000000aa|0024',
  peerId: '0x00240801122011' + '22'.repeat(31),
  r: '0x' + '0a'.repeat(32),
  s: '0x' + '0b'.repeat(32),
  extKpub: ['0x' + '01'.repeat(32), '0x' + '02'.repeat(32), '0x0', '0x0', '0x' + '22'.repeat(32)],
};

function setup(answers: Record<string, Answer>, registry: string) {
  const native = fakeNative({ pinner_bind_payload: { ok: payload }, ...answers });
  const provider = createDesktopWalletProvider({
    invoke: native.invoke,
    confirm: async () => true,
    prefs: () => ({ confirmSignatures: false, autoSendRewards: true }),
    targets: { pinnerRegistry: registry, verifierAssigner: ZERO },
  });
  const lines: [LogLevel, string][] = [];
  const log = createPinCandidateLog((l, m) => lines.push([l, m]));
  const go = (wallet: Parameters<typeof runPinReward>[1] = WALLET) =>
    runPinReward({ invoke: native.invoke, provider, log, contracts: { pinnerRegistry: registry, verifierAssigner: ZERO } }, wallet);
  return { native, lines, go };
}

// Error(string) data as a reverting contract returns it.
const errorData = (reason: string) => concat(['0x08c379a0', AbiCoder.defaultAbiCoder().encode(['string'], [reason])]);

describe('the pin-reward work before the chain', () => {
  it('sends nothing without a pinner registry, and still shows the peer id', async () => {
    const t = setup({}, ZERO);
    expect(await t.go()).toEqual({ peerId: payload.peerId, bind: { state: 'no-registry', tx: null }, commit: { state: 'not-bound', tx: null } });
    expect(t.native.names()).toEqual(['pinner_bind_payload']);
    expect(t.native.calls[0].args).toEqual({ wallet: WALLET.address, chainId: 42161 });
    expect(t.lines).toEqual([[LogLevel.Info, 'pin-candidate: no pinner registry']]);
  });

  it.each([
    ['a locked wallet', {}, { unlocked: false, address: WALLET.address }, 'Unlock the wallet to bind this node to it.', []],
    ['no wallet', {}, null, 'Unlock the wallet to bind this node to it.', []],
    ['the native refusal', { pinner_bind_payload: { err: 'Kubo repo is not ready.' } }, WALLET, 'The IPFS node gave no bind payload: Kubo repo is not ready.', ['pinner_bind_payload']],
    ['an empty refusal', { pinner_bind_payload: { err: '' } }, WALLET, 'The IPFS node gave no bind payload: no reason given.', ['pinner_bind_payload']],
    ['a null answer', { pinner_bind_payload: { ok: null } }, WALLET, 'The node gave no bind payload.', ['pinner_bind_payload']],
  ] as [string, Record<string, Answer>, Parameters<typeof runPinReward>[1], string, string[]][])(
    'stops on %s, with its own message in the log',
    async (_n, answers, wallet, message, calls) => {
      const t = setup(answers, REGISTRY);
      await expect(t.go(wallet)).rejects.toThrow(message);
      expect(t.native.names()).toEqual(calls);
      expect(t.lines).toEqual([[LogLevel.Warn, `pin-candidate: error: ${message}`]]);
    },
  );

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

describe('errors of a send', () => {
  // As the native wallet hands them over (a marked JSON record or plain text) and as ethers raises them.
  const marked = (record: object) => normalizeWalletInvokeError(`__qm_rpc_error__${JSON.stringify(record)}`);
  it.each([
    ['a declined confirmation', new WalletRpcError('user rejected the request', 4001), 'declined', 'The bind was declined, so it was not sent.'],
    ['ethers\' rejection', Object.assign(new Error('user rejected action'), { code: 'ACTION_REJECTED' }), 'declined', 'The bind was declined, so it was not sent.'],
    ['ganache\'s revert with a reason field',
      marked({ code: -32000, message: 'VM Exception while processing transaction: revert no node is bound to this wallet', data: { reason: 'no node is bound to this wallet', result: errorData('no node is bound to this wallet') } }),
      'refused', 'The chain refused the bind: no node is bound to this wallet'],
    ['a revert as Error(string) data', marked({ code: 3, message: 'execution reverted: x', data: errorData('peer id is not an Ed25519 identity') }), 'refused', 'The chain refused the bind: peer id is not an Ed25519 identity'],
    ['a revert with its reason in the message only', marked({ code: 3, message: 'execution reverted: empty commitment', data: null }), 'refused', 'The chain refused the bind: empty commitment'],
    ['a refusal that is no revert', marked({ code: -32000, message: 'insufficient funds for gas * price + value', data: null }), 'refused', 'The chain refused the bind: insufficient funds for gas * price + value'],
    ['ethers\' call exception', Object.assign(new Error('execution reverted'), { code: 'CALL_EXCEPTION', reason: 'empty commitment' }), 'refused', 'The chain refused the bind: empty commitment'],
    ['ethers\' network failure', Object.assign(new Error('network error'), { code: 'NETWORK_ERROR', shortMessage: 'could not detect network' }), 'failed', 'The bind could not be sent: could not detect network'],
    ['a plain wallet text', normalizeWalletInvokeError('Wallet is locked'), 'failed', 'The bind could not be sent: Wallet is locked'],
    ['no text at all', normalizeWalletInvokeError(''), 'failed', 'The bind could not be sent: Wallet request failed'],
  ])('%s', (_n, error, kind, message) => {
    const f = sendFailure(error, 'bind');
    expect([f.kind, f.message]).toEqual([kind, message]);
  });

  it('takes a reason only from well-formed Error(string) data', () => {
    expect(revertReason({ code: 3, message: 'execution reverted', data: errorData('ünïcode reason') })).toBe('ünïcode reason');
    // Cut short: the length word says more bytes than follow.
    expect(revertReason({ code: 3, message: 'execution reverted', data: errorData('long enough').slice(0, -64) })).toBe('execution reverted');
    expect(revertReason({ code: 3, message: 'execution reverted', data: '0x08c379a0zz' })).toBe('execution reverted');
  });
});

describe('candidate commitment', () => {
  it('is keccak256 of the peer id bytes followed by the salt', async () => {
    const salt = Uint8Array.from({ length: 32 }, (_, i) => i);
    expect(await candidateCommitment(payload.peerId, salt)).toBe(keccak256(concat([payload.peerId, salt])));
    expect(await candidateCommitment(payload.peerId, salt)).not.toBe(await candidateCommitment(payload.peerId, new Uint8Array(32)));
    await expect(candidateCommitment(payload.peerId, new Uint8Array(31))).rejects.toThrow('32 bytes');
  });
});

describe('waiting for a transaction', () => {
  it('commits only once the bind is in a block, and a reverted receipt is a refusal', async () => {
    const requests: string[] = [];
    let receipts = 0;
    const provider: Eip1193Provider = {
      isQuillmarsh: true,
      isMetaMask: false,
      on: () => provider,
      removeListener: () => provider,
      async request({ method }) {
        requests.push(method);
        if (method === 'eth_call') return AbiCoder.defaultAbiCoder().encode(['bytes'], ['0x']);
        if (method === 'eth_sendTransaction') return `0x${String(requests.length).repeat(64)}`;
        // Pending at first, then in a block; the second transaction reverted in its block.
        receipts += 1;
        return receipts === 1 ? null : { status: receipts === 2 ? '0x1' : '0x0' };
      },
    };
    const lines: string[] = [];
    const log = createPinCandidateLog((_l, m) => lines.push(m));
    // One real wait of the poll interval between the two receipt reads.
    await expect(
      runPinReward(
        { invoke: fakeNative({ pinner_bind_payload: { ok: payload } }).invoke, provider, log, contracts: { pinnerRegistry: REGISTRY, verifierAssigner: REGISTRY.replace('11', '22') } },
        WALLET,
      ),
    ).rejects.toThrow(/^The chain refused the candidate commitment: transaction 0x5{64} reverted\.$/);
    expect(requests).toEqual(['eth_call', 'eth_sendTransaction', 'eth_getTransactionReceipt', 'eth_getTransactionReceipt', 'eth_sendTransaction', 'eth_getTransactionReceipt']);
    expect(lines).toEqual([
      'pin-candidate: binding',
      `pin-candidate: bound 0x${'2'.repeat(64)}`,
      'pin-candidate: committing',
      `pin-candidate: error: The chain refused the candidate commitment: transaction 0x${'5'.repeat(64)} reverted.`,
    ]);
  });
});

describe('peer ids as people read them', () => {
  const ed25519 = '0x0024080112201d' + '5a'.repeat(31);
  it.each([
    ['0x3a', '21'],
    ['0x0000', '11'],
    ['0x0001', '12'],
    ['not hex', 'not hex'],
    ['0x123', '0x123'],
    ['', ''],
  ])('%s is %s', (hex, text) => {
    expect(peerIdText(hex)).toBe(text);
  });
  it('reads an ed25519 key\'s id as the usual base58 text, as a library encodes it', () => {
    const text = peerIdText(ed25519);
    expect(text.startsWith('12D3KooW')).toBe(true);
    expect(text).toBe(encodeBase58(ed25519));
    expect(bindingText({ state: 'other-node', peerId: ed25519 })).toBe(`On chain: the wallet is bound to another node (${text}).`);
  });
});

import { describe, expect, it } from 'vitest';
import {
  BIND_SELECTOR,
  COMMIT_CANDIDATE_SELECTOR,
  CONFIRM_SEND_TEXT,
  CONFIRM_SIGN_TEXT,
  CONFIRM_TITLE,
  confirmationDetails,
  confirmationFor,
  createDesktopWalletProvider,
  etherText,
  installDesktopWalletProvider,
  isRewardSend,
  walletPrefs,
} from './wallet-provider';
import { WalletRpcError } from './lib/rpc-error';
import { fakeNative } from './test/fake-native';

const targets = { pinnerRegistry: '0x00000000000000000000000000000000000000AA', verifierAssigner: '0x00000000000000000000000000000000000000bb' };
const bind = { to: targets.pinnerRegistry.toLowerCase(), value: '0x0', data: BIND_SELECTOR + '00'.repeat(32) };
const commit = { to: targets.verifierAssigner, data: COMMIT_CANDIDATE_SELECTOR + 'ff'.repeat(32) };

describe('confirmation gate', () => {
  const on = { confirmSignatures: true, autoSendRewards: true };
  const off = { confirmSignatures: false, autoSendRewards: false };
  it.each([
    ['eth_sendTransaction', [{ to: '0x1', value: '0x1' }], off, CONFIRM_SEND_TEXT],
    ['eth_sendTransaction', [bind], on, null],
    ['eth_sendTransaction', [commit], on, null],
    ['eth_sendTransaction', [bind], off, CONFIRM_SEND_TEXT],
    ['eth_sendTransaction', [{ ...bind, value: '0x1' }], on, CONFIRM_SEND_TEXT],
    ['eth_sendTransaction', [{ ...bind, to: targets.verifierAssigner }], on, CONFIRM_SEND_TEXT],
    ['eth_sendTransaction', [{ ...commit, data: '0xdeadbeef' }], on, CONFIRM_SEND_TEXT],
    ['eth_sendTransaction', [], on, CONFIRM_SEND_TEXT],
    ['personal_sign', ['0x', '0x1'], on, CONFIRM_SIGN_TEXT],
    ['eth_sign', [], on, CONFIRM_SIGN_TEXT],
    ['eth_signTypedData_v4', [], on, CONFIRM_SIGN_TEXT],
    ['personal_sign', [], off, null],
    ['eth_signTypedData_v3', [], on, null],
    ['eth_call', [], on, null],
    ['eth_chainId', [], off, null],
  ] as const)('%s %j (%j) asks %j', (method, params, prefs, question) => {
    expect(confirmationFor(method, [...params], prefs, targets)).toBe(question);
  });

  it.each([
    [{ value: 0 }, true],
    [{ value: '0x' }, true],
    [{ value: undefined }, true],
    [{ value: 0n }, true],
    [{ value: '0x00' }, true],
    [{ value: 'zero' }, false],
    [{ value: 1 }, false],
    [{ to: undefined }, false],
  ])('reward send %#', (patch, yes) => {
    expect(isRewardSend({ ...bind, ...patch }, targets)).toBe(yes);
  });
});

describe('what a confirmation shows', () => {
  const to = '0x00000000000000000000000000000000000000cc';
  const me = '0x00000000000000000000000000000000000000dd';
  const hex = (t: string) => '0x' + Buffer.from(t, 'utf8').toString('hex');
  it.each([
    ['eth_sendTransaction', [{ to, value: '0xde0b6b3a7640000', data: '0xa9059cbb00' }], [['To', to], ['Value', '1 ETH'], ['Data', '0xa9059cbb00']]],
    ['eth_sendTransaction', [{ to, input: '0x01' }], [['To', to], ['Value', '0 ETH'], ['Data', '0x01']]],
    ['eth_sendTransaction', [{ data: '0x' }], [['To', 'nobody (creates a contract)'], ['Value', '0 ETH'], ['Data', 'none']]],
    ['eth_sendTransaction', [], [['To', 'nobody (creates a contract)'], ['Value', '0 ETH'], ['Data', 'none']]],
    ['personal_sign', [hex('Sign in to Quillmarsh\nNonce: 7'), me], [['Message', 'Sign in to Quillmarsh\nNonce: 7']]],
    // Address first, as some callers send it.
    ['personal_sign', [me, hex('héllo')], [['Message', 'héllo']]],
    ['personal_sign', ['plain words', me], [['Message', 'plain words']]],
    // Bytes that are not text, and text that hides itself, are shown as hex.
    ['personal_sign', ['0xff00', me], [['Message', '0xff00']]],
    ['personal_sign', [hex('pay\u202Eevil'), me], [['Message', hex('pay\u202Eevil')]]],
    ['personal_sign', [hex('a\u0000b'), me], [['Message', hex('a\u0000b')]]],
    ['eth_sign', [me, hex('x')], [['Message', 'x']]],
    ['eth_signTypedData_v4', [me, '{"primaryType":"Mail","message":{"a":1}}'], [['Typed data', '{\n  "primaryType": "Mail",\n  "message": {\n    "a": 1\n  }\n}']]],
    ['eth_signTypedData_v4', [me, 'not json'], [['Typed data', 'not json']]],
    ['eth_chainId', [], []],
  ] as const)('%s %#', (method, params, shown) => {
    expect(confirmationDetails(method, [...params])).toEqual(shown);
  });

  it.each([
    [0n, '0 ETH'],
    ['0x1', '0.000000000000000001 ETH'],
    [1500000000000000000n, '1.5 ETH'],
    [123, '0.000000000000000123 ETH'],
    ['12345678901234567890123', '12345.678901234567890123 ETH'],
    ['lots', 'lots (not a number)'],
  ] as const)('%s wei is %s', (wei, text) => {
    expect(etherText(wei)).toBe(text);
  });
});

describe('provider', () => {
  function provider(answers: Parameters<typeof fakeNative>[0], answer: boolean, prefs = { confirmSignatures: true, autoSendRewards: true }) {
    const n = fakeNative(answers);
    const asked: [string, string, unknown][] = [];
    const p = createDesktopWalletProvider({
      invoke: n.invoke,
      confirm: async (t, x, d) => {
        asked.push([t, x, d]);
        return answer;
      },
      prefs: () => prefs,
      targets,
    });
    return { n, p, asked };
  }

  it('passes allowed requests with an empty params list when there are none', async () => {
    const { n, p, asked } = provider({ wallet_provider_request: { ok: '0xa4b1' } }, true);
    expect(p.isQuillmarsh).toBe(true);
    expect(p.isMetaMask).toBe(false);
    expect(await p.request({ method: 'eth_chainId' })).toBe('0xa4b1');
    expect(n.calls).toEqual([{ cmd: 'wallet_provider_request', args: { method: 'eth_chainId', params: [] } }]);
    expect(asked).toEqual([]);
  });

  it('fails a refused request with 4001 before any command', async () => {
    const { n, p, asked } = provider({ wallet_provider_request: { ok: '0x' } }, false);
    const e = (await p.request({ method: 'personal_sign', params: ['0x68', '0x1'] }).catch((x: unknown) => x)) as WalletRpcError;
    expect(e).toBeInstanceOf(WalletRpcError);
    expect([e.message, e.code]).toEqual(['user rejected the request', 4001]);
    expect(asked).toEqual([[CONFIRM_TITLE, CONFIRM_SIGN_TEXT, [['Message', 'h']]]]);
    expect(n.calls).toEqual([]);
  });

  it('raises the native error in its RPC form', async () => {
    const { p } = provider({ wallet_provider_request: { err: '__qm_rpc_error__{"message":"nonce too low","code":-32000}' } }, true);
    const e = (await p.request({ method: 'eth_sendTransaction', params: [{ to: '0x1' }] }).catch((x: unknown) => x)) as WalletRpcError;
    expect([e.message, e.code]).toEqual(['nonce too low', -32000]);
  });
});

describe('install', () => {
  it('refuses in a browser', async () => {
    const n = fakeNative({});
    await expect(installDesktopWalletProvider({ invoke: n.invoke, confirm: async () => true, desktop: false, rpcUrls: [] })).rejects.toThrow(
      'Quillmarsh wallet requires the desktop app (AppImage).',
    );
    expect(n.calls).toEqual([]);
  });
  it('configures the chain, then reads the preferences (off and on when the status fails)', async () => {
    const n = fakeNative({ wallet_configure: { err: 'ignored' }, wallet_status: { ok: { confirmSignatures: true, autoSendRewards: false } } });
    await installDesktopWalletProvider({ invoke: n.invoke, confirm: async () => true, desktop: true, rpcUrls: ['https://rpc.example'] });
    expect(n.calls[0]).toEqual({ cmd: 'wallet_configure', args: { chainId: 42161, rpcUrls: ['https://rpc.example'] } });
    expect(n.names()).toEqual(['wallet_configure', 'wallet_status']);
    expect(walletPrefs()).toEqual({ confirmSignatures: true, autoSendRewards: false });
    const f = fakeNative({ wallet_configure: { ok: null }, wallet_status: { err: 'x' } });
    await installDesktopWalletProvider({ invoke: f.invoke, confirm: async () => true, desktop: true, rpcUrls: [] });
    expect(walletPrefs()).toEqual({ confirmSignatures: false, autoSendRewards: true });
  });
});

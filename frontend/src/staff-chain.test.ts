import { describe, expect, it } from 'vitest';
import { ChainWriteError, chainTime, sendWrite, UNLOCK_FIRST, type ChainWriter } from './staff-chain';
import type { Eip1193Provider } from './wallet-provider';

const TO = '0x1111111111111111111111111111111111111111';
const TX = `0x${'77'.repeat(32)}`;

/** An endpoint with fixed answers by method, counting the receipt polls. */
function endpoint(answers: Record<string, unknown>) {
  const calls: string[] = [];
  const http = async (_url: string, init?: RequestInit) => {
    const { method } = JSON.parse(String(init?.body));
    calls.push(method);
    return new Response(JSON.stringify({ jsonrpc: '2.0', id: 1, result: answers[method] ?? null }));
  };
  return { http, calls };
}

const provider = (answer: unknown) => ({ request: async () => answer }) as unknown as Eip1193Provider;

describe('a write waits for its block', () => {
  it.each([
    ['a mined transaction', TX, { status: '0x1' }, null],
    ['a transaction that failed in its block', TX, { status: '0x0' }, `The change failed on the chain (transaction ${TX}). Nothing was changed.`],
    ['a transaction never seen in a block', TX, null, `The change was sent (transaction ${TX}) but is not recorded yet; reload in a while to see it.`],
    ['a wallet that gives no hash', { hash: TX }, { status: '0x1' }, 'The change was sent, but the wallet gave no transaction hash.'],
  ])('%s', async (_name, answer, receipt, failure) => {
    const { http, calls } = endpoint({ eth_blockNumber: '0x1', eth_getTransactionReceipt: receipt });
    const w: ChainWriter = { provider: provider(answer), from: TO, rpcUrls: ['http://chain.test'], http, pollMs: 1, polls: 3 };
    const sent = sendWrite(w, 'The change', TO, '0x');
    if (failure === null) await expect(sent).resolves.toBe(TX);
    else await expect(sent).rejects.toThrow(new ChainWriteError(failure));
    if (receipt === null && typeof answer === 'string') expect(calls.filter((m) => m === 'eth_getTransactionReceipt')).toHaveLength(3);
  });

  it('asks nothing of a locked wallet', async () => {
    const { http, calls } = endpoint({});
    await expect(sendWrite({ provider: provider(TX), from: null, rpcUrls: ['http://chain.test'], http }, 'The change', TO, '0x')).rejects.toThrow(UNLOCK_FIRST);
    expect(calls).toEqual([]);
  });
});

describe('the chain clock', () => {
  it.each([
    [{ timestamp: '0x6553f100' }, 1_700_000_000],
    [{ timestamp: 'soon' }, /no block time/],
    [null, /no block time/],
  ])('from the latest block %j', async (block, answer) => {
    const { http } = endpoint({ eth_getBlockByNumber: block });
    if (typeof answer === 'number') await expect(chainTime(['http://chain.test'], http)).resolves.toBe(answer);
    else await expect(chainTime(['http://chain.test'], http)).rejects.toThrow(answer);
  });
});

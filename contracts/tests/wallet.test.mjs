// The page's moderation decision carried by the program's own in-app wallet:
// the typed data signed and the call sent through wallet_provider_request in
// the command harness, as the page does it inside the program.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, it } from 'node:test';
import { chain, ethers, harness, pageCode, QM_INVOKE } from './fixture.mjs';

let c;
let page;
let home;
before(async () => {
  page = await pageCode();
  c = await chain({ moderators: ['0x70997970C51812dc3A010C7d01b50e0d17dc79C8'] });
  home = mkdtempSync(join(tmpdir(), 'qm-chain-wallet-'));
});
after(async () => {
  await c.stop();
  rmSync(home, { recursive: true, force: true });
});

it('a moderator decides through the in-app wallet, and the ledger records it', async () => {
  assert.ok(existsSync(QM_INVOKE), `${QM_INVOKE} is not built`);
  const h = harness(home);
  try {
    await h.call('wallet_configure', { chainId: page.CHAIN_ID, rpcUrls: [c.url] });
    await h.call('wallet_import_private_key', { privateKey: c.wallets[1].privateKey, password: 'password1' });
    const moderator = c.wallets[1].address;
    const built = page.submissionRecord({ cid: 'bafywalletrelease', contentHash: ethers.id('wallet release'), uploader: c.wallets[4].address, submittedAt: 1_760_000_000 });
    assert.ok(built.ok);
    const ledger = c.contracts.moderationLedger;
    const signature = await h.call('wallet_provider_request', {
      method: 'eth_signTypedData_v4',
      params: [moderator, page.typedDataJson(page.ledgerDomain(page.CHAIN_ID, ledger), built.record)],
    });
    const tx = await h.call('wallet_provider_request', {
      method: 'eth_sendTransaction',
      params: [{ from: moderator, ...page.decisionCall(ledger, built.record, false, signature) }],
    });
    const receipt = await c.provider.getTransactionReceipt(tx);
    assert.equal(receipt.status, 1);
    const d = await c.ledger().decisionOf(built.record.contentHash);
    assert.deepEqual([d.status, d.approved, d.firstModerator], [1n, false, moderator]);
  } finally {
    await h.close();
  }
});

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { chain, ethers, mined, pageCode, reverts, signTypedDataJson } from './fixture.mjs';

// Account 0 administers, 1 to 3 moderate, 4 uploads, 5 is nobody, 6 administers too.
let c;
let page;
let w;
before(async () => {
  page = await pageCode();
  c = await chain({ moderators: [], administrators: [] });
  w = c.wallets;
  const roles = c.roles(w[0]);
  for (const i of [1, 2, 3]) await mined(roles.promoteModerator(w[i].address));
  await mined(roles.addAdministrator(w[6].address));
});
after(() => c.stop());

const Status = { None: 0n, Decided: 1n, Confirmed: 2n, Disputed: 3n, Challenged: 4n, Settled: 5n };
const DAY = 86400;
let serial = 0;

/** A fresh pending release's submission record, made by the page's own rule. */
function record(uploader = w[4].address) {
  serial += 1;
  const built = page.submissionRecord({ cid: `bafyrelease${serial}`, contentHash: ethers.id(`release ${serial}`), uploader, submittedAt: 1_760_000_000 + serial });
  assert.ok(built.ok);
  return built.record;
}

const domain = (chainId = c.chainId) => page.ledgerDomain(chainId, c.contracts.moderationLedger);

/** The page's decision: typed data signed through the wallet, then its call data sent. */
async function decideAsPage(moderator, rec, approve, { signer = moderator, chainId = c.chainId, tamper = (s) => s } = {}) {
  const signature = tamper(await signTypedDataJson(signer, page.typedDataJson(domain(chainId), rec)));
  const call = page.decisionCall(c.contracts.moderationLedger, rec, approve, signature);
  return mined(moderator.sendTransaction({ to: call.to, data: call.data, value: call.value }));
}

const decision = async (rec) => c.ledger().decisionOf(rec.contentHash);
const events = (receipt) => receipt.logs.map((l) => c.ledger().interface.parseLog(l)).filter(Boolean);

describe('first decision', () => {
  it('a decision signed and sent as the page does it is recorded', async () => {
    assert.equal(c.chainId, page.CHAIN_ID, 'the development chain runs the page\'s chain id');
    const rec = record();
    const receipt = await decideAsPage(w[1], rec, true);
    const d = await decision(rec);
    assert.equal(d.status, Status.Decided);
    assert.equal(d.approved, true);
    assert.equal(d.firstModerator, w[1].address);
    assert.equal(d.cidHash, rec.cidHash);
    assert.equal(d.uploader, rec.uploader);
    assert.equal(d.submittedAt, BigInt(rec.submittedAt));
    const [ev] = events(receipt);
    assert.equal(ev.name, 'Decided');
    assert.deepEqual([ev.args.contentHash, ev.args.moderator, ev.args.approve], [rec.contentHash, w[1].address, true]);
    assert.equal(await c.ledger().isPublished(rec.contentHash), true);
    // The digest the contract verifies is the EIP-712 hash of the page's typed data.
    const { types, domain: dom, message } = JSON.parse(page.typedDataJson(domain(), rec));
    delete types.EIP712Domain;
    assert.equal(await c.ledger().submissionDigest(rec), ethers.TypedDataEncoder.hash(dom, types, message));
  });

  it('administrators decide as moderators do', async () => {
    const rec = record();
    await decideAsPage(w[0], rec, false);
    assert.equal((await decision(rec)).firstModerator, w[0].address);
    assert.equal(await c.ledger().isPublished(rec.contentHash), false);
  });

  it('refuses decisions that break the rules', async () => {
    const flipS = (sig) => {
      // The same signature with s mirrored: valid for ecrecover, refused as malleable.
      const s = ethers.Signature.from(sig);
      const n = 0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141n;
      return ethers.concat([s.r, ethers.toBeHex(n - BigInt(s.s), 32), s.v === 27 ? '0x1c' : '0x1b']);
    };
    const decided = record();
    await decideAsPage(w[1], decided, true);
    const cases = [
      { why: 'somebody without a role', by: 5, reason: 'not a moderator' },
      { why: 'a moderator on their own upload', by: 2, rec: () => record(w[2].address), reason: 'moderators cannot decide their own upload' },
      { why: 'another moderator\'s signature', by: 1, signer: 2, reason: 'signature is not the sender\'s' },
      { why: 'a signature for another chain', by: 1, chainId: 1, reason: 'signature is not the sender\'s' },
      { why: 'a signature over another record', by: 1, signOther: true, reason: 'signature is not the sender\'s' },
      { why: 'a malleable signature', by: 1, tamper: flipS, reason: 'malleable signature' },
      { why: 'a short signature', by: 1, tamper: (s) => ethers.dataSlice(s, 0, 64), reason: 'signature is not 65 bytes' },
      { why: 'a release already decided', by: 3, rec: () => decided, reason: 'already decided' },
      { why: 'no content hash', by: 1, rec: () => ({ ...record(), contentHash: ethers.ZeroHash }), reason: 'no content hash' },
    ];
    for (const k of cases) {
      const rec = k.rec ? k.rec() : record();
      const signed = k.signOther ? { ...rec, submittedAt: rec.submittedAt + 1 } : rec;
      const signer = w[k.signer ?? k.by];
      const signature = (k.tamper ?? ((s) => s))(await signTypedDataJson(signer, page.typedDataJson(domain(k.chainId), signed)));
      const call = page.decisionCall(c.contracts.moderationLedger, rec, true, signature);
      await reverts(w[k.by].sendTransaction({ to: call.to, data: call.data }), k.reason, k.why);
    }
    assert.equal((await decision(decided)).firstModerator, w[1].address);
  });

  it('a vote cannot be flipped by resending a moderator\'s signature', async () => {
    // The signature covers the record, not the vote: a third party holding it must not use it.
    const rec = record();
    const signature = await signTypedDataJson(w[1], page.typedDataJson(domain(), rec));
    const call = page.decisionCall(c.contracts.moderationLedger, rec, false, signature);
    await reverts(w[2].sendTransaction({ to: call.to, data: call.data }), 'signature is not the sender\'s');
    await reverts(w[5].sendTransaction({ to: call.to, data: call.data }), 'not a moderator');
  });

  it('a demoted moderator decides no more', async () => {
    await mined(c.roles(w[0]).promoteModerator(w[7].address));
    await mined(c.roles(w[0]).demoteModerator(w[7].address));
    await reverts(decideAsPage(w[7], record(), true), 'not a moderator');
  });
});

describe('second review, disagreement and challenge', () => {
  it('an agreement confirms; a disagreement goes to the administrators', async () => {
    const agreed = record();
    await decideAsPage(w[1], agreed, true);
    await reverts(c.ledger(w[1]).secondReview(agreed.contentHash, true), 'the second review needs another moderator');
    await reverts(c.ledger(w[4]).secondReview(agreed.contentHash, true), 'not a moderator');
    await mined(c.ledger(w[2]).secondReview(agreed.contentHash, true));
    let d = await decision(agreed);
    assert.deepEqual([d.status, d.secondModerator, d.secondApprove, d.approved], [Status.Confirmed, w[2].address, true, true]);
    await reverts(c.ledger(w[3]).secondReview(agreed.contentHash, false), 'not waiting for a second review');

    const split = record();
    await decideAsPage(w[1], split, true);
    const receipt = await mined(c.ledger(w[3]).secondReview(split.contentHash, false));
    const names = events(receipt).map((e) => e.name);
    assert.deepEqual(names, ['SecondReview', 'Disagreement']);
    d = await decision(split);
    assert.equal(d.status, Status.Disputed);
    // Approved by the first, in question now: not listed as published.
    assert.equal(await c.ledger().isPublished(split.contentHash), false);
    await reverts(c.ledger(w[2]).secondReview(ethers.id('never decided'), true), 'not waiting for a second review');
  });

  it('a moderator cannot second-review their own upload', async () => {
    const rec = record(w[3].address);
    await decideAsPage(w[1], rec, false);
    await reverts(c.ledger(w[3]).secondReview(rec.contentHash, false), 'moderators cannot decide their own upload');
  });

  it('the uploader may challenge an agreement for seven whole days, then it settles', async () => {
    const early = record();
    const late = record();
    for (const rec of [early, late]) {
      await decideAsPage(w[1], rec, false);
      await mined(c.ledger(w[2]).secondReview(rec.contentHash, false));
    }
    await reverts(c.ledger(w[5]).challenge(early.contentHash), 'only the uploader may challenge');
    await reverts(c.ledger().connect(w[2]).settle(late.contentHash), 'the challenge window is still open');
    await c.advance(7 * DAY - 120);
    await mined(c.ledger(w[4]).challenge(early.contentHash));
    assert.equal((await decision(early)).status, Status.Challenged);
    await reverts(c.ledger(w[4]).challenge(early.contentHash), 'not open to a challenge');
    await c.advance(120);
    await reverts(c.ledger(w[4]).challenge(late.contentHash), 'the challenge window has closed');
    const before = await c.ledger().credits(w[2].address);
    await mined(c.ledger(w[5]).settle(late.contentHash));
    const d = await decision(late);
    assert.deepEqual([d.status, d.approved], [Status.Settled, false]);
    assert.equal(await c.ledger().credits(w[2].address), before + 1n);
    await reverts(c.ledger(w[5]).settle(late.contentHash), 'not waiting to be settled');
  });
});

describe('resolution and reward credits', () => {
  it('an administrator settles a dispute, crediting the reviewer who matched', async () => {
    const rec = record();
    await decideAsPage(w[1], rec, true);
    await mined(c.ledger(w[2]).secondReview(rec.contentHash, false));
    await reverts(c.ledger(w[3]).resolve(rec.contentHash, false), 'not an administrator');
    const [c1, c2] = [await c.ledger().credits(w[1].address), await c.ledger().credits(w[2].address)];
    await mined(c.ledger(w[0]).resolve(rec.contentHash, false));
    const d = await decision(rec);
    assert.deepEqual([d.status, d.approved, d.resolver], [Status.Settled, false, w[0].address]);
    assert.equal(await c.ledger().credits(w[1].address), c1);
    assert.equal(await c.ledger().credits(w[2].address), c2 + 1n);
    await reverts(c.ledger(w[0]).resolve(rec.contentHash, true), 'nothing to resolve');
  });

  it('an administrator who reviewed the release cannot resolve it', async () => {
    const rec = record();
    await decideAsPage(w[0], rec, true);
    await mined(c.ledger(w[1]).secondReview(rec.contentHash, false));
    await reverts(c.ledger(w[0]).resolve(rec.contentHash, true), 'administrators cannot resolve their own case');
    await mined(c.ledger(w[6]).resolve(rec.contentHash, true));
    assert.equal(await c.ledger().isPublished(rec.contentHash), true);
  });

  it('a challenge upheld overturns the agreement and credits nobody', async () => {
    const rec = record();
    await decideAsPage(w[1], rec, false);
    await mined(c.ledger(w[2]).secondReview(rec.contentHash, false));
    await mined(c.ledger(w[4]).challenge(rec.contentHash));
    const [c1, c2] = [await c.ledger().credits(w[1].address), await c.ledger().credits(w[2].address)];
    await mined(c.ledger(w[0]).resolve(rec.contentHash, true));
    assert.equal(await c.ledger().isPublished(rec.contentHash), true);
    assert.equal(await c.ledger().credits(w[1].address), c1);
    assert.equal(await c.ledger().credits(w[2].address), c2);
  });

  it('a moderator claims their credits once', async () => {
    const owed = await c.ledger().credits(w[2].address);
    assert.ok(owed > 0n, 'earlier tests left credits');
    const claimedBefore = await c.ledger().claimedCredits(w[2].address);
    const receipt = await mined(c.ledger(w[2]).claimCredits());
    const [ev] = events(receipt);
    assert.deepEqual([ev.name, ev.args.moderator, ev.args.amount], ['CreditsClaimed', w[2].address, owed]);
    assert.equal(await c.ledger().credits(w[2].address), 0n);
    assert.equal(await c.ledger().claimedCredits(w[2].address), claimedBefore + owed);
    await reverts(c.ledger(w[2]).claimCredits(), 'no credits to claim');
    await reverts(c.ledger(w[5]).claimCredits(), 'no credits to claim');
  });
});

describe('published', () => {
  it('is an approval that stands', async () => {
    const unknown = ethers.id('never submitted');
    assert.equal(await c.ledger().isPublished(unknown), false);
    assert.equal((await c.ledger().decisionOf(unknown)).status, Status.None);
    const agreed = record();
    await decideAsPage(w[1], agreed, true);
    await mined(c.ledger(w[2]).secondReview(agreed.contentHash, true));
    assert.equal(await c.ledger().isPublished(agreed.contentHash), true);
    await mined(c.ledger(w[4]).challenge(agreed.contentHash));
    assert.equal(await c.ledger().isPublished(agreed.contentHash), false);
    await mined(c.ledger(w[0]).resolve(agreed.contentHash, true));
    assert.equal(await c.ledger().isPublished(agreed.contentHash), true);
  });
});

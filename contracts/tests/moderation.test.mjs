// The page's moderation and administration flows against the real contracts:
// the page's own functions send through the page's wallet provider, carried
// by the program's in-app wallet in the command harness, and read back with
// the page's own readers. Account 0 administers, 6 administers too, 1 and 2
// are promoted through the page, 4 uploads.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chain, deadRpcUrl, ethers, harness, mined, pageCode, QM_INVOKE } from './fixture.mjs';

const DAY = 86400;
let c;
let page;
let w;
let root;
let downUrl;
const wallets = new Map();

/**
 * Account i's in-app wallet behind the page's provider. `answer` is what the
 * confirmation question gets; `asked` counts the questions.
 */
async function pageWallet(i) {
  const home = mkdtempSync(join(root, `wallet-${i}-`));
  const h = harness(home);
  await h.call('wallet_configure', { chainId: page.CHAIN_ID, rpcUrls: [c.url] });
  await h.call('wallet_import_private_key', { privateKey: w[i].privateKey, password: 'password1' });
  const pw = { h, answer: true, asked: 0, address: w[i].address };
  pw.provider = page.createDesktopWalletProvider({
    invoke: (cmd, args) => h.invoke(cmd, args),
    confirm: async () => {
      pw.asked += 1;
      return pw.answer;
    },
    prefs: () => ({ confirmSignatures: true, autoSendRewards: false }),
  });
  pw.writer = (rpcUrls = [c.url]) => ({ provider: pw.provider, from: pw.address, rpcUrls, http: fetch, pollMs: 20 });
  return pw;
}

const as = (i, rpcUrls) => wallets.get(i).writer(rpcUrls);

before(async () => {
  assert.ok(existsSync(QM_INVOKE), `${QM_INVOKE} is not built`);
  c = await chain({ moderators: [], administrators: [], formats: ['FLAC', 'MP3 320', 'WAV'] });
  w = c.wallets;
  await mined(c.roles(w[0]).addAdministrator(w[6].address));
  // The page's settings as a development run hands them over.
  globalThis.__QM_DEPLOYMENT__ = { rpcUrls: [c.url], contracts: { roles: c.contracts.roles, moderationLedger: c.contracts.moderationLedger } };
  page = await pageCode();
  root = mkdtempSync(join(tmpdir(), 'qm-moderation-'));
  downUrl = await deadRpcUrl();
  for (const i of [0, 1, 2, 4, 6]) wallets.set(i, await pageWallet(i));
});
after(async () => {
  for (const pw of wallets.values()) await pw.h.close();
  await c?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
  delete globalThis.__QM_DEPLOYMENT__;
});

const ledgerAddress = () => c.contracts.moderationLedger;
const rolesAddress = () => c.contracts.roles;
const ledgerReader = (urls = [c.url]) => new page.ChainLedgerReader(ledgerAddress(), urls, fetch);
const rolesReader = (urls = [c.url]) => new page.ChainRolesReader(rolesAddress(), urls, fetch);
const now = () => page.chainTime([c.url], fetch);

let serial = 0;
/** A fresh upload as the catalogue lists it. */
function upload(uploader = w[4].address) {
  serial += 1;
  return { cid: `bafyflow${serial}`, contentHash: ethers.id(`flow release ${serial}`), uploader, submittedAt: 1_760_000_000 + serial, album: `Album ${serial}` };
}

const decide = (i, r, approve) => page.recordDecision({ ...as(i), ledger: ledgerAddress(), chainId: page.CHAIN_ID }, r, approve);

/** What a second instance of the page lists the upload as, from the ledger alone. */
async function listedAs(r) {
  const o = (await ledgerReader().outcomes()).get(r.contentHash.toLowerCase());
  return page.releaseStatus(o, { uploader: r.uploader, cidHash: await page.cidHashOf(r.cid) });
}

/** The row a viewer sees in the queue. */
async function rowFor(r, i, role) {
  const d = await ledgerReader().decisionOf(r.contentHash);
  return page.reviewState(d.status === 'none' ? null : d, r.uploader, { address: w[i].address, role }, await now());
}

describe('moderators', () => {
  it('an administrator promotes and demotes moderators through the page', async () => {
    const roles = rolesReader();
    for (const i of [1, 2, 3]) {
      const checked = page.checkModeratorAddress(w[i].address.toLowerCase(), await roles.moderators());
      assert.ok(checked.ok, checked.message);
      await page.promoteModerator(as(0), rolesAddress(), checked.address);
    }
    assert.deepEqual(await roles.moderators(), [w[1].address, w[2].address, w[3].address]);
    assert.equal(await roles.roleOf(w[1].address), 'moderator');
    await page.demoteModerator(as(6), rolesAddress(), w[3].address);
    assert.deepEqual(await roles.moderators(), [w[1].address, w[2].address]);
    assert.equal(await roles.roleOf(w[3].address), 'none');
    assert.equal(page.checkModeratorAddress(w[1].address, await roles.moderators()).ok, false, 'the page refuses one who moderates already');
  });

  it('the contract\'s refusals reach the administrator in words', async () => {
    const cases = [
      ['a moderator promoting', () => page.promoteModerator(as(1), rolesAddress(), w[5].address), 'The promotion was refused by the contract: not an administrator. Nothing was changed.'],
      ['a promotion the page would not make', () => page.promoteModerator(as(0), rolesAddress(), w[1].address), 'The promotion was refused by the contract: already a moderator. Nothing was changed.'],
      ['demoting a non-moderator', () => page.demoteModerator(as(0), rolesAddress(), w[5].address), 'The demotion was refused by the contract: not a moderator. Nothing was changed.'],
    ];
    for (const [why, call, message] of cases) await assert.rejects(call(), { message }, why);
    assert.deepEqual(await rolesReader().moderators(), [w[1].address, w[2].address]);
  });
});

describe('decisions', () => {
  it('an approval is listed as published for everyone; a rejection keeps it out', async () => {
    const approved = upload();
    const rejected = upload();
    assert.deepEqual(await rowFor(approved, 1, 'moderator'), { text: 'Waiting for a first review.', actions: ['approve', 'reject'] });
    assert.deepEqual((await rowFor(approved, 4, 'moderator')).actions, [], 'the uploader is offered nothing');
    assert.equal(await listedAs(approved), 'pending');
    await decide(1, approved, true);
    await decide(1, rejected, false);
    assert.equal(await listedAs(approved), 'published');
    assert.equal(await listedAs(rejected), 'rejected');
    assert.deepEqual(await rowFor(approved, 2, 'moderator'), { text: `Approved by ${w[1].address}, waiting for a second review.`, actions: ['agree', 'disagree'] });
    assert.deepEqual((await rowFor(approved, 1, 'moderator')).actions, [], 'no second review by the first moderator');
  });

  it('a second review agrees, opening the uploader\'s challenge window', async () => {
    const r = upload();
    await decide(1, r, false);
    // "Agree" sends the first moderator's vote.
    await page.secondReview(as(2), ledgerAddress(), r.contentHash, false);
    const d = await ledgerReader().decisionOf(r.contentHash);
    assert.deepEqual([d.status, d.secondModerator, d.approved], ['confirmed', w[2].address, false]);
    assert.deepEqual(page.uploadState(d, await now()), { text: 'Rejected by two moderators; you may challenge it for 7 more days.', canChallenge: true });
    assert.equal(await listedAs(r), 'rejected');
    await assert.rejects(page.secondReview(as(1), ledgerAddress(), r.contentHash, true), {
      message: 'The second review was refused by the contract: not waiting for a second review. Nothing was changed.',
    });
  });

  it('a disagreement goes to an administrator, whose resolution settles it and credits the reviewer who matched', async () => {
    const r = upload();
    await decide(1, r, true);
    await page.secondReview(as(2), ledgerAddress(), r.contentHash, false);
    const row = await rowFor(r, 0, 'administrator');
    assert.equal(row.text, `Disputed: approved by ${w[1].address}, rejected by ${w[2].address}; waiting for an administrator.`);
    assert.deepEqual(row.actions, ['resolve-approve', 'resolve-reject']);
    assert.equal(await listedAs(r), 'pending');
    await assert.rejects(page.resolve(as(1), ledgerAddress(), r.contentHash, true), {
      message: 'The resolution was refused by the contract: not an administrator. Nothing was changed.',
    });
    const before = await ledgerReader().creditsOf(w[2].address);
    await page.resolve(as(0), ledgerAddress(), r.contentHash, false);
    const d = await ledgerReader().decisionOf(r.contentHash);
    assert.deepEqual([d.status, d.approved, d.resolver], ['settled', false, w[0].address]);
    assert.equal(await ledgerReader().creditsOf(w[2].address), before + 1n);
    assert.equal(await listedAs(r), 'rejected');
  });

  it('the uploader challenges inside the window and is refused after it; the agreement then settles', async () => {
    const early = upload();
    const late = upload();
    for (const r of [early, late]) {
      await decide(1, r, true);
      await page.secondReview(as(2), ledgerAddress(), r.contentHash, true);
    }
    await assert.rejects(page.settle(as(2), ledgerAddress(), late.contentHash), {
      message: 'Settling was refused by the contract: the challenge window is still open. Nothing was changed.',
    });
    await c.advance(7 * DAY - 120);
    assert.equal(page.uploadState(await ledgerReader().decisionOf(early.contentHash), await now()).canChallenge, true);
    await page.challenge(as(4), ledgerAddress(), early.contentHash);
    assert.equal((await ledgerReader().decisionOf(early.contentHash)).status, 'challenged');
    assert.equal(await listedAs(early), 'pending', 'a challenged approval is not listed');
    assert.deepEqual((await rowFor(early, 6, 'administrator')).actions, ['resolve-approve', 'resolve-reject']);

    await c.advance(120);
    const d = await ledgerReader().decisionOf(late.contentHash);
    assert.deepEqual(page.uploadState(d, await now()), { text: 'Approved by two moderators; the challenge window has closed.', canChallenge: false });
    await assert.rejects(page.challenge(as(4), ledgerAddress(), late.contentHash), {
      message: 'The challenge was refused by the contract: the challenge window has closed. Nothing was changed.',
    });
    assert.deepEqual((await rowFor(late, 1, 'moderator')).actions, ['settle']);
    const before = await ledgerReader().creditsOf(w[1].address);
    await page.settle(as(2), ledgerAddress(), late.contentHash);
    assert.equal((await ledgerReader().decisionOf(late.contentHash)).status, 'settled');
    assert.equal(await listedAs(late), 'published');
    assert.equal(await ledgerReader().creditsOf(w[1].address), before + 1n);

    await page.resolve(as(6), ledgerAddress(), early.contentHash, false);
    assert.equal(await listedAs(early), 'rejected', 'the challenge upheld overturns the approval');
  });

  it('a moderator claims their reward credits once', async () => {
    const owed = await ledgerReader().creditsOf(w[1].address);
    assert.ok(owed > 0n, 'earlier flows left credits');
    await page.claimCredits(as(1), ledgerAddress());
    assert.equal(await ledgerReader().creditsOf(w[1].address), 0n);
    assert.equal(await c.ledger().claimedCredits(w[1].address), owed);
    await assert.rejects(page.claimCredits(as(1), ledgerAddress()), {
      message: 'The claim of reward credits was refused by the contract: no credits to claim. Nothing was changed.',
    });
  });
});

describe('formats', () => {
  it('allowed and retired on the chain; the upload form offers what is allowed', async () => {
    const forms = page.formatsReader(fetch);
    assert.deepEqual(await forms.list(), { allowed: ['FLAC', 'MP3 320', 'WAV'], retired: [], fromChain: true });
    await page.allowFormat(as(0), rolesAddress(), 'OGG');
    await page.retireFormat(as(6), rolesAddress(), 'WAV');
    const list = await forms.list();
    assert.deepEqual(list, { allowed: ['FLAC', 'MP3 320', 'OGG'], retired: ['WAV'], fromChain: true });
    assert.deepEqual(await rolesReader().formats(), list);
    assert.equal(page.checkNewFormat('wav', list.allowed, list.retired).ok, false, 'the page refuses a retired name');
    const refusals = [
      [() => page.allowFormat(as(0), rolesAddress(), 'wav'), 'Allowing "wav" was refused by the contract: format was retired. Nothing was changed.'],
      [() => page.allowFormat(as(1), rolesAddress(), 'AAC'), 'Allowing "AAC" was refused by the contract: not an administrator. Nothing was changed.'],
      [() => page.retireFormat(as(0), rolesAddress(), 'WAV'), 'Retiring "WAV" was refused by the contract: format not allowed. Nothing was changed.'],
    ];
    for (const [call, message] of refusals) await assert.rejects(call(), { message });
    assert.deepEqual(await forms.list(), list);
  });
});

describe('the wallet and the chain saying no', () => {
  it('a declined confirmation sends nothing', async () => {
    const r = upload();
    await decide(1, r, true);
    const pw = wallets.get(2);
    const nonce = await c.provider.getTransactionCount(pw.address);
    const asked = pw.asked;
    pw.answer = false;
    try {
      await assert.rejects(page.secondReview(as(2), ledgerAddress(), r.contentHash, true), {
        message: 'The second review was not sent: it was declined in the wallet. Nothing was changed.',
      });
      await assert.rejects(page.promoteModerator(as(2), rolesAddress(), w[5].address), { message: /^The promotion was not sent: it was declined in the wallet/ });
    } finally {
      pw.answer = true;
    }
    assert.equal(pw.asked, asked + 2, 'the wallet asked each time');
    assert.equal(await c.provider.getTransactionCount(pw.address), nonce);
    assert.equal((await ledgerReader().decisionOf(r.contentHash)).status, 'decided');
  });

  it('each flow says the chain cannot be reached, asks the wallet nothing and changes nothing', async () => {
    const r = upload();
    const down = (i) => as(i, [downUrl]);
    const unreachable = (what) => new RegExp(`^${what} could not be sent: the chain cannot be reached \\(.+\\)\\. Nothing was changed\\.$`);
    const flows = [
      ['The approval', () => page.recordDecision({ ...down(1), ledger: ledgerAddress(), chainId: page.CHAIN_ID }, r, true)],
      ['The second review', () => page.secondReview(down(2), ledgerAddress(), r.contentHash, true)],
      ['The challenge', () => page.challenge(down(4), ledgerAddress(), r.contentHash)],
      ['The resolution', () => page.resolve(down(0), ledgerAddress(), r.contentHash, true)],
      ['Settling', () => page.settle(down(2), ledgerAddress(), r.contentHash)],
      ['The claim of reward credits', () => page.claimCredits(down(2), ledgerAddress())],
      ['The promotion', () => page.promoteModerator(down(0), rolesAddress(), w[5].address)],
      ['The demotion', () => page.demoteModerator(down(0), rolesAddress(), w[1].address)],
      ['Allowing "AAC"', () => page.allowFormat(down(0), rolesAddress(), 'AAC')],
      ['Retiring "FLAC"', () => page.retireFormat(down(0), rolesAddress(), 'FLAC')],
    ];
    const asked = [...wallets.values()].map((pw) => pw.asked);
    const block = await c.provider.getBlockNumber();
    for (const [what, call] of flows) await assert.rejects(call(), { message: unreachable(what) }, what);
    assert.deepEqual([...wallets.values()].map((pw) => pw.asked), asked, 'no wallet was asked');
    assert.equal(await c.provider.getBlockNumber(), block, 'nothing was mined');

    const reads = [
      () => ledgerReader([downUrl]).outcomes(),
      () => ledgerReader([downUrl]).decisionOf(r.contentHash),
      () => ledgerReader([downUrl]).creditsOf(w[1].address),
      () => rolesReader([downUrl]).moderators(),
      () => rolesReader([downUrl]).formats(),
      () => page.chainTime([downUrl], fetch),
    ];
    for (const read of reads) await assert.rejects(read(), { message: /^The chain cannot be reached: / });
  });
});

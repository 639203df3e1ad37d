import assert from 'node:assert/strict';
import { createPrivateKey, generateKeyPairSync, sign } from 'node:crypto';
import { existsSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { chain, deadRpcUrl, ethers, harness, mined, pageCode, QM_INVOKE, reverts } from './fixture.mjs';

// The bind payload as the native side builds it from the node's Ed25519 key:
// peer id, signature halves, and the key mapped onto Wei25519.
const P = 2n ** 255n - 19n;
const mod = (x) => ((x % P) + P) % P;
const pow = (b, e) => {
  let r = 1n;
  for (b = mod(b); e > 0n; e >>= 1n, b = (b * b) % P) if (e & 1n) r = (r * b) % P;
  return r;
};
const inv = (x) => pow(x, P - 2n);
const D = mod(-121665n * inv(121666n));
const SQRT_M1 = pow(2n, (P - 1n) / 4n);
const DELTA = mod(486662n * inv(3n));
const C = 0x70d9120b9f5ff9442d84f723fc03b0813a5e2c2eb482e57d3391fb5500ba81e7n;
const hex32 = (n) => `0x${n.toString(16).padStart(64, '0')}`;

function payloadFor(wallet, chainId) {
  const { privateKey, publicKey } = generateKeyPairSync('ed25519');
  const pub = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const peerId = Buffer.concat([Buffer.from([0x00, 0x24, 0x08, 0x01, 0x12, 0x20]), pub]);
  const message = `quillmarsh-pinner-bind|${chainId}|${wallet.toLowerCase().replace(/^(0x)+/, '')}|${peerId.toString('hex')}`;
  const sig = sign(null, Buffer.from(message), createPrivateKey(privateKey.export({ format: 'pem', type: 'pkcs8' })));
  const sign_ = pub[31] >> 7;
  const le = Buffer.from(pub).reverse();
  le[0] &= 0x7f;
  const y = BigInt(`0x${le.toString('hex')}`);
  const x2 = mod(mod(y * y - 1n) * inv(mod(D * y * y + 1n)));
  let x = pow(x2, (P + 3n) / 8n);
  if (mod(x * x) !== x2) x = mod(x * SQRT_M1);
  if (Number(x & 1n) !== sign_) x = P - x;
  const U = mod((1n + y) * inv(mod(P + 1n - y)));
  const Y = mod(C * (1n + y) * inv(mod((P + 1n - y) * x)));
  return {
    message,
    peerId: `0x${peerId.toString('hex')}`,
    r: `0x${sig.subarray(0, 32).toString('hex')}`,
    s: `0x${sig.subarray(32).toString('hex')}`,
    extKpub: [hex32(mod(U + DELTA)), hex32(Y), '0x0', '0x0', `0x${pub.toString('hex')}`],
  };
}

let c;
let page;
let w;
before(async () => {
  c = await chain({ endpoints: { KuboMultiaddr: ['/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWA', '/dns4/boot.example/tcp/4001/p2p/12D3KooWB'] } });
  w = c.wallets;
  // As a development run hands them to the page: its contracts are this chain's.
  globalThis.__QM_DEPLOYMENT__ = { rpcUrls: [c.url], contracts: c.contracts };
  page = await pageCode();
});
after(() => c.stop());

const bindData = (p) => page.bindCallData(p);
const sendBind = async (wallet, p) => mined(wallet.sendTransaction({ to: c.contracts.pinnerRegistry, value: 0, data: await bindData(p) }));

describe('pinner registry', () => {
  it('the auto-send rule recognises the bind and commit calls the contracts take', async () => {
    const targets = { pinnerRegistry: c.contracts.pinnerRegistry, verifierAssigner: c.contracts.verifierAssigner };
    const bind = { to: c.contracts.pinnerRegistry, value: '0x0', data: await bindData(payloadFor(w[2].address, 1)) };
    const commit = { to: c.contracts.verifierAssigner, value: '0x0', data: c.assigner().interface.encodeFunctionData('commitCandidate', [ethers.id('x')]) };
    assert.equal(page.isRewardSend(bind, targets), true);
    assert.equal(page.isRewardSend(commit, targets), true);
    assert.equal(c.registry().interface.getFunction('bind').selector, page.BIND_SELECTOR);
    assert.equal(c.assigner().interface.getFunction('commitCandidate').selector, page.COMMIT_CANDIDATE_SELECTOR);
  });

  it('refuses a payload whose parts do not agree', async () => {
    const good = payloadFor(w[3].address, 1);
    const cases = [
      { why: 'peer id of another key', p: { ...good, peerId: payloadFor(w[3].address, 1).peerId }, reason: 'public key does not match the peer id' },
      { why: 'peer id with another prefix', p: { ...good, peerId: `0x00250801122${good.peerId.slice(13)}` }, reason: 'peer id is not an Ed25519 identity' },
      { why: 'short peer id', p: { ...good, peerId: good.peerId.slice(0, -2) }, reason: 'peer id is not an Ed25519 identity' },
      { why: 'point off the curve', p: { ...good, extKpub: [good.extKpub[0], hex32(BigInt(good.extKpub[1]) + 1n), '0x0', '0x0', good.extKpub[4]] }, reason: 'key point is not on the curve' },
      { why: 'point of another key', p: { ...good, extKpub: [...payloadFor(w[3].address, 1).extKpub.slice(0, 4), good.extKpub[4]] }, reason: 'key point does not match the key' },
      { why: 'point out of the field', p: { ...good, extKpub: [hex32(BigInt(good.extKpub[0]) + P), good.extKpub[1], '0x0', '0x0', good.extKpub[4]] }, reason: 'key point out of range' },
      { why: 'filled spare entries', p: { ...good, extKpub: [good.extKpub[0], good.extKpub[1], '0x1', '0x0', good.extKpub[4]] }, reason: 'unexpected key entries' },
    ];
    for (const k of cases) await reverts(sendBind(w[3], k.p), k.reason, k.why);
    // The auto-send rule trusts zero-value calls only; the registry takes no others.
    await assert.rejects(w[3].sendTransaction({ to: c.contracts.pinnerRegistry, value: 1, data: await bindData(good) }), 'a bind with value');
    assert.equal(await c.registry().peerOf(w[3].address), '0x');
    await sendBind(w[3], good);
    assert.equal(await c.registry().peerOf(w[3].address), good.peerId);
  });

  it('a node and a wallet each hold one binding: a new one replaces the old', async () => {
    const first = payloadFor(w[4].address, 1);
    const second = payloadFor(w[4].address, 1);
    await sendBind(w[4], first);
    await sendBind(w[4], second);
    assert.equal(await c.registry().walletOf(first.peerId), ethers.ZeroAddress);
    assert.equal(await c.registry().peerOf(w[4].address), second.peerId);
    // The node moves to another wallet.
    await sendBind(w[5], second);
    assert.equal(await c.registry().peerOf(w[4].address), '0x');
    assert.equal(await c.registry().walletOf(second.peerId), w[5].address);
  });

  it('serves the node endpoints by kind, set only by administrators', async () => {
    // The node registry's read as the page declares it.
    const reader = new ethers.Contract(c.contracts.nodeRegistry, ['function endpoints(string kind) view returns (string[])'], c.provider);
    assert.deepEqual([...(await reader.endpoints('KuboMultiaddr'))], ['/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWA', '/dns4/boot.example/tcp/4001/p2p/12D3KooWB']);
    assert.deepEqual([...(await reader.endpoints('ReconMultiaddr'))], []);
    await reverts(c.registry(w[1]).setEndpoints('ReconMultiaddr', ['/ip4/1.2.3.4/tcp/4101']), 'not an administrator');
    await mined(c.registry(w[0]).setEndpoints('KuboMultiaddr', ['/ip4/10.0.0.1/tcp/4001']));
    assert.deepEqual([...(await reader.endpoints('KuboMultiaddr'))], ['/ip4/10.0.0.1/tcp/4001']);
    await mined(c.registry(w[0]).setEndpoints('KuboMultiaddr', []));
    assert.deepEqual([...(await reader.endpoints('KuboMultiaddr'))], []);
  });
});

describe('verifier assigner', () => {
  it('takes a commitment from a bound pinner only, the latest replacing the earlier', async () => {
    const commit = (wallet, value) => mined(wallet.sendTransaction({ to: c.contracts.verifierAssigner, value: '0x0', data: c.assigner().interface.encodeFunctionData('commitCandidate', [value]) }));
    await reverts(commit(w[7], ethers.id('candidate')), 'no node is bound to this wallet');
    await sendBind(w[7], payloadFor(w[7].address, 1));
    await reverts(commit(w[7], ethers.ZeroHash), 'empty commitment');
    const receipt = await commit(w[7], ethers.id('candidate'));
    const ev = c.assigner().interface.parseLog(receipt.logs[0]);
    assert.deepEqual([ev.name, ev.args.pinner, ev.args.commitment], ['CandidateCommitted', w[7].address, ethers.id('candidate')]);
    let [value, block] = await c.assigner().commitmentOf(w[7].address);
    assert.deepEqual([value, block], [ethers.id('candidate'), BigInt(receipt.blockNumber)]);
    await commit(w[7], ethers.id('next'));
    [value] = await c.assigner().commitmentOf(w[7].address);
    assert.equal(value, ethers.id('next'));
  });
});

describe('pin-reward work through the in-app wallet', () => {
  const ZERO = ethers.ZeroAddress;
  const open = [];
  after(() => Promise.all(open.map((h) => h.close())));

  /**
   * A funded wallet of its own, imported into the program's in-app wallet in
   * the harness; the page's own provider over it, with a recording confirm.
   */
  async function inAppWallet({ autoSend = true, confirm = true, rpcUrl = c.url } = {}) {
    assert.ok(existsSync(QM_INVOKE), `${QM_INVOKE} is not built`);
    const key = ethers.Wallet.createRandom();
    await mined(w[0].sendTransaction({ to: key.address, value: ethers.parseEther('1') }));
    const h = harness();
    open.push(h);
    await h.call('wallet_configure', { chainId: page.CHAIN_ID, rpcUrls: [rpcUrl] });
    await h.call('wallet_import_private_key', { privateKey: key.privateKey, password: 'pin password 1' });
    const asked = [];
    const sent = [];
    const prefs = { confirmSignatures: false, autoSendRewards: autoSend };
    const provider = page.createDesktopWalletProvider({
      invoke: (cmd, args) => {
        if (args.method === 'eth_sendTransaction') sent.push(args.params[0]);
        return h.invoke(cmd, args);
      },
      confirm: async (title, text) => (asked.push([title, text]), confirm),
      prefs: () => prefs,
    });
    const lines = [];
    const log = page.createPinCandidateLog((level, message) => lines.push([level, message]));
    let payload = payloadFor(key.address, page.CHAIN_ID);
    const invoke = async (cmd, args) => {
      assert.deepEqual([cmd, args], ['pinner_bind_payload', { wallet: key.address, chainId: page.CHAIN_ID }]);
      return payload;
    };
    return {
      address: key.address,
      asked,
      sent,
      lines,
      prefs,
      provider,
      get payload() { return payload; },
      /** The node's key changes, as when the library moves to another node. */
      newNode() { payload = payloadFor(key.address, page.CHAIN_ID); },
      useBrokenPayload(p) { payload = p; },
      run(deps = {}) {
        return page.runPinReward({ invoke, provider, log, ...deps }, { unlocked: true, address: key.address });
      },
      binding() {
        return page.readBinding({ invoke, provider }, { address: key.address });
      },
      nonce: () => c.provider.getTransactionCount(key.address),
    };
  }

  const commitmentOf = async (address) => (await c.assigner().commitmentOf(address))[0];
  const info = (m) => [3, `pin-candidate: ${m}`];

  it('binds the node and commits it, unasked under auto-send; a second run sends nothing', async () => {
    const a = await inAppWallet();
    assert.deepEqual(await a.binding(), { state: 'not-bound' });
    const salt = ethers.randomBytes(32);
    const out = await a.run({ salt: () => salt });
    assert.equal(out.peerId, a.payload.peerId);
    assert.equal(out.bind.state, 'sent');
    assert.equal(out.commit.state, 'sent');
    assert.deepEqual(a.asked, [], 'auto-send lets both through');
    assert.deepEqual(a.sent.map((t) => [t.to, t.value, t.data.slice(0, 10)]), [
      [c.contracts.pinnerRegistry, '0x0', page.BIND_SELECTOR],
      [c.contracts.verifierAssigner, '0x0', page.COMMIT_CANDIDATE_SELECTOR],
    ]);
    for (const tx of [out.bind.tx, out.commit.tx]) assert.equal((await c.provider.getTransactionReceipt(tx)).status, 1);
    // The registry and the assigner report them; the assigner holds only the hash.
    assert.equal(await c.registry().peerOf(a.address), a.payload.peerId);
    assert.equal(await c.registry().walletOf(a.payload.peerId), a.address);
    assert.equal(await commitmentOf(a.address), ethers.keccak256(ethers.concat([a.payload.peerId, salt])));
    assert.deepEqual(await a.binding(), { state: 'this-node', peerId: a.payload.peerId });
    assert.deepEqual(a.lines, [info('binding'), info(`bound ${out.bind.tx}`), info('committing'), info(`committed ${out.commit.tx}`)]);

    const nonce = await a.nonce();
    const again = await a.run();
    assert.deepEqual([again.bind, again.commit], [{ state: 'already', tx: null }, { state: 'already', tx: null }]);
    assert.equal(a.sent.length, 2, 'nothing sent the second time');
    assert.equal(await a.nonce(), nonce);
    assert.deepEqual(a.lines.slice(4), [info('already bound'), info('already committed')]);
  });

  it('a new node is bound and committed anew, with a fresh salt; the old binding reads as another node', async () => {
    const a = await inAppWallet();
    await a.run();
    const oldPeer = a.payload.peerId;
    const oldCommitment = await commitmentOf(a.address);
    a.newNode();
    assert.deepEqual(await a.binding(), { state: 'other-node', peerId: oldPeer });
    // A node that cannot sign leaves its own id unknown; the chain's side still shows.
    const unknown = await page.readBinding({ invoke: async () => { throw 'Kubo repo is not ready.'; }, provider: a.provider }, { address: a.address });
    assert.deepEqual(unknown, { state: 'bound', peerId: oldPeer, message: 'The IPFS node gave no bind payload: Kubo repo is not ready.' });
    const out = await a.run();
    assert.deepEqual([out.bind.state, out.commit.state], ['sent', 'sent']);
    assert.equal(await c.registry().peerOf(a.address), a.payload.peerId);
    const commitment = await commitmentOf(a.address);
    assert.notEqual(commitment, oldCommitment);
    assert.notEqual(commitment, ethers.ZeroHash);
  });

  it('asks before each transaction when auto-send is off; a refusal sends nothing', async () => {
    const yes = await inAppWallet({ autoSend: false });
    const out = await yes.run();
    assert.deepEqual([out.bind.state, out.commit.state], ['sent', 'sent']);
    assert.deepEqual(yes.asked, [['Confirm wallet action', page.CONFIRM_SEND_TEXT], ['Confirm wallet action', page.CONFIRM_SEND_TEXT]]);

    const no = await inAppWallet({ autoSend: false, confirm: false });
    await assert.rejects(no.run(), { name: 'PinRewardError', kind: 'declined', message: 'The bind was declined, so it was not sent.' });
    assert.equal(no.asked.length, 1);
    assert.deepEqual(no.sent, [], 'the declined bind never reached the wallet');
    assert.equal(await no.nonce(), 0);
    assert.equal(await c.registry().peerOf(no.address), '0x');
    assert.deepEqual(no.lines, [info('binding'), [4, 'pin-candidate: error: The bind was declined, so it was not sent.']]);
  });

  it('under auto-send only a zero-value bind or commitCandidate to its own contract goes unasked', async () => {
    // Bound and committed already, so each reward call here is one the contracts take.
    const a = await inAppWallet({ confirm: false });
    await a.run();
    const bind = await page.bindCallData(a.payload);
    const commit = new ethers.Interface(page.ASSIGNER_ABI).encodeFunctionData('commitCandidate', [ethers.id('another candidate')]);
    const setEndpoints = c.registry().interface.encodeFunctionData('setEndpoints', ['KuboMultiaddr', []]);
    const registry = c.contracts.pinnerRegistry;
    const assigner = c.contracts.verifierAssigner;
    const cases = [
      { why: 'zero-value bind to the registry', tx: { to: registry, value: '0x0', data: bind }, asks: false },
      { why: 'bind with no value field', tx: { to: registry, data: bind }, asks: false },
      { why: 'zero-value commitCandidate to the assigner', tx: { to: assigner, value: '0x0', data: commit }, asks: false },
      { why: 'bind carrying value', tx: { to: registry, value: '0x1', data: bind }, asks: true },
      { why: 'commitCandidate carrying value', tx: { to: assigner, value: '0x1', data: commit }, asks: true },
      { why: 'bind to the assigner', tx: { to: assigner, value: '0x0', data: bind }, asks: true },
      { why: 'commitCandidate to the registry', tx: { to: registry, value: '0x0', data: commit }, asks: true },
      { why: 'another selector to the registry', tx: { to: registry, value: '0x0', data: setEndpoints }, asks: true },
      { why: 'no call data to the registry', tx: { to: registry, value: '0x0' }, asks: true },
      { why: 'a plain payment', tx: { to: w[9].address, value: '0x1' }, asks: true },
      { why: 'a contract creation', tx: { value: '0x0', data: bind }, asks: true },
    ];
    for (const k of cases) {
      a.asked.length = 0;
      const before = await a.nonce();
      const request = a.provider.request({ method: 'eth_sendTransaction', params: [{ from: a.address, ...k.tx }] });
      if (k.asks) {
        await assert.rejects(request, { message: 'user rejected the request', code: 4001 }, k.why);
        assert.deepEqual(a.asked, [['Confirm wallet action', page.CONFIRM_SEND_TEXT]], k.why);
        assert.equal(await a.nonce(), before, `${k.why}: nothing sent`);
      } else {
        const hash = await request;
        assert.deepEqual(a.asked, [], k.why);
        assert.equal((await c.provider.getTransactionReceipt(hash)).status, 1, k.why);
      }
    }
    // With auto-send off the same reward call asks.
    a.prefs.autoSendRewards = false;
    a.asked.length = 0;
    await assert.rejects(a.provider.request({ method: 'eth_sendTransaction', params: [{ from: a.address, to: assigner, value: '0x0', data: commit }] }), { code: 4001 });
    assert.equal(a.asked.length, 1);
  });

  it('a bind the registry refuses gives its reason, and nothing is committed', async () => {
    const a = await inAppWallet();
    const good = a.payload;
    // The node hands over a peer id that is not its key's.
    a.useBrokenPayload({ ...good, peerId: payloadFor(a.address, page.CHAIN_ID).peerId });
    const message = 'The chain refused the bind: public key does not match the peer id';
    await assert.rejects(a.run(), { kind: 'refused', message });
    assert.equal(await a.nonce(), 0);
    assert.equal(await c.registry().peerOf(a.address), '0x');
    assert.equal(await commitmentOf(a.address), ethers.ZeroHash);
    assert.deepEqual(a.lines, [info('binding'), [4, `pin-candidate: error: ${message}`]]);
  });

  it('with the chain down each flow says so and nothing changes', async () => {
    const a = await inAppWallet({ rpcUrl: await deadRpcUrl() });
    await assert.rejects(a.run(), (e) => {
      assert.equal(e.kind, 'unreachable');
      assert.match(e.message, /^The chain cannot be reached: \S/);
      return true;
    });
    const view = await a.binding();
    assert.equal(view.state, 'unreachable');
    assert.match(view.message, /^The chain cannot be reached: \S/);
    assert.deepEqual(a.sent, []);
    assert.equal(await a.nonce(), 0);
    assert.equal(await c.registry().peerOf(a.address), '0x');
    assert.equal(a.lines.length, 1);
    assert.match(a.lines[0][1], /^pin-candidate: error: The chain cannot be reached: /);
    assert.equal(a.lines[0][0], 4);
  });

  it('a contract at the zero address gets nothing: the bind goes, the commitment does not', async () => {
    const a = await inAppWallet();
    const out = await a.run({ contracts: { pinnerRegistry: c.contracts.pinnerRegistry, verifierAssigner: ZERO } });
    assert.deepEqual([out.bind.state, out.commit], ['sent', { state: 'no-assigner', tx: null }]);
    assert.equal(a.sent.length, 1);
    assert.equal(await c.registry().peerOf(a.address), a.payload.peerId);
    assert.deepEqual(a.lines.at(-1), info('no verifier assigner'));

    const none = await a.run({ contracts: { pinnerRegistry: ZERO, verifierAssigner: c.contracts.verifierAssigner } });
    assert.deepEqual([none.bind, none.commit], [{ state: 'no-registry', tx: null }, { state: 'not-bound', tx: null }]);
    assert.equal(a.sent.length, 1);
    assert.deepEqual(await page.readBinding({ invoke: async () => a.payload, provider: a.provider, registry: ZERO }, { address: a.address }), { state: 'no-registry' });
  });
});

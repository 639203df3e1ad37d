import assert from 'node:assert/strict';
import { createPrivateKey, generateKeyPairSync, sign } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { chain, ethers, mined, pageCode, reverts } from './fixture.mjs';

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

/** An EIP-1193 provider over a test wallet, as the page's bind flow needs one. */
function providerOf(wallet) {
  return {
    isQuillmarsh: true,
    isMetaMask: false,
    async request({ method, params }) {
      assert.equal(method, 'eth_sendTransaction');
      const tx = await wallet.sendTransaction(params[0]);
      await tx.wait();
      return tx.hash;
    },
    on() { return this; },
    removeListener() { return this; },
  };
}

let c;
let page;
let w;
before(async () => {
  page = await pageCode();
  c = await chain({ endpoints: { KuboMultiaddr: ['/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWA', '/dns4/boot.example/tcp/4001/p2p/12D3KooWB'] } });
  w = c.wallets;
});
after(() => c.stop());

const bindData = (p) => page.bindCallData(p);
const sendBind = async (wallet, p) => mined(wallet.sendTransaction({ to: c.contracts.pinnerRegistry, value: 0, data: await bindData(p) }));

describe('pinner registry', () => {
  it('the page binds its node through its own flow, and the binding reads back', async () => {
    const payload = payloadFor(w[1].address, page.CHAIN_ID);
    assert.equal(typeof page.checkPayload(payload), 'object', 'the page takes the payload');
    const logs = [];
    const outcome = await page.bindNodeToWallet(
      {
        invoke: async (cmd, args) => {
          assert.deepEqual([cmd, args], ['pinner_bind_payload', { wallet: w[1].address, chainId: page.CHAIN_ID }]);
          return payload;
        },
        provider: providerOf(w[1]),
        log: { state: (s) => logs.push(s), error: (m) => logs.push(`error ${m}`) },
        registry: c.contracts.pinnerRegistry,
      },
      { unlocked: true, address: w[1].address },
    );
    assert.match(outcome.tx, /^0x[0-9a-f]{64}$/);
    assert.deepEqual(logs, ['binding', `bound ${outcome.tx}`]);
    assert.equal(await c.registry().peerOf(w[1].address), payload.peerId);
    assert.equal(await c.registry().walletOf(payload.peerId), w[1].address);
    const receipt = await c.provider.getTransactionReceipt(outcome.tx);
    const ev = c.registry().interface.parseLog(receipt.logs[0]);
    assert.deepEqual([ev.name, ev.args.wallet, ev.args.peerId, ev.args.r, ev.args.s], ['Bound', w[1].address, payload.peerId, BigInt(payload.r), BigInt(payload.s)]);
  });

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

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, it } from 'node:test';
import { artifact, contractsDir } from '../../tools/chain/deploy.mjs';
import { loadGanache } from '../../tools/chain/node-tests.mjs';
import { ethers } from './fixture.mjs';

const TOOLS = fileURLToPath(new URL('../../tools/chain/', import.meta.url));
const SOURCES = fileURLToPath(new URL('../', import.meta.url));
const FRONTEND_SRC = fileURLToPath(new URL('../../frontend/src/', import.meta.url));
const DEPLOYABLE = ['ModerationLedger.json', 'PinnerRegistry.json', 'Roles.json', 'VerifierAssigner.json'];
const KEY0 = ethers.HDNodeWallet.fromPhrase('test test test test test test test test test test test junk').privateKey;

describe('compile', () => {
  it('builds the deployable contracts without the network, the same bytes as the build', () => {
    const out = mkdtempSync(join(tmpdir(), 'qm-contracts-'));
    try {
      // A network namespace of its own (unshare needs root, as CI has): the compiler must come from the package.
      const r = spawnSync('unshare', ['-n', process.execPath, join(TOOLS, 'compile.mjs'), SOURCES, out], { encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      assert.deepEqual(readdirSync(out).sort(), DEPLOYABLE);
      for (const f of DEPLOYABLE) {
        const built = JSON.parse(readFileSync(join(out, f), 'utf8'));
        assert.match(built.bytecode, /^0x[0-9a-f]{100,}$/);
        assert.equal(built.bytecode, artifact(f.replace('.json', ''), contractsDir()).bytecode, f);
      }
    } finally {
      rmSync(out, { recursive: true, force: true });
    }
  });
});

async function bareGanache() {
  const server = loadGanache().server({ chain: { chainId: 1337 }, wallet: { mnemonic: 'test test test test test test test test test test test junk' }, logging: { quiet: true } });
  await server.listen(0, '127.0.0.1');
  return server;
}

function run(args) {
  return new Promise((done) => {
    const child = spawn(process.execPath, args, { env: { ...process.env, QM_CONTRACTS_DIR: contractsDir() } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('close', (status) => done({ status, stdout, stderr }));
  });
}

describe('deploy', () => {
  it('deploys, hands the roles to the named administrator and prints the addresses', async () => {
    const server = await bareGanache();
    const url = `http://127.0.0.1:${server.address().port}`;
    try {
      const accounts = await new ethers.JsonRpcProvider(url).send('eth_accounts', []);
      const [deployer, moderator, , , , admin] = accounts.map((a) => ethers.getAddress(a));
      const r = await run([join(TOOLS, 'deploy.mjs'), '--rpc', url, '--key', KEY0, '--admin', admin, '--admin', admin, '--moderator', moderator,
        '--format', 'FLAC', '--format', 'MP3 V0', '--endpoint', 'KuboMultiaddr=/ip4/127.0.0.1/tcp/4001', '--endpoint', 'KuboMultiaddr=/ip4/127.0.0.2/tcp/4001']);
      assert.equal(r.status, 0, r.stderr);
      const addresses = JSON.parse(r.stdout);
      assert.deepEqual(Object.keys(addresses).sort(), ['moderationLedger', 'nodeRegistry', 'pinnerRegistry', 'roles', 'verifierAssigner']);
      const provider = new ethers.JsonRpcProvider(url, undefined, { staticNetwork: true });
      const roles = new ethers.Contract(addresses.roles, artifact('Roles').abi, provider);
      assert.deepEqual([...(await roles.administrators())], [admin]);
      assert.deepEqual([...(await roles.moderators())], [moderator]);
      assert.equal(await roles.isAdministrator(deployer), false);
      assert.deepEqual([...(await roles.allowedFormats())], ['FLAC', 'MP3 V0']);
      const registry = new ethers.Contract(addresses.pinnerRegistry, artifact('PinnerRegistry').abi, provider);
      assert.deepEqual([...(await registry.endpoints('KuboMultiaddr'))], ['/ip4/127.0.0.1/tcp/4001', '/ip4/127.0.0.2/tcp/4001']);
      assert.equal(addresses.nodeRegistry, addresses.pinnerRegistry);
      // Each contract is wired to the others.
      assert.equal(await new ethers.Contract(addresses.moderationLedger, artifact('ModerationLedger').abi, provider).roles(), addresses.roles);
      assert.equal(await registry.roles(), addresses.roles);
      assert.equal(await new ethers.Contract(addresses.verifierAssigner, artifact('VerifierAssigner').abi, provider).registry(), addresses.pinnerRegistry);
      provider.destroy();
    } finally {
      await server.close();
    }
  });

  it('refuses incomplete or unknown arguments with a message', async () => {
    const cases = [
      { args: [], message: /usage: node deploy\.mjs/ },
      { args: ['--rpc', 'http://127.0.0.1:1', '--key'], message: /--key needs a value/ },
      { args: ['--rpc', 'http://127.0.0.1:1', '--key', KEY0, '--owner', 'x'], message: /unknown argument: --owner/ },
      { args: ['--rpc', 'http://127.0.0.1:1', '--key', KEY0, '--endpoint', 'novalue'], message: /KIND=VALUE/ },
      { args: ['--rpc', 'http://127.0.0.1:1', '--key', KEY0, '--moderator', 'moderator.eth'], message: /invalid address/ },
    ];
    for (const { args, message } of cases) {
      const r = await run([join(TOOLS, 'deploy.mjs'), ...args]);
      assert.equal(r.status, 1, args.join(' '));
      assert.match(r.stderr, message);
      assert.equal(r.stdout, '');
    }
  });
});

/** The launcher started with `args`, once it printed its line. */
async function launch(args) {
  const child = spawn(process.execPath, [join(TOOLS, 'devchain.mjs'), ...args], {
    env: { ...process.env, QM_CONTRACTS_DIR: contractsDir() },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((done) => child.on('exit', (code) => done(code)));
  const line = await new Promise((done, fail) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      if (buf.includes('\n')) done(buf.slice(0, buf.indexOf('\n')));
    });
    child.on('exit', () => fail(new Error('the launcher ended before printing')));
  });
  return { child, exited, shown: JSON.parse(line) };
}

describe('launcher', () => {
  it('starts a chain with the page\'s chain id, deploys, prints where, and stops on SIGTERM', async () => {
    const { child, exited, shown } = await launch(['--moderator', '0x70997970C51812dc3A010C7d01b50e0d17dc79C8']);
    assert.match(shown.url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(shown.chainId, 42161);
    assert.equal(shown.accounts[0], '0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266');
    const provider = new ethers.JsonRpcProvider(shown.url, undefined, { staticNetwork: true });
    assert.equal(await provider.send('eth_chainId', []), '0xa4b1');
    const roles = new ethers.Contract(shown.contracts.roles, artifact('Roles').abi, provider);
    assert.equal(await roles.isAdministrator(shown.accounts[0]), true);
    assert.equal(await roles.isModerator(shown.accounts[1]), true);
    provider.destroy();
    child.kill('SIGTERM');
    assert.equal(await exited, 0);
    await assert.rejects(fetch(shown.url, { method: 'POST', body: '{}' }), 'the chain is gone');
  });

  it('gives named wallets of no ether enough to act in their roles, and allows the page\'s formats when none is named', async () => {
    // A person's own wallets: nothing on a fresh chain until the launcher gives it.
    const [admin, moderator] = [ethers.Wallet.createRandom(), ethers.Wallet.createRandom()];
    const { child, exited, shown } = await launch(['--admin', admin.address, '--moderator', moderator.address]);
    const provider = new ethers.JsonRpcProvider(shown.url, undefined, { staticNetwork: true, cacheTimeout: -1 });
    try {
      for (const w of [admin, moderator]) assert.ok((await provider.getBalance(w.address)) >= ethers.parseEther('1'), w.address);
      const roles = new ethers.Contract(shown.contracts.roles, artifact('Roles').abi, provider);
      // What the page offers without a chain is what the chain allows.
      const config = readFileSync(join(FRONTEND_SRC, 'config.ts'), 'utf8');
      const compiled = JSON.parse(config.match(/ALLOWED_FORMATS: readonly string\[\] = (\[[^\]]*\])/)[1].replaceAll("'", '"'));
      assert.deepEqual([...(await roles.allowedFormats())], compiled);
      // The administrator allows a format; the moderator decides an upload of the deployer's.
      await (await roles.connect(admin.connect(provider)).allowFormat('OGG')).wait();
      assert.ok((await roles.allowedFormats()).includes('OGG'));
      const ledger = new ethers.Contract(shown.contracts.moderationLedger, artifact('ModerationLedger').abi, provider);
      const submission = { contentHash: `0x${'11'.repeat(32)}`, cidHash: `0x${'22'.repeat(32)}`, uploader: shown.accounts[0], submittedAt: 1 };
      const signature = await moderator.signTypedData(
        { name: 'ModerationLedger', version: '1', chainId: shown.chainId, verifyingContract: shown.contracts.moderationLedger },
        { Submission: [{ name: 'contentHash', type: 'bytes32' }, { name: 'cidHash', type: 'bytes32' }, { name: 'uploader', type: 'address' }, { name: 'submittedAt', type: 'uint256' }] },
        submission,
      );
      await (await ledger.connect(moderator.connect(provider)).decide(submission, true, signature)).wait();
      assert.equal((await ledger.decisionOf(submission.contentHash)).firstModerator, moderator.address);
    } finally {
      provider.destroy();
      child.kill('SIGTERM');
    }
    assert.equal(await exited, 0);
  });
});

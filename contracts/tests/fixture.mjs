// Shared pieces of the contract tests: a fresh development chain per test
// file, the test accounts as wallets, revert checks, clock moves, the page's
// own chain code bundled from its TypeScript sources, and the command
// harness that carries the program's in-app wallet.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { artifact } from '../../tools/chain/deploy.mjs';
import { startDevChain, testAccount } from '../../tools/chain/devchain.mjs';
import { ethers } from '../../tools/chain/node-tests.mjs';

export { ethers, artifact };

const FRONTEND = fileURLToPath(new URL('../../frontend/', import.meta.url));
export const QM_INVOKE = process.env.QM_INVOKE || fileURLToPath(new URL('../../build/bin/qm-invoke', import.meta.url));

/**
 * A chain with the contracts deployed, the test accounts as wallets, and each
 * contract bound to a wallet on demand. Every send is awaited before the
 * next, so each wallet reads its nonce afresh.
 */
export async function chain(deploy = {}) {
  const c = await startDevChain({ deploy });
  const provider = new ethers.JsonRpcProvider(c.url, c.chainId, { staticNetwork: true, cacheTimeout: -1 });
  const at = (name, address) => (signer) => new ethers.Contract(address, artifact(name).abi, signer ?? provider);
  return {
    ...c,
    provider,
    wallets: Array.from({ length: 10 }, (_, i) => testAccount(i).connect(provider)),
    roles: at('Roles', c.contracts.roles),
    ledger: at('ModerationLedger', c.contracts.moderationLedger),
    registry: at('PinnerRegistry', c.contracts.pinnerRegistry),
    assigner: at('VerifierAssigner', c.contracts.verifierAssigner),
    async advance(seconds) {
      await provider.send('evm_increaseTime', [seconds]);
      await provider.send('evm_mine', []);
    },
    async stop() {
      provider.destroy();
      await c.close();
    },
  };
}

/** Sends and waits; answers the receipt. */
export async function mined(call) {
  return (await (await call).wait());
}

/** The revert reason of a refused call: ganache hands it over beside its error, not as ethers expects it. */
export function revertReason(e) {
  return e.reason ?? e.info?.error?.data?.reason ?? e.shortMessage;
}

/** The call is refused with exactly this reason. */
export async function reverts(call, reason, why = reason) {
  await assert.rejects(call, (e) => {
    assert.equal(revertReason(e), reason, why);
    return true;
  }, why);
}

/**
 * The page's chain code, bundled from its sources with the front end's own
 * esbuild and ethers, so the tests send exactly what the page sends.
 */
export async function pageCode() {
  const require = createRequire(join(FRONTEND, 'package.json'));
  const esbuild = require('esbuild');
  const src = join(FRONTEND, 'src');
  const entry = `
    export { LEDGER_ABI, ledgerDomain, submissionRecord, typedDataJson, decisionCall } from './lib/moderation-decision.ts';
    export { BIND_ABI, bindCallData, checkPayload, runPinReward, readBinding, candidateCommitment, ASSIGNER_ABI } from './pin-bind.ts';
    export { ROLES_ABI, ChainRolesReader } from './roles.ts';
    export { ADMIN_ABI } from './views/Administration.ts';
    export { checkNewFormat } from './lib/format-names.ts';
    export { createPinCandidateLog } from './lib/pin-log.ts';
    export { isRewardSend, createDesktopWalletProvider, BIND_SELECTOR, COMMIT_CANDIDATE_SELECTOR, CONFIRM_SEND_TEXT } from './wallet-provider.ts';
    export { CHAIN_ID, CONTRACTS } from './config.ts';
    export { ChainLedgerReader, releaseStatus, cidHashOf } from './ledger.ts';
    export { formatsReader } from './roles.ts';
    export { reviewState, uploadState } from './lib/moderation-decision.ts';
    export { checkModeratorAddress } from './lib/address-check.ts';
    export {
      recordDecision, secondReview, challenge, resolve, settle, claimCredits,
      promoteModerator, demoteModerator, allowFormat, retireFormat, chainTime,
    } from './staff-chain.ts';
  `;
  const out = await esbuild.build({
    stdin: { contents: entry, resolveDir: src, loader: 'ts', sourcefile: 'page-chain-code.ts' },
    bundle: true,
    format: 'esm',
    // The browser build, as the page gets it: no Node built-ins.
    platform: 'browser',
    write: false,
    logLevel: 'silent',
    loader: { '.css': 'empty' },
  });
  const dir = mkdtempSync(join(tmpdir(), 'qm-page-code-'));
  try {
    const file = join(dir, 'page.mjs');
    writeFileSync(file, out.outputFiles[0].text);
    return await import(pathToFileURL(file).href);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/**
 * What eth_signTypedData_v4 does with the page's typed-data JSON text: the
 * EIP712Domain entry is implied by the domain, the rest is signed as given.
 */
export async function signTypedDataJson(wallet, json) {
  const { types, domain, message } = JSON.parse(json);
  const { EIP712Domain, ...rest } = types;
  assert.ok(EIP712Domain, 'the page names the domain type');
  return wallet.signTypedData(domain, rest, message);
}


/**
 * One command harness process of the program (its real in-app wallet), in
 * `given` or a data folder of its own; each call writes a script line and
 * reads its answer line. `call` insists on an answer; `invoke` rejects with
 * the error text, as the page's bridge does.
 */
export function harness(given) {
  const home = given ?? mkdtempSync(join(tmpdir(), 'qm-chain-harness-'));
  const child = spawn(QM_INVOKE, ['--script'], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: home, XDG_CONFIG_HOME: join(home, 'config') },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  // One line out, one line in: calls from concurrent callers wait their turn.
  let queue = Promise.resolve();
  const exchange = (cmd, args) => {
    const turn = queue.then(async () => {
      child.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
      const { value, done } = await lines.next();
      assert.ok(!done, `the harness ended before answering ${cmd}`);
      return JSON.parse(value);
    });
    queue = turn.catch(() => {});
    return turn;
  };
  return {
    async call(cmd, args) {
      const answer = await exchange(cmd, args);
      assert.ok('ok' in answer, `${cmd}: ${JSON.stringify(answer)}`);
      return answer.ok;
    },
    async invoke(cmd, args = {}) {
      const answer = await exchange(cmd, args);
      if ('ok' in answer) return answer.ok;
      throw answer.err;
    },
    close() {
      child.stdin.end();
      return new Promise((done) => child.on('close', done)).finally(() => {
        if (!given) rmSync(home, { recursive: true, force: true });
      });
    },
  };
}

/** A loopback URL that nobody listens on (the port was free a moment ago). */
export function deadRpcUrl() {
  return new Promise((done, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => done(`http://127.0.0.1:${port}`));
    });
  });
}

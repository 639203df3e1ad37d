// A release put into the catalogue as a person and a moderator would: the
// upload document signed under a Ceramic session of the uploader's key and
// posted to the node, then (unless --decision none) a moderator's decision
// signed as typed data and recorded on the development chain's ledger. For
// page tests and screenshots. Prints { streamId, contentHash, uploader, tx }.
//   node catalogue-release.mjs --ceramic URL --model STREAMID --uploader-key KEY --fields JSON
//        [--rpc URL --ledger ADDRESS --moderator ACCOUNT_INDEX --decision approve|reject|none]
//   node catalogue-release.mjs --document JSON --rpc URL --ledger ADDRESS [--moderator N] [--decision D]
// The fields are the release's own (artist, album, format, license, tags, cid,
// manifest); its content hash, uploader, submission time and status are added.
// With --document, a document already in the catalogue is decided on as it stands.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { artifact, parseArgs } from './deploy.mjs';
import { PAGE_CHAIN_ID, testAccount } from './devchain.mjs';
import { ethers } from './node-tests.mjs';

const CERAMIC_EVENTS = fileURLToPath(new URL('../node-tests/ceramic-events.mjs', import.meta.url));

const SUBMISSION_TYPES = {
  Submission: [
    { name: 'contentHash', type: 'bytes32' },
    { name: 'cidHash', type: 'bytes32' },
    { name: 'uploader', type: 'address' },
    { name: 'submittedAt', type: 'uint256' },
  ],
};

/** The upload document of these fields by this uploader, as the page builds one. */
export function releaseDocument(fields, uploader, submittedAt = Math.floor(Date.now() / 1000)) {
  const contentHash = `0x${createHash('sha256').update(fields.cid).digest('hex')}`;
  return { tags: [], license: 'CC0 1.0', format: 'FLAC', ...fields, contentHash, uploader, submittedAt, status: 'pending' };
}

/** Records a moderator's decision on a document: the typed data signed and sent by the same account. */
export async function decide({ rpc, ledger, moderator, doc, approve }) {
  const provider = new ethers.JsonRpcProvider(rpc, PAGE_CHAIN_ID, { staticNetwork: true, cacheTimeout: -1 });
  try {
    const signer = moderator.connect(provider);
    const record = {
      contentHash: doc.contentHash,
      cidHash: ethers.keccak256(ethers.toUtf8Bytes(doc.cid)),
      uploader: doc.uploader,
      submittedAt: doc.submittedAt,
    };
    const domain = { name: 'ModerationLedger', version: '1', chainId: PAGE_CHAIN_ID, verifyingContract: ledger };
    const signature = await signer.signTypedData(domain, SUBMISSION_TYPES, record);
    const contract = new ethers.Contract(ledger, artifact('ModerationLedger').abi, signer);
    const tx = await contract.decide(record, approve, signature);
    await tx.wait();
    return tx.hash;
  } finally {
    provider.destroy();
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    const a = parseArgs(process.argv.slice(2), [], ['ceramic', 'model', 'uploader-key', 'fields', 'document', 'rpc', 'ledger', 'moderator', 'decision']);
    const decision = a.decision ?? 'approve';
    if (!['approve', 'reject', 'none'].includes(decision)) throw new Error(`bad --decision: ${decision}`);
    let doc;
    let posted = {};
    if (a.document !== undefined) {
      doc = JSON.parse(a.document);
    } else {
      for (const need of ['ceramic', 'model', 'uploader-key', 'fields']) if (a[need] === undefined) throw new Error(`--${need} is needed`);
      doc = releaseDocument(JSON.parse(a.fields), new ethers.Wallet(a['uploader-key']).address);
      posted = JSON.parse(
        execFileSync(process.execPath, [CERAMIC_EVENTS, 'signed-document', a['uploader-key'], a.model, JSON.stringify(doc), a.ceramic], { encoding: 'utf8' }),
      );
    }
    const uploader = doc.uploader;
    let tx = null;
    if (decision !== 'none') {
      if (a.rpc === undefined || a.ledger === undefined) throw new Error('--rpc and --ledger are needed for a decision');
      const moderator = testAccount(Number(a.moderator ?? 0));
      tx = await decide({ rpc: a.rpc, ledger: a.ledger, moderator, doc, approve: decision === 'approve' });
    }
    console.log(JSON.stringify({ streamId: posted.streamId, contentHash: doc.contentHash, uploader, tx }));
  } catch (e) {
    console.error(e.shortMessage ?? e.message);
    process.exit(1);
  }
}

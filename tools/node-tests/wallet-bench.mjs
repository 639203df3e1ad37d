// The Node side of the wallet's signing and send benchmarks: ethers doing what
// wallet_bench does, on the same inputs.
// usage: node wallet-bench.mjs personal_sign|typed_data|tx_sign|send RUNS [URL]
// After one untimed call, RUNS timed ones; prints one call's time (ns) a line,
// as wallet_bench does (bench/wallet/run.sh pairs the two).
import { JsonRpcProvider, Network, Transaction, Wallet } from "ethers";

const [mode, runsText, url] = process.argv.slice(2);
const runs = Math.max(1, Number(runsText));
const wallet = Wallet.fromPhrase("test test test test test test test test test test test junk");
const to = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";
const domain = { name: "Ether Mail", version: "1", chainId: 421614, verifyingContract: "0xCcCCccccCCCCcCCCCCCcCcCccCcCCCcCcccccccC" };
const types = {
  Person: [{ name: "name", type: "string" }, { name: "wallet", type: "address" }],
  Mail: [{ name: "from", type: "Person" }, { name: "to", type: "Person" }, { name: "contents", type: "string" }],
};
const message = {
  from: { name: "Cow", wallet: "0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826" },
  to: { name: "Bob", wallet: "0xbBbBBBBbbBBBbbbBbbBbbbbBBbBbbbbBbBbbBBbB" },
  contents: "Hello, Bob!",
};
const tx = { type: 2, chainId: 421614, nonce: 7, maxPriorityFeePerGas: 1000000n, maxFeePerGas: 2000000000n, gasLimit: 21000n, to, value: 10n ** 18n, data: "0x" };

let op;
if (mode === "personal_sign") op = () => wallet.signMessage("Hello from Quillmarsh");
else if (mode === "typed_data") op = () => wallet.signTypedData(domain, types, message);
else if (mode === "tx_sign") op = () => wallet.signTransaction(Transaction.from(tx));
else if (mode === "send") {
  const provider = new JsonRpcProvider(url, Network.from(421614), { staticNetwork: true, batchMaxCount: 1, cacheTimeout: -1 });
  const connected = wallet.connect(provider);
  op = () => connected.sendTransaction({ to, value: 1n });
} else {
  console.error("unknown mode");
  process.exit(2);
}

await op();  // warm-up, as the first call of each kind compiles
const ns = [];
for (let i = 0; i < runs; i++) {
  const t0 = process.hrtime.bigint();
  await op();
  ns.push(process.hrtime.bigint() - t0);
}
// Printed after the last call, so that writing never falls inside a timed one.
console.log(ns.join("\n"));
process.exit(0);

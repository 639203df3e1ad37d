// Outside reference for the wallet's signing layer. Reads one JSON request per
// line on standard input and writes one JSON answer per line:
//   {"op":"eip712Hash","typedData":{...}}          -> {"hash":"0x..."} or {"error":"..."}  (eth-sig-util, V4)
//   {"op":"verifyTypedData","typedData":{...},"signature":"0x..."} -> {"address":"0x..."}  (ethers)
//   {"op":"verifyMessage","message":"0x...","signature":"0x..."}  -> {"address":"0x..."}   (ethers, bytes)
//   {"op":"parseTx","raw":"0x..."}                 -> the fields ethers reads back, as texts
import { createInterface } from "node:readline";
import { TypedDataUtils, SignTypedDataVersion } from "@metamask/eth-sig-util";
import { Transaction, getBytes, verifyMessage, verifyTypedData } from "ethers";

function answer(req) {
  switch (req.op) {
    case "eip712Hash":
      return { hash: "0x" + Buffer.from(TypedDataUtils.eip712Hash(req.typedData, SignTypedDataVersion.V4)).toString("hex") };
    case "verifyTypedData": {
      const { EIP712Domain, ...types } = req.typedData.types;
      return { address: verifyTypedData(req.typedData.domain, types, req.typedData.message, req.signature) };
    }
    case "verifyMessage":
      return { address: verifyMessage(getBytes(req.message), req.signature) };
    case "parseTx": {
      const tx = Transaction.from(req.raw);
      return {
        type: tx.type, from: tx.from, chainId: tx.chainId.toString(), nonce: tx.nonce.toString(),
        maxPriorityFeePerGas: tx.maxPriorityFeePerGas.toString(), maxFeePerGas: tx.maxFeePerGas.toString(),
        gasLimit: tx.gasLimit.toString(), to: tx.to, value: tx.value.toString(), data: tx.data,
        accessList: tx.accessList.length, hash: tx.hash,
      };
    }
    default:
      throw new Error(`unknown op ${req.op}`);
  }
}

for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  let out;
  try {
    out = answer(JSON.parse(line));
  } catch (e) {
    out = { error: String(e.message ?? e) };
  }
  process.stdout.write(JSON.stringify(out) + "\n");
}

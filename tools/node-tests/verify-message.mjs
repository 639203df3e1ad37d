// Checks a personal-message signature with ethers: prints the recovered signer
// and the EIP-191 digest as one JSON line.
// Usage: node verify-message.mjs HEX_MESSAGE_BYTES SIGNATURE
import { getBytes, hashMessage, verifyMessage } from "ethers";

const [hexMessage, signature] = process.argv.slice(2);
const message = getBytes(hexMessage);
console.log(JSON.stringify({ address: verifyMessage(message, signature), hash: hashMessage(message) }));

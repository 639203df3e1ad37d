// The in-app wallet as the page meets it, backed by a real key: the page's
// provider (with its confirmation gate) over a native side whose
// personal_sign signs like the real one (0x-hex is taken as bytes).
import { getBytes, Wallet } from 'ethers';
import { createDesktopWalletProvider } from '../wallet-provider';
import { fakeNative } from './fake-native';

export function signingWallet(key: Wallet, opts: { confirmSignatures?: boolean; allow?: boolean } = {}) {
  const asked: string[] = [];
  const signed: string[] = [];
  const native = fakeNative({
    wallet_provider_request: async (a) => {
      const [message, address] = a.params as [string, string];
      if (a.method !== 'personal_sign' || address.toLowerCase() !== key.address.toLowerCase()) throw `unexpected ${a.method} for ${address}`;
      const bytes = message.startsWith('0x') ? getBytes(message) : new TextEncoder().encode(message);
      signed.push(new TextDecoder().decode(bytes));
      return key.signMessage(bytes);
    },
  });
  const provider = createDesktopWalletProvider({
    invoke: native.invoke,
    confirm: async (_title, text) => {
      asked.push(text);
      return opts.allow ?? true;
    },
    prefs: () => ({ confirmSignatures: opts.confirmSignatures ?? false, autoSendRewards: true }),
  });
  return { provider, asked, signed, native };
}

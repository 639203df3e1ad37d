// Errors of the wallet's provider as the native side sends them: a text that
// is either plain or "__qm_rpc_error__" followed by a JSON record.

export const RPC_ERROR_PREFIX = '__qm_rpc_error__';

export class WalletRpcError extends Error {
  readonly code?: number;
  readonly data?: unknown;
  constructor(message: string, code?: number, data?: unknown) {
    super(message);
    this.name = 'WalletRpcError';
    this.code = code;
    this.data = data;
  }
}

export interface RpcErrorFields {
  message: string;
  code?: number;
  data?: unknown;
}

/** The record behind the prefix, or null when the text does not carry one. */
export function parseWalletRpcErrorMessage(text: string): RpcErrorFields | null {
  if (!text.startsWith(RPC_ERROR_PREFIX)) return null;
  let record: unknown;
  try {
    record = JSON.parse(text.slice(RPC_ERROR_PREFIX.length));
  } catch {
    return null;
  }
  if (typeof record !== 'object' || record === null || Array.isArray(record)) return null;
  const r = record as Record<string, unknown>;
  const message = typeof r.message === 'string' && r.message !== '' ? r.message : 'RPC error';
  const out: RpcErrorFields = { message };
  if (typeof r.code === 'number') out.code = r.code;
  if ('data' in r && r.data !== null) out.data = r.data;
  return out;
}

/** Turns whatever a failed wallet_provider_request rejected with into one error form. */
export function normalizeWalletInvokeError(e: unknown): WalletRpcError {
  if (e instanceof WalletRpcError) return e;
  const text = typeof e === 'string' ? e : e instanceof Error ? e.message : '';
  const parsed = parseWalletRpcErrorMessage(text);
  if (parsed) return new WalletRpcError(parsed.message, parsed.code, parsed.data);
  return new WalletRpcError(text.trim() === '' ? 'Wallet request failed' : text);
}

// Error(string)'s selector: a revert's data starts with it when the contract gave a reason.
const ERROR_STRING_SELECTOR = '0x08c379a0';

function reasonFromData(data: unknown): string | null {
  if (typeof data === 'object' && data !== null && !Array.isArray(data)) {
    const d = data as Record<string, unknown>;
    if (typeof d.reason === 'string' && d.reason !== '') return d.reason;
    return reasonFromData(d.data) ?? reasonFromData(d.result);
  }
  if (typeof data !== 'string' || !data.toLowerCase().startsWith(ERROR_STRING_SELECTOR)) return null;
  // ABI: selector, offset word, length word, then the UTF-8 bytes.
  const hex = data.slice(10);
  if (!/^[0-9a-fA-F]*$/.test(hex) || hex.length < 128) return null;
  const length = parseInt(hex.slice(64, 128), 16);
  const body = hex.slice(128, 128 + length * 2);
  if (!Number.isSafeInteger(length) || body.length !== length * 2) return null;
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i += 1) bytes[i] = parseInt(body.slice(i * 2, i * 2 + 2), 16);
  const text = new TextDecoder('utf-8', { fatal: false }).decode(bytes);
  return text === '' ? null : text;
}

/**
 * The reason a contract gave for refusing a call, from a provider's error:
 * its data (a node's own record or the ABI-encoded Error(string)) or, failing
 * that, the words after "revert" in its message. Null when it was no revert.
 */
export function revertReason(e: unknown): string | null {
  if (typeof e !== 'object' || e === null) return null;
  const fromData = reasonFromData((e as { data?: unknown }).data);
  if (fromData !== null) return fromData.slice(0, 200);
  const message = (e as { message?: unknown }).message;
  if (typeof message !== 'string') return null;
  const m = /\brevert(?:ed)?\b:?\s*(.*)$/i.exec(message);
  if (!m) return null;
  const reason = m[1]!.trim();
  return reason === '' ? 'no reason given' : reason.slice(0, 200);
}

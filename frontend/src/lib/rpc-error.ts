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

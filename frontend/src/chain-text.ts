// How a view says that a read of the chain failed because the chain cannot
// be reached, naming what it could not show.
import { messageOr } from './bridge';
import { ChainUnreachable } from './ledger';

/** "The moderators could not be read: the chain cannot be reached (fetch failed)." */
export function unreadableText(what: string, e: unknown): string {
  if (e instanceof ChainUnreachable) {
    const detail = e.message.replace(/^The chain cannot be reached: /, '');
    return `${what} could not be read: the chain cannot be reached${detail ? ` (${detail})` : ''}.`;
  }
  return `${what} could not be read: ${messageOr(e, 'no answer.')}`;
}

/** A view's load that failed: the chain named when it is down, else the failure's own words. */
export function loadFailureText(what: string, e: unknown, fallback: string): string {
  return e instanceof ChainUnreachable ? unreadableText(what, e) : messageOr(e, fallback);
}

// A write the Ceramic node refused because the catalogue session has
// expired: the form keeps everything typed in it, and its note asks the
// person to sign in again, with the button to do it right there.
import { SESSION_EXPIRED, SessionExpired } from '../ceramic/session';
import type { AppContext } from '../context';
import { h, replaceChildren } from '../ui/dom';

export const SIGNED_IN_AGAIN = 'Signed in again: submit once more.';

/** Shows the refusal in the form's note when it is an expired session; false for any other error. */
export function showSessionExpired(ctx: AppContext, note: HTMLElement, err: unknown): boolean {
  if (!(err instanceof SessionExpired)) return false;
  const again = h('button', { type: 'button', class: 'small sign-in-again' }, 'Sign in again');
  again.addEventListener('click', async () => {
    again.disabled = true;
    try {
      if (await (await import('../session')).openSignIn(ctx)) note.textContent = SIGNED_IN_AGAIN;
    } finally {
      again.disabled = false;
    }
  });
  replaceChildren(note, `${SESSION_EXPIRED} `, again);
  return true;
}

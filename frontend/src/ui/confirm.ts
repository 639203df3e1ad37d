// The in-page question of the wallet: one at a time, in the order asked.
import { h } from './dom';
import { openPanel } from './panel';

let queue: Promise<unknown> = Promise.resolve();

function askNow(title: string, text: string): Promise<boolean> {
  return new Promise((resolve) => {
    let answered = false;
    const answer = (yes: boolean) => {
      if (answered) return;
      answered = true;
      panel.close();
      resolve(yes);
    };
    const panel = openPanel({ title, id: 'confirm-wallet-action', onClose: () => answer(false) });
    panel.body.append(
      h('p', {}, text),
      h(
        'div',
        { class: 'actions' },
        h('button', { class: 'primary', 'data-answer': 'allow', onclick: () => answer(true) }, 'Allow'),
        h('button', { 'data-answer': 'reject', onclick: () => answer(false) }, 'Reject'),
      ),
    );
  });
}

/** Queues a yes/no question; each waits for the one before it. */
export function confirmInPage(title: string, text: string): Promise<boolean> {
  const asked = queue.then(() => askNow(title, text));
  queue = asked.catch(() => false);
  return asked;
}

// The in-page question of the wallet: one at a time, in the order asked,
// with what is being signed or sent shown under the question.
import { append, h } from './dom';
import { openPanel } from './panel';

/** A label and the value it shows, as plain text. */
export type Detail = [label: string, value: string];

let queue: Promise<unknown> = Promise.resolve();

function askNow(title: string, text: string, details: Detail[]): Promise<boolean> {
  return new Promise((resolve) => {
    let answered = false;
    const answer = (yes: boolean) => {
      if (answered) return;
      answered = true;
      panel.close();
      resolve(yes);
    };
    const panel = openPanel({ title, id: 'confirm-wallet-action', onClose: () => answer(false) });
    append(
      panel.body,
      h('p', {}, text),
      details.length === 0
        ? null
        : h('dl', { class: 'confirm-details' }, details.flatMap(([label, value]) => [h('dt', {}, label), h('dd', { 'data-detail': label }, value)])),
      // Reject comes first, so the panel's first control (the focus) and a
      // reflexive Enter refuse rather than sign or send.
      h(
        'div',
        { class: 'actions' },
        h('button', { 'data-answer': 'reject', onclick: () => answer(false) }, 'Reject'),
        h('button', { class: 'primary', 'data-answer': 'allow', onclick: () => answer(true) }, 'Allow'),
      ),
    );
  });
}

/** Queues a yes/no question; each waits for the one before it. */
export function confirmInPage(title: string, text: string, details: Detail[] = []): Promise<boolean> {
  const asked = queue.then(() => askNow(title, text, details));
  queue = asked.catch(() => false);
  return asked;
}

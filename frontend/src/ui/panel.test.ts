// @vitest-environment happy-dom
// The panel as a modal dialog for the keyboard: where the focus goes, what
// Escape and Tab do, and that the page behind it is out of reach meanwhile.
import { afterEach, describe, expect, it } from 'vitest';
import { nextControl, panelControls } from '../panel-keys';
import { h } from './dom';
import { openPanel, type Panel } from './panel';

const settle = () => new Promise((r) => setTimeout(r, 0));
const key = (k: string, shift = false) =>
  (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey: shift, bubbles: true }));

afterEach(() => {
  document.body.textContent = '';
});

async function withOpener(fill: (p: Panel) => void, opts: Partial<Parameters<typeof openPanel>[0]> = {}) {
  const main = h('main', {}, h('button', { id: 'opener' }, 'Open'));
  document.body.append(main);
  const opener = document.querySelector<HTMLButtonElement>('#opener')!;
  opener.focus();
  const panel = openPanel({ title: 'T', id: 'p', ...opts });
  fill(panel);
  await settle();
  return { main, opener, panel };
}

describe('panel keys', () => {
  it('focuses the first enabled control of the body, not the close button', async () => {
    const { panel } = await withOpener((p) =>
      p.body.append(h('button', { id: 'off', disabled: true }, 'Off'), h('input', { id: 'first' }), h('button', { id: 'b' }, 'B')));
    expect(document.activeElement?.id).toBe('first');
    expect(panelControls(panel.root).map((e) => e.id || e.className)).toEqual(['first', 'b', 'panel-close']);
  });

  it('moves the focus on from × to the first control when the panel draws its controls later', async () => {
    const { panel } = await withOpener(() => {});
    expect(document.activeElement?.className).toBe('panel-close');
    panel.body.append(h('input', { id: 'late' }));
    await settle();
    expect(document.activeElement?.id).toBe('late');
    // × chosen by Tab stays chosen through a later redraw.
    key('Tab');
    expect(document.activeElement?.className).toBe('panel-close');
    panel.body.append(h('button', {}, 'More'));
    await settle();
    expect(document.activeElement?.className).toBe('panel-close');
  });

  it('focuses the dialog itself when it has nothing to press, and Escape still closes it', async () => {
    await withOpener(() => {}, { noCloseButton: true });
    expect(document.activeElement?.id).toBe('p');
    key('Escape');
    expect(document.querySelector('#p')).toBeNull();
  });

  it('closes on Escape wherever the focus was left, unless busy, and gives the focus back', async () => {
    const { opener, panel } = await withOpener((p) => p.body.append(h('button', { id: 'b' }, 'B')));
    panel.setBusy(true);
    (document.activeElement as HTMLElement).blur();
    key('Escape');
    expect(document.querySelector('#p')).not.toBeNull();
    panel.setBusy(false);
    // A redraw drops the focused control: the new first one takes the focus.
    panel.body.replaceChildren(h('input', { id: 'again' }));
    await settle();
    expect(document.activeElement?.id).toBe('again');
    (document.activeElement as HTMLElement).blur();
    key('Escape');
    expect(document.querySelector('#p')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('keeps the page behind inert while open, and only the newest panel answers Escape', async () => {
    const { main, opener } = await withOpener((p) => p.body.append(h('button', { id: 'b' }, 'B')));
    expect(main.hasAttribute('inert')).toBe(true);
    const over = openPanel({ title: 'Over', id: 'over' });
    over.body.append(h('button', { id: 'yes' }, 'Yes'));
    await settle();
    expect(document.querySelector('#p')!.closest('[inert]')).not.toBeNull();
    key('Escape');
    expect(document.querySelector('#over')).toBeNull();
    expect(document.querySelector('#p')).not.toBeNull();
    expect(document.activeElement?.id).toBe('b');
    key('Escape');
    expect(document.querySelector('#p')).toBeNull();
    expect(main.hasAttribute('inert')).toBe(false);
    expect(document.activeElement).toBe(opener);
  });

  it('gives the focus to the menu when the item that opened the panel closed with it', async () => {
    const menu = h('details', { open: true }, h('summary', { id: 'menu' }, 'Menu'), h('button', { id: 'item' }, 'Item'));
    document.body.append(menu);
    document.querySelector<HTMLButtonElement>('#item')!.focus();
    const panel = openPanel({ title: 'T', id: 'p' });
    menu.open = false;
    await settle();
    panel.close();
    expect(document.activeElement?.id).toBe('menu');
  });

  it('asks beforeClose, and a refusal keeps the panel', async () => {
    let allow = false;
    await withOpener((p) => p.body.append(h('button', {}, 'B')), { beforeClose: () => allow });
    key('Escape');
    expect(document.querySelector('#p')).not.toBeNull();
    allow = true;
    key('Escape');
    expect(document.querySelector('#p')).toBeNull();
  });

  it('keeps Tab inside the panel, both ways', async () => {
    await withOpener((p) => p.body.append(h('input', { id: 'a' }), h('button', { id: 'b' }, 'B')));
    const order: string[] = [];
    for (let i = 0; i < 4; i++) {
      key('Tab');
      order.push(document.activeElement?.id || document.activeElement?.className || '');
    }
    expect(order).toEqual(['b', 'panel-close', 'a', 'b']);
    key('Tab', true);
    expect(document.activeElement?.id).toBe('a');
    key('Tab', true);
    expect(document.activeElement?.className).toBe('panel-close');
  });
});

describe('nextControl', () => {
  const [a, b, c] = ['a', 'b', 'c'].map((id) => h('button', { id }));
  it.each([
    [a, false, 'b'],
    [c, false, 'a'],
    [a, true, 'c'],
    [null, false, 'a'],
    [null, true, 'c'],
  ] as const)('from %s (back %s) goes to %s', (from, back, to) => {
    expect(nextControl([a, b, c], from, back)?.id).toBe(to);
  });
  it('has nowhere to go in an empty panel', () => expect(nextControl([], null, false)).toBeUndefined());
});

describe('confirmation dialog', () => {
  it('shows each detail as plain text under the question, and Reject answers no', async () => {
    const { confirmInPage } = await import('./confirm');
    const asked = confirmInPage('Confirm wallet action', 'Allow?', [['To', '0xabc'], ['Data', '<b>bold</b>']]);
    await settle();
    const dialog = document.querySelector('#confirm-wallet-action')!;
    expect([...dialog.querySelectorAll('dt')].map((e) => e.textContent)).toEqual(['To', 'Data']);
    expect(dialog.querySelector('[data-detail=Data]')!.textContent).toBe('<b>bold</b>');
    expect(dialog.querySelector('b')).toBeNull();
    // The focus, and so a reflexive Enter, is on Reject.
    expect(document.activeElement).toBe(dialog.querySelector('[data-answer=reject]'));
    document.querySelector<HTMLButtonElement>('[data-answer=reject]')!.click();
    expect(await asked).toBe(false);
  });
});

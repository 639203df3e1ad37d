// @vitest-environment happy-dom
// A control disabled while its work runs gets the keyboard focus back when
// it is enabled again, unless the person moved on or the focus is elsewhere.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { h } from './dom';
import { keepFocusThroughBusyControls } from './focus-keeper';

const settle = () => new Promise((r) => setTimeout(r, 0));
let stop: () => void = () => {};

beforeEach(() => {
  stop = keepFocusThroughBusyControls(document);
});
afterEach(() => {
  stop();
  document.body.textContent = '';
});

// The busy control, a second one, and disabling as the webview does it: the
// disabled control drops the focus to the body.
async function busy() {
  const work = h('button', { id: 'work' }, 'Work');
  const other = h('input', { id: 'other' });
  document.body.append(work, other);
  work.focus();
  await settle();
  work.blur();
  work.disabled = true;
  await settle();
  return { work, other };
}

describe('focus through busy controls', () => {
  it('comes back to the control when its work ends', async () => {
    const { work } = await busy();
    expect(document.activeElement).toBe(document.body);
    work.disabled = false;
    await settle();
    expect(document.activeElement).toBe(work);
  });

  it.each([
    ['the person moved to another control', ({ other }: { other: HTMLElement }) => other.focus(), 'other'],
    ['the control left the page', ({ work }: { work: HTMLElement }) => work.remove(), 'BODY'],
  ])('stays where it is when %s', async (_name, meanwhile, expected) => {
    const controls = await busy();
    meanwhile(controls);
    await settle();
    controls.work.disabled = false;
    await settle();
    const active = document.activeElement as HTMLElement;
    expect(active.id || active.tagName).toBe(expected);
  });

  it('never takes the focus to a control that did not have it', async () => {
    const idle = h('button', { id: 'idle' }, 'Idle');
    const field = h('input', { id: 'field' });
    document.body.append(idle, field);
    field.focus();
    idle.disabled = true;
    await settle();
    field.blur();
    idle.disabled = false;
    await settle();
    expect(document.activeElement).toBe(document.body);
  });
});

// Administration: moderators, allowed formats and tags (read from the chain's
// roles contract; this build has none deployed).
import type { AppContext } from '../context';
import { deployed, CONTRACTS } from '../config';
import { h } from '../ui/dom';

export function render(_ctx: AppContext): HTMLElement {
  const text = deployed(CONTRACTS.roles)
    ? 'Loading roles…'
    : 'No roles contract is configured in this build, so moderators, formats and tags cannot be managed here.';
  return h('section', { class: 'view', id: 'view-administration' }, h('h1', {}, 'Administration'), h('p', { class: 'view-state' }, text));
}

// The preview player on the desktop page: one area for the current preview
// with the release's name, the state text, the position, the album's files
// (peer-supplied names, set as text; the current one marked; a click plays
// it) and Stop. What it does at the boundary is PreviewControl's.
import type { AppContext } from './context';
import { PreviewControl, type PreviewTarget } from './lib/preview-control';
import { stateText, type PreviewFile } from './lib/preview-session';
import { h, replaceChildren } from './ui/dom';
import './preview-player.css';

/** "m:ss" of a position or duration in milliseconds. */
export function clock(ms: number): string {
  const s = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function fileName(f: PreviewFile | null | undefined, index: number): string {
  return typeof f?.name === 'string' && f.name !== '' ? f.name : `File ${index + 1}`;
}

function durationOf(f: PreviewFile | null | undefined): number | null {
  const d = f?.duration_ms ?? f?.durationMs;
  return typeof d === 'number' && Number.isFinite(d) && d > 0 ? d : null;
}

export class PreviewPlayer {
  readonly element: HTMLElement;
  readonly control: PreviewControl;
  private readonly title = h('h2', { class: 'preview-title' });
  private readonly state = h('p', { class: 'preview-state', role: 'status', 'aria-live': 'polite' });
  private readonly position = h('span', { class: 'preview-position' });
  private readonly stopButton = h('button', { class: 'small', type: 'button', onclick: () => void this.control.stop() }, 'Stop');
  private readonly files = h('ol', { class: 'preview-files', 'aria-label': 'Files of this preview' });
  // The list is drawn again only when it changes, so position updates never
  // take the keyboard focus away from a file button.
  private drawn = '';

  constructor(ctx: AppContext) {
    this.control = new PreviewControl(ctx.invoke, ctx.listen, () => this.render());
    this.element = h(
      'section',
      { class: 'preview-player', id: 'preview-player', 'aria-label': 'Preview', hidden: true },
      h('div', { class: 'preview-head' }, this.title, this.position, this.stopButton),
      this.state,
      this.files,
    );
  }

  play(target: PreviewTarget): Promise<void> {
    return this.control.play(target);
  }

  warm(contentHash: string): void {
    this.control.warm(contentHash);
  }

  private render(): void {
    const v = this.control.view;
    this.element.hidden = v === null;
    if (!v) return;
    this.title.textContent = this.control.target?.name ?? '';
    this.state.textContent = stateText(v);
    this.state.dataset.state = v.state;
    this.stopButton.disabled = !this.control.running;
    const total = durationOf(v.files[v.file]);
    this.position.textContent = total === null ? clock(v.positionMs) : `${clock(v.positionMs)} / ${clock(total)}`;
    const key = JSON.stringify([v.file, v.files.map((f, i) => [fileName(f, i), durationOf(f)])]);
    if (key === this.drawn) return;
    this.drawn = key;
    const buttons = [...this.files.querySelectorAll('button')];
    const focused = buttons.findIndex((b) => b === document.activeElement);
    replaceChildren(
      this.files,
      v.files.map((f, i) => {
        const current = i === v.file;
        const d = durationOf(f);
        return h(
          'li',
          { class: current ? 'current' : null },
          h(
            'button',
            { type: 'button', class: 'preview-file', 'aria-current': current ? 'true' : null, onclick: () => void this.control.playFile(i) },
            fileName(f, i),
            d === null ? null : h('span', { class: 'size' }, ` ${clock(d)}`),
          ),
        );
      }),
    );
    if (focused >= 0) this.files.querySelectorAll('button')[focused]?.focus();
  }
}

const players = new WeakMap<AppContext, PreviewPlayer>();

/** The page's one player, shown in `slot`. */
export function previewPlayer(ctx: AppContext, slot: HTMLElement): PreviewPlayer {
  let p = players.get(ctx);
  if (!p) {
    p = new PreviewPlayer(ctx);
    players.set(ctx, p);
  }
  if (p.element.parentElement !== slot) slot.append(p.element);
  return p;
}

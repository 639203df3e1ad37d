// What the preview player does at the boundary, apart from drawing: the one
// "preview-listen" subscription, preview_play with the counter raised first,
// the next file after the asked-for one ends, Stop, and warming on approach.
import { isFinal, PreviewTracker, type ListenEvent, type PreviewView } from './preview-session';

export type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
export type Listen = <T>(event: string, handler: (payload: T) => void) => Promise<() => void>;

export interface PreviewTarget {
  /** The release's name as the card shows it. */
  name: string;
  contentHash: string;
}

// Pointing at a Preview control again and again must not start a provider
// search each time: one warm per album in this span.
export const WARM_GAP_MS = 30_000;

function textOf(e: unknown, fallback: string): string {
  const t = typeof e === 'string' ? e : e instanceof Error ? e.message : '';
  return t.trim() === '' ? fallback : t;
}

export class PreviewControl {
  readonly tracker = new PreviewTracker();
  target: PreviewTarget | null = null;
  private subscribed: Promise<void> | null = null;
  private readonly warmed = new Map<string, number>();

  constructor(
    private readonly invoke: Invoke,
    private readonly listen: Listen,
    /** Called after every change of what is shown. */
    private readonly changed: () => void,
    private readonly now: () => number = () => Date.now(),
  ) {}

  get view(): PreviewView | null {
    return this.tracker.view;
  }

  /** Whether Stop has anything to stop. */
  get running(): boolean {
    const v = this.tracker.view;
    return v !== null && !isFinal(v.state);
  }

  private subscribe(): Promise<void> {
    this.subscribed ??= this.listen<ListenEvent>('preview-listen', (e) => this.onEvent(e)).then(
      () => {},
      // Without events the play still starts; the state stays at "finding".
      (e) => console.warn('preview-listen subscription failed', e),
    );
    return this.subscribed;
  }

  private onEvent(e: ListenEvent): void {
    const next = this.tracker.nextAfter(this.tracker.onEvent(e));
    this.changed();
    if (next) void this.playFile(next.file);
  }

  /** A release's preview from its first file. */
  play(target: PreviewTarget): Promise<void> {
    this.target = target;
    return this.playFile(0);
  }

  /** A file of the shown album, from its start. */
  async playFile(file: number): Promise<void> {
    const target = this.target;
    if (!target) return;
    await this.subscribe();
    const begun = this.tracker.beginPlay(target.contentHash, file);
    this.changed();
    try {
      // The events name no peer, so the page has no last peer to pass.
      const session = await this.invoke<number>('preview_play', {
        contentHash: target.contentHash,
        file,
        startMs: 0,
        lastPeer: null,
      });
      this.tracker.played(Number(session));
    } catch (e) {
      this.tracker.playFailed(begun.session, textOf(e, 'Preview failed.'));
    }
    this.changed();
  }

  async stop(): Promise<void> {
    try {
      await this.invoke('preview_stop');
    } catch (e) {
      this.tracker.stopFailed(textOf(e, 'Preview failed.'));
      this.changed();
    }
  }

  /** Best effort: the native side may look for peers before the click. */
  warm(contentHash: string): void {
    const at = this.now();
    const last = this.warmed.get(contentHash);
    if (last !== undefined && at - last < WARM_GAP_MS) return;
    this.warmed.set(contentHash, at);
    void this.invoke('preview_warm', { contentHash }).catch(() => {});
  }
}

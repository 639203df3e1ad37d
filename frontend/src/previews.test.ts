// The page's preview hosting wiring: when reconciles run, with what, and what
// the footer count follows.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppContext } from './context';
import { startPreviewHosting } from './previews';
import { createStore, initialState, previewFooterText } from './store';
import { fakeNative, type Answer } from './test/fake-native';

const H1 = `0x${'ab'.repeat(32)}`;
const reachable = { live: true, owned: true, reachableTcp: ['/ip4/198.51.100.7/tcp/14001'] };

function page(answers: Record<string, Answer> = {}) {
  let hosting = false;
  const n = fakeNative({
    preview_hosting_status: () => ({ hosting, offers: [] }),
    preview_hosting_set: (a) => void (hosting = a.enabled === true),
    preview_host_status: () => (hosting ? { active: 0, cap: 4 } : null),
    preview_offers_reconcile: { ok: { offers: 0, added: 0, withdrawn: 0, errors: [] } },
    ...answers,
  });
  const handlers: ((p: unknown) => void)[] = [];
  const store = createStore(initialState(true));
  const ctx = {
    store,
    desktop: true,
    invoke: n.invoke,
    listen: async <T>(event: string, fn: (p: T) => void) => {
      expect(event).toBe('preview-host');
      handlers.push(fn as (p: unknown) => void);
      return () => {};
    },
    reconcileOffers: async () => {},
  } as unknown as AppContext;
  startPreviewHosting(ctx);
  const reconciles = () => n.calls.filter((c) => c.cmd === 'preview_offers_reconcile').map((c) => c.args);
  return { n, ctx, store, handlers, reconciles };
}

describe('preview hosting on the page', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('reconciles 3 s after the last change of the catalogue or the reachability, and not before the catalogue is read', async () => {
    const p = page();
    p.store.set({ ipfs: { status: reachable, checked: true } });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(p.reconciles()).toEqual([]);

    p.store.set({ catalogue: { published: [], complete: false } });
    await vi.advanceTimersByTimeAsync(2_000);
    p.store.set({ catalogue: { published: [H1], complete: true } });
    await vi.advanceTimersByTimeAsync(2_999);
    expect(p.reconciles()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(p.reconciles()).toEqual([{ published: [H1], reachability: 'reachable' }]);

    // The same inputs again (a status check, a catalogue reload) are no change.
    p.store.set({ ipfs: { status: { ...reachable, peers: 9 }, checked: true } });
    p.store.set({ catalogue: { published: [H1], complete: true } });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(p.reconciles()).toHaveLength(1);

    // The node going down changes the reachability.
    p.store.set({ ipfs: { status: { live: false }, checked: true } });
    await vi.advanceTimersByTimeAsync(3_000);
    expect(p.reconciles()).toEqual([
      { published: [H1], reachability: 'reachable' },
      { published: [], reachability: 'unknown' },
    ]);
  });

  it('switching hosting on: the flag, one reconcile right away, then the footer counts', async () => {
    const p = page();
    await vi.advanceTimersByTimeAsync(0);
    expect(previewFooterText(p.store.get())).toBeNull();
    await p.n.invoke('preview_hosting_set', { enabled: true });
    await p.ctx.reconcileOffers();
    expect(p.n.names().slice(-4)).toEqual(['preview_hosting_set', 'preview_offers_reconcile', 'preview_hosting_status', 'preview_host_status']);
    expect(previewFooterText(p.store.get())).toBe('previews 0/4');

    // The host's events move the count; payloads that are not counts are ignored.
    p.handlers[0]({ active: 2, cap: 4 });
    expect(previewFooterText(p.store.get())).toBe('previews 2/4');
    p.handlers[0]({ active: '<b>9</b>', cap: 4 });
    p.handlers[0](null);
    expect(previewFooterText(p.store.get())).toBe('previews 2/4');
  });

  it('reads the hosting state kept from an earlier run at start', async () => {
    const p = page({ preview_hosting_status: { ok: { hosting: true, offers: [] } }, preview_host_status: { ok: null } });
    await vi.advanceTimersByTimeAsync(0);
    expect(p.store.get().hosting).toBe(true);
    // Not started yet: no count until a reconcile starts the host.
    expect(previewFooterText(p.store.get())).toBeNull();
    expect(p.reconciles()).toEqual([]);
  });

  it('never runs two reconciles at once', async () => {
    let inFlight = 0;
    let most = 0;
    const p = page({
      preview_offers_reconcile: async () => {
        most = Math.max(most, ++inFlight);
        await new Promise((r) => setTimeout(r, 5_000));
        inFlight--;
        return { errors: [] };
      },
    });
    p.store.set({ catalogue: { published: [], complete: true } });
    await vi.advanceTimersByTimeAsync(3_000);
    const a = p.ctx.reconcileOffers();
    const b = p.ctx.reconcileOffers();
    await vi.advanceTimersByTimeAsync(20_000);
    await Promise.all([a, b]);
    expect(most).toBe(1);
    expect(p.reconciles()).toHaveLength(2);
  });
});

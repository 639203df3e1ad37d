// Preview hosting on the desktop page: offers reconciled with the catalogue
// and the IPFS node's reachability (3 s after the last change, never two runs
// at once), the hosting switch's state and the host's active/cap count.
import { logRecord, LogLevel } from './bridge';
import type { AppContext } from './context';
import { hostCountOf, reconcileOffers, refreshHosting, type HostingDeps } from './lib/preview-hosting';
import { reachabilityOf, Reconciler } from './lib/preview-session';
import type { PageState } from './store';

function hostingDeps(ctx: AppContext): HostingDeps {
  return {
    invoke: ctx.invoke,
    nodeStatus: () => ctx.store.get().ipfs.status,
    catalogue: () => ctx.store.get().catalogue,
    onHosting: (hosting) => ctx.store.set({ hosting }),
    onHost: (previewHost) => ctx.store.set({ previewHost }),
    log: (line) => {
      console.warn(line);
      logRecord(LogLevel.Warn, line);
    },
  };
}

// What the reconcile's arguments are made of; a change of it is a change to follow.
function inputsKey(s: PageState): string {
  return JSON.stringify([reachabilityOf(s.ipfs.status), s.catalogue]);
}

export function startPreviewHosting(ctx: AppContext): void {
  if (!ctx.desktop) return;
  const deps = hostingDeps(ctx);
  const reconciler = new Reconciler(() => reconcileOffers(deps));
  ctx.reconcileOffers = () => reconciler.request();

  let last = '';
  ctx.store.subscribe((s) => {
    // Nothing to reconcile with before the catalogue has been read once.
    if (s.catalogue === null) return;
    const key = inputsKey(s);
    if (key === last) return;
    last = key;
    reconciler.changed();
  });

  // The state the native side kept from an earlier run, before any reconcile.
  void refreshHosting(deps);
  void ctx
    .listen<unknown>('preview-host', (p) => {
      const c = hostCountOf(p);
      if (c) ctx.store.set({ previewHost: c });
    })
    .catch(() => {});
}

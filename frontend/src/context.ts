// What every area of the page is handed: the state, the native roads and the catalogue.
import { invoke, isDesktopApp, listen } from './bridge';
import { CeramicCatalogueClient, type CatalogueClient } from './catalogue';
import { LOCAL_CERAMIC, CERAMIC_ENDPOINTS } from './config';
import { routedFetch } from './lib/http-route';
import { ledgerReader, type LedgerReader } from './ledger';
import { formatsReader, rolesReader, type FormatsReader, type RolesReader } from './roles';
import { createStore, initialState, type Store } from './store';
import type { Invoke } from './library-folder';
import type { Listen } from './transfers';

export interface AppContext {
  store: Store;
  desktop: boolean;
  invoke: Invoke;
  listen: Listen;
  http(url: string, init?: RequestInit): Promise<Response>;
  catalogue: CatalogueClient;
  /** Whose wallet may moderate or administer; read after sign-in. */
  roles: RolesReader;
  /** The moderation ledger's reads: what is decided, and by whom. */
  ledger: LedgerReader;
  /** The format names the upload forms offer: the roles contract's when it is deployed. */
  formats: FormatsReader;
  /** Re-runs the node starts (after sign-in and a change of the library folder). */
  restartNodes(): void;
  /** Runs the preview offers reconcile now (never overlapping a running one). */
  reconcileOffers(): Promise<void>;
  /** Opens a view by name. */
  showView(name: string): void;
}

export function createContext(catalogue?: CatalogueClient, roles?: RolesReader, ledger?: LedgerReader): AppContext {
  const desktop = isDesktopApp();
  const http = (url: string, init?: RequestInit) =>
    routedFetch({ invoke, fetch: (u, i) => fetch(u, i), desktop }, url, init);
  const theLedger = ledger ?? ledgerReader(http);
  const formats = formatsReader(http);
  const ceramic = (endpoint: string, fallbacks: readonly string[]) =>
    new CeramicCatalogueClient(endpoint, http, fallbacks, undefined, undefined, theLedger, formats);
  return {
    store: createStore(initialState(desktop)),
    desktop,
    invoke,
    listen,
    http,
    catalogue: catalogue ?? (desktop ? ceramic(LOCAL_CERAMIC, CERAMIC_ENDPOINTS) : ceramic(CERAMIC_ENDPOINTS[0]!, CERAMIC_ENDPOINTS.slice(1))),
    roles: roles ?? rolesReader(http),
    ledger: theLedger,
    formats,
    restartNodes: () => {},
    reconcileOffers: async () => {},
    showView: () => {},
  };
}

/**
 * A view's catalogue read that failed is tried again once the local Ceramic
 * node comes up: the node often starts after the page.
 */
export function retryWhenCeramicLive(ctx: Pick<AppContext, 'store'>, failed: () => boolean, load: () => Promise<void>): void {
  let wasLive = false;
  ctx.store.subscribe((s) => {
    const live = !!s.ceramic.status?.live;
    if (live && !wasLive && failed()) void load();
    wasLive = live;
  });
}

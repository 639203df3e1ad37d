// What every area of the page is handed: the state, the native roads and the catalogue.
import { invoke, isDesktopApp, listen } from './bridge';
import { CeramicCatalogueClient, type CatalogueClient } from './catalogue';
import { LOCAL_CERAMIC, CERAMIC_ENDPOINTS } from './config';
import { routedFetch } from './lib/http-route';
import { rolesReader, type RolesReader } from './roles';
import { createStore, type Store } from './store';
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
  /** Re-runs the node starts (after sign-in and a change of the library folder). */
  restartNodes(): void;
  /** Runs the preview offers reconcile now (never overlapping a running one). */
  reconcileOffers(): Promise<void>;
  /** Opens a view by name. */
  showView(name: string): void;
}

export function createContext(catalogue?: CatalogueClient, roles?: RolesReader): AppContext {
  const desktop = isDesktopApp();
  const http = (url: string, init?: RequestInit) =>
    routedFetch({ invoke, fetch: (u, i) => fetch(u, i), desktop }, url, init);
  return {
    store: createStore({
      desktop,
      ipfs: { status: null, checked: false },
      ceramic: { status: null, checked: false },
      wallet: null,
      signedIn: false,
      role: 'none',
      hosting: false,
      previewHost: null,
      catalogue: null,
    }),
    desktop,
    invoke,
    listen,
    http,
    catalogue: catalogue ?? new CeramicCatalogueClient(desktop ? LOCAL_CERAMIC : CERAMIC_ENDPOINTS[0], http),
    roles: roles ?? rolesReader(http),
    restartNodes: () => {},
    reconcileOffers: async () => {},
    showView: () => {},
  };
}

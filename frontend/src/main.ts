// The entry script: fonts and styles, the frame, and on the desktop the node
// watch, the wallet provider and preview hosting. Everything else is
// loaded on first use.
import '@fontsource/ibm-plex-sans/400.css';
import '@fontsource/ibm-plex-sans/500.css';
import '@fontsource/ibm-plex-sans/600.css';
import '@fontsource/ibm-plex-mono/400.css';
import '@fontsource/ibm-plex-mono/500.css';
import './style.css';
import { mountApp } from './app';
import { RPC_URLS } from './config';
import { createContext } from './context';
import { startNodeWatch } from './nodes';
import { startPreviewHosting } from './previews';
import { confirmInPage } from './ui/confirm';
import { keepFocusThroughBusyControls } from './ui/focus-keeper';
import { refreshWallet } from './wallet';
import { installDesktopWalletProvider } from './wallet-provider';
import { hasStoredSession } from './ceramic/session';
import type { AppContext } from './context';
import { loadRole } from './roles';

/** A catalogue session kept from an earlier run signs the page in again; its code loads only then. */
async function resumeSession(ctx: AppContext): Promise<void> {
  if (!hasStoredSession(localStorage)) return;
  const { restoreSignIn } = await import('./session');
  if (await restoreSignIn(ctx.store)) {
    const address = ctx.store.get().wallet?.address;
    if (address) void loadRole(ctx.roles, ctx.store, address);
  }
}

const root = document.getElementById('app');
if (root) {
  keepFocusThroughBusyControls();
  const ctx = createContext();
  mountApp(root, ctx);
  if (ctx.desktop) {
    // The provider first: the node watch reads its bootstrap peers through it.
    void installDesktopWalletProvider({ invoke: ctx.invoke, confirm: confirmInPage, desktop: true, rpcUrls: RPC_URLS })
      .catch(() => null)
      .finally(() => {
        startNodeWatch(ctx);
        void refreshWallet(ctx.invoke, ctx.store).then(() => resumeSession(ctx));
      });
    startPreviewHosting(ctx);
  }
}

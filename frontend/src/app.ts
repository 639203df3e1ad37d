// The application frame: header with logo, views, menu and version; the
// view area; the footer with the two nodes and the preview hosting count.
import { messageOr } from './bridge';
import { APP_VERSION } from './config';
import type { AppContext } from './context';
import { nodeText, previewFooterText, VIEWS, viewVisible, type ViewName } from './store';
import { h, replaceChildren, VIEW_SHOWN } from './ui/dom';
import { renderReleases } from './views/releases';

const VIEW_LABELS: Record<ViewName, string> = {
  releases: 'Releases',
  upload: 'Upload',
  'my-uploads': 'My uploads',
  moderation: 'Moderation',
  administration: 'Administration',
};

// Each lazy view is its own chunk, loaded the first time it is opened.
const LAZY: Record<Exclude<ViewName, 'releases'>, () => Promise<{ render(ctx: AppContext): HTMLElement }>> = {
  upload: () => import('./views/UploadForm'),
  'my-uploads': () => import('./views/MyPendingUploads'),
  moderation: () => import('./views/ModerationQueue'),
  administration: () => import('./views/Administration'),
};

/**
 * The menu item an arrow, Home or End key moves to from item `at` (-1: the
 * menu's button), or null when the key is not the menu's.
 */
export function menuKeyTarget(key: string, at: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case 'ArrowDown':
      return at < 0 ? 0 : (at + 1) % count;
    case 'ArrowUp':
      return at < 0 ? count - 1 : (at - 1 + count) % count;
    case 'Home':
      return at < 0 ? null : 0;
    case 'End':
      return at < 0 ? null : count - 1;
    default:
      return null;
  }
}

export function mountApp(root: HTMLElement, ctx: AppContext): void {
  const nav = h('nav', { class: 'views', 'aria-label': 'Views' });
  const main = h('main', { id: 'main-content', tabindex: '-1' });
  // Named for screen readers without a tooltip: a tooltip left over from this
  // button would cover the close button of the panel it opens.
  const versionButton = h(
    'button',
    { class: 'version', id: 'app-version', 'aria-label': `Updates and diagnostics (version ${APP_VERSION})`, onclick: () => void openUpdates() },
    `v${APP_VERSION}`,
  );
  const walletButton = h('button', { class: 'wallet-button', id: 'wallet-button', onclick: () => void openWallet() }, 'Wallet');
  const menu = h('details', { class: 'menu' });
  const menuList = h('div', { class: 'menu-list', role: 'menu' });
  menu.append(h('summary', { 'aria-label': 'Menu' }, 'Menu'), menuList);
  // The menu closes as other menus do: on a click outside it, or on Escape
  // (the focus goes back to its button).
  document.addEventListener('click', (e) => {
    if (menu.open && !(e.target instanceof Node && menu.contains(e.target))) menu.open = false;
  });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || !menu.open) return;
    menu.open = false;
    menu.querySelector('summary')?.focus();
  });
  // A menu's own keys, as its role promises them to screen-reader users:
  // arrows move between the items (opening the menu from its button), Home
  // and End go to the first and the last.
  menu.addEventListener('keydown', (e) => {
    const items = [...menuList.querySelectorAll<HTMLButtonElement>('button')];
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const to = menuKeyTarget(e.key, at, items.length);
    if (to === null) return;
    e.preventDefault();
    menu.open = true;
    items[to]?.focus();
  });
  const menuItem = (label: string, fn: () => void) =>
    h('button', { role: 'menuitem', onclick: () => { menu.open = false; fn(); } }, label);
  const signButton = menuItem('Sign in', () => void toggleSignIn());
  menuList.append(
    menuItem('Wallet', () => void openWallet()),
    menuItem('Library folder', () => void openLibrary()),
    menuItem('Preferences', () => void openPrefs()),
    signButton,
    menuItem('Updates and diagnostics', () => void openUpdates()),
  );

  const ipfsText = h('span', { class: 'node', id: 'footer-ipfs' });
  const ceramicText = h('span', { class: 'node', id: 'footer-ceramic' });
  const previewsText = h('span', { class: 'node', id: 'footer-previews' });
  const footer = h('footer', { class: 'app-footer' }, ipfsText, ceramicText, previewsText);
  if (!ctx.desktop) {
    replaceChildren(footer, h('span', {}, 'Web catalogue — the desktop app runs its own IPFS and Ceramic nodes.'));
  }

  const header = h(
    'header',
    { class: 'app-header' },
    h('a', { class: 'brand', href: '#releases', onclick: (e: Event) => { e.preventDefault(); show('releases'); } },
      h('img', { src: '/qmlogo.svg', alt: '', width: 28, height: 28 }), h('span', {}, 'Quillmarsh')),
    nav,
    h('div', { class: 'header-end' }, walletButton, menu, versionButton),
  );
  replaceChildren(root, header, main, footer);

  let current: ViewName = 'releases';
  const rendered = new Map<ViewName, HTMLElement>();
  let showToken = 0;

  async function show(name: ViewName) {
    if (!viewVisible(name, ctx.store.get())) name = 'releases';
    current = name;
    const token = ++showToken;
    drawNav();
    let el = rendered.get(name);
    if (!el) {
      if (name === 'releases') {
        el = renderReleases(ctx);
      } else {
        replaceChildren(main, h('section', { class: 'view' }, h('h1', {}, VIEW_LABELS[name]), h('p', { class: 'view-state' }, 'Loading…')));
        try {
          el = (await LAZY[name]()).render(ctx);
        } catch (e) {
          el = h('section', { class: 'view' }, h('h1', {}, VIEW_LABELS[name]),
            h('p', { class: 'view-state error' }, `This view could not be loaded: ${messageOr(e, 'its script did not load.')}`));
        }
      }
      rendered.set(name, el);
    }
    if (token !== showToken) return;
    // A view opened from inside the one it replaces (a button in it) took
    // the focus away with it: the new view's heading gets it, so the next
    // Tab goes on from there rather than from the top of the window.
    // The first view, at start, leaves the focus where the window puts it.
    const lost =
      main.firstChild !== null &&
      (document.activeElement === null || document.activeElement === document.body || main.contains(document.activeElement));
    replaceChildren(main, el);
    el.dispatchEvent(new Event(VIEW_SHOWN));
    if (lost) {
      const heading = el.querySelector<HTMLElement>('h1') ?? main;
      if (!heading.hasAttribute('tabindex')) heading.setAttribute('tabindex', '-1');
      heading.focus();
    }
  }
  ctx.showView = (name) => void show(name as ViewName);

  // Every store change redraws the tabs; the buttons stay the same elements
  // while the same views are offered, so a tab holding the keyboard focus
  // keeps it (the node watch changes the store every few seconds).
  function drawNav() {
    const s = ctx.store.get();
    const visible = VIEWS.filter((v) => viewVisible(v, s));
    const shown = [...nav.querySelectorAll<HTMLButtonElement>('button[data-view]')];
    if (shown.map((b) => b.dataset.view).join() !== visible.join()) {
      const focusedView = nav.contains(document.activeElement) ? (document.activeElement as HTMLElement).dataset.view : undefined;
      replaceChildren(nav, visible.map((v) => h('button', { class: 'tab', 'data-view': v, onclick: () => void show(v) }, VIEW_LABELS[v])));
      if (focusedView) nav.querySelector<HTMLElement>(`[data-view="${focusedView}"]`)?.focus();
    }
    for (const b of nav.querySelectorAll<HTMLButtonElement>('button[data-view]')) {
      const active = b.dataset.view === current;
      b.className = active ? 'tab active' : 'tab';
      if (active) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
  }

  ctx.store.subscribe((s) => {
    if (ctx.desktop) {
      ipfsText.textContent = nodeText('IPFS', s.ipfs);
      ipfsText.dataset.live = String(!!s.ipfs.status?.live);
      ipfsText.title = s.ipfs.error ?? s.ipfs.status?.message ?? '';
      ceramicText.textContent = nodeText('Ceramic', s.ceramic);
      ceramicText.dataset.live = String(!!s.ceramic.status?.live);
      ceramicText.title = s.ceramic.error ?? s.ceramic.status?.message ?? '';
      const previews = previewFooterText(s);
      previewsText.textContent = previews ?? '';
      previewsText.hidden = previews === null;
    }
    const w = s.wallet;
    walletButton.textContent = !w || !w.exists ? 'Wallet' : w.unlocked && w.address ? `${w.address.slice(0, 6)}…${w.address.slice(-4)}` : 'Wallet locked';
    signButton.textContent = s.signedIn ? 'Sign out' : 'Sign in';
    if (!viewVisible(current, s)) void show('releases');
    else drawNav();
  });

  async function openWallet() {
    (await import('./wallet-panel')).openWalletPanel(ctx);
  }
  async function openLibrary() {
    (await import('./library-panel')).openLibraryPanel(ctx);
  }
  async function openPrefs() {
    (await import('./views/ProfileDesktopPrefs')).openPrefsPanel(ctx);
  }
  async function openUpdates() {
    (await import('./update-panel')).openUpdatePanel(ctx);
  }
  async function toggleSignIn() {
    (await import('./session')).toggleSignIn(ctx);
  }

  void show('releases');
}

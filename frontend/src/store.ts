// The page's shared state, with listeners: what the frame shows and what
// decides which views are open.
import type { NodeStatus } from './lib/node-watch';

export interface WalletStatus {
  exists: boolean;
  unlocked: boolean;
  address: string | null;
  confirmSignatures: boolean;
  autoSendRewards: boolean;
}

export type Role = 'none' | 'moderator' | 'administrator';

export interface NodeView {
  status: NodeStatus | null;
  error?: string;
  checked: boolean;
}

export interface PageState {
  desktop: boolean;
  ipfs: NodeView;
  ceramic: NodeView;
  wallet: WalletStatus | null;
  walletError?: string;
  signedIn: boolean;
  role: Role;
  hosting: boolean;
  previewHost: { active: number; cap: number } | null;
  /** The catalogue's published content hashes, null until it was first read. */
  catalogue: { published: string[]; complete: boolean } | null;
}

type Listener = (s: PageState) => void;

/** What the page knows before its first status read. */
export function initialState(desktop: boolean): PageState {
  return {
    desktop,
    ipfs: { status: null, checked: false },
    ceramic: { status: null, checked: false },
    wallet: null,
    signedIn: false,
    role: 'none',
    hosting: false,
    previewHost: null,
    catalogue: null,
  };
}

export function createStore(initial: PageState) {
  let state = initial;
  const listeners = new Set<Listener>();
  return {
    get: () => state,
    set(patch: Partial<PageState>) {
      state = { ...state, ...patch };
      for (const l of Array.from(listeners)) l(state);
    },
    subscribe(l: Listener): () => void {
      listeners.add(l);
      l(state);
      return () => listeners.delete(l);
    },
  };
}

export type Store = ReturnType<typeof createStore>;

export type ViewName = 'releases' | 'upload' | 'my-uploads' | 'moderation' | 'administration';
export const VIEWS: ViewName[] = ['releases', 'upload', 'my-uploads', 'moderation', 'administration'];

/** Which views a person may open now. */
export function viewVisible(view: ViewName, s: Pick<PageState, 'desktop' | 'signedIn' | 'role'>): boolean {
  switch (view) {
    case 'releases':
      return true;
    case 'upload':
    case 'my-uploads':
      return s.desktop && s.signedIn;
    case 'moderation':
      return s.desktop && s.signedIn && (s.role === 'moderator' || s.role === 'administrator');
    case 'administration':
      return s.desktop && s.signedIn && s.role === 'administrator';
  }
}

/** The footer's words for one node. */
export function nodeText(name: string, n: NodeView): string {
  if (!n.checked) return `${name}: starting…`;
  if (n.status && n.status.live) return `${name}: live`;
  if (n.status) return `${name}: not running`;
  return `${name}: unknown`;
}

/** "previews active/cap", only while hosting and with a cap above 0. */
export function previewFooterText(s: Pick<PageState, 'hosting' | 'previewHost'>): string | null {
  if (!s.hosting || !s.previewHost || !(s.previewHost.cap > 0)) return null;
  return `previews ${s.previewHost.active}/${s.previewHost.cap}`;
}

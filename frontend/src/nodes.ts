// The footer's node watch on the desktop: both nodes started at page start,
// then checked on the watch's schedule.
import { logRecord, LogLevel } from './bridge';
import { CONTRACTS, deployed } from './config';
import type { AppContext } from './context';
import { startNode, watchLoop, type NodeWatchDeps } from './lib/node-watch';
import { ethereumProvider } from './wallet-provider';

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

async function registryPeers(kind: string): Promise<string[]> {
  // Without a registry there is nothing to read, and no chain code to load.
  if (!deployed(CONTRACTS.nodeRegistry)) return [];
  const { readBootstrapPeers } = await import('./chain');
  return readBootstrapPeers(ethereumProvider(), kind);
}

export function startNodeWatch(ctx: AppContext): void {
  if (!ctx.desktop) return;
  const make = (which: 'ipfs' | 'ceramic'): NodeWatchDeps => ({
    startCommand: which === 'ipfs' ? 'kubo_start' : 'ceramic_start',
    statusCommand: which === 'ipfs' ? 'kubo_status' : 'ceramic_status',
    invoke: ctx.invoke,
    bootstrapPeers: () => registryPeers(which === 'ipfs' ? 'KuboMultiaddr' : 'ReconMultiaddr'),
    sleep,
    // The page reads its catalogue from the local Ceramic node on the desktop.
    wanted: () => true,
    onStatus: (status, error) => ctx.store.set({ [which]: { status, error, checked: true } }),
    logError: (line) => {
      console.error(line);
      logRecord(LogLevel.Warn, line);
    },
  });
  const ipfs = make('ipfs');
  const ceramic = make('ceramic');
  const startBoth = () => {
    void startNode(ceramic);
    void startNode(ipfs);
  };
  ctx.restartNodes = startBoth;
  startBoth();
  void watchLoop(ceramic);
  void watchLoop(ipfs);
}

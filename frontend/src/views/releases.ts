// The releases view: the published catalogue, with downloads on the desktop.
import { messageOr, openUrl } from '../bridge';
import type { Release } from '../catalogue';
import { GATEWAY_ORIGIN, LOCAL_IPFS_API, LOCAL_IPFS_GATEWAY } from '../config';
import { retryWhenCeramicLive, type AppContext } from '../context';
import { runInto, StepError } from '../library-folder';
import { publishedHashes } from '../lib/preview-hosting';
import { sizeText } from '../lib/size-text';
import { boundedJson } from '../lib/bounded-body';
import { amendActions } from '../release-amend-actions';
import { h, replaceChildren, statusLine } from '../ui/dom';
import type { ReleaseFile } from '../transfers';

interface LsLink {
  Name: string;
  Hash: string;
  Size: number;
  Type: number;
}

// One folder's listing from the local node: thousands of entries fit.
const MAX_LISTING_BYTES = 16 * 1024 * 1024;

export const LIST_ADVICE = 'The local IPFS node could not read it: check that IPFS is live in the footer, then try again (or "Download and pin" it first).';

/** The release's files, walked through the IPFS API in listing order. */
export async function listReleaseFiles(ctx: AppContext, cid: string): Promise<ReleaseFile[]> {
  const out: ReleaseFile[] = [];
  const walk = async (hash: string, prefix: string, depth: number) => {
    if (depth > 16) throw new StepError('The release folder nests too deep.');
    const res = await ctx.http(`${LOCAL_IPFS_API}/api/v0/ls?arg=${encodeURIComponent(hash)}`, { method: 'POST' }).catch(() => {
      throw new StepError(`Could not list the release: the local IPFS node did not answer. ${LIST_ADVICE}`);
    });
    if (!res.ok) throw new StepError(`Could not list the release: HTTP ${res.status}. ${LIST_ADVICE}`);
    const body = (await boundedJson(res, MAX_LISTING_BYTES).catch(() => null)) as { Objects?: { Links?: unknown }[] } | null;
    const links = body?.Objects?.[0]?.Links;
    if (!Array.isArray(links)) throw new StepError(`Could not list the release: the node sent no listing. ${LIST_ADVICE}`);
    for (const link of links as LsLink[]) {
      if (typeof link?.Name !== 'string' || typeof link.Hash !== 'string') continue;
      const path = prefix === '' ? link.Name : `${prefix}/${link.Name}`;
      if (link.Type === 1) {
        await walk(link.Hash, path, depth + 1);
      } else {
        const url = `${LOCAL_IPFS_GATEWAY}/ipfs/${cid}/${path.split('/').map(encodeURIComponent).join('/')}`;
        out.push({ path, size: link.Size, url });
      }
    }
  };
  await walk(cid, '', 0);
  return out;
}

// The Preview control of a release with a content hash, on the desktop only;
// the player's script is loaded on first use and shown in `slot`.
function previewButton(ctx: AppContext, r: Release, slot: HTMLElement): HTMLElement | null {
  const hash = r.contentHash;
  if (!ctx.desktop || !hash) return null;
  const player = async () => (await import('../preview-player')).previewPlayer(ctx, slot);
  const warm = () => void player().then((p) => p.warm(hash), () => {});
  const play = () =>
    player()
      .then((p) => p.play({ name: `${r.artist} — ${r.album || '(untitled)'}`, contentHash: hash }))
      .catch((e) => console.warn('preview player failed to load', e));
  return h(
    'button',
    {
      class: 'preview-button',
      type: 'button',
      onclick: () => void play(),
      onmouseenter: warm,
      onfocus: warm,
    },
    'Preview',
  );
}

/**
 * Saves a release as one zip or tar archive, with an Abort button next to
 * its status line while it runs; answers the text to show when it ends.
 */
export async function saveArchiveOf(ctx: AppContext, r: Release, format: 'zip' | 'tar', note: HTMLElement): Promise<string> {
  if (!ctx.desktop) throw new StepError('Folder downloads require the desktop app.');
  const { saveReleaseArchive } = await import('../transfers');
  let abort!: () => void;
  const aborted = new Promise<void>((res) => (abort = res));
  const abortButton = h('button', { class: 'small', 'data-action': 'abort-save', onclick: () => abort() }, 'Abort');
  note.after(abortButton);
  try {
    await saveReleaseArchive(ctx.invoke, ctx.listen, {
      fileName: `${r.artist} - ${r.album}.${format}`,
      url: `${LOCAL_IPFS_GATEWAY}/ipfs/${r.cid}?format=tar`,
      rootDirName: `${r.artist} - ${r.album}`,
      fileKey: r.key,
      format,
      aborted,
      progress: (p) => {
        note.textContent = `Saving… ${p.files} files, ${sizeText(p.bytes)}`;
      },
    });
  } finally {
    abortButton.remove();
  }
  return 'Saved.';
}

function releaseCard(ctx: AppContext, r: Release, slot: HTMLElement, reload: () => void): HTMLElement {
  const amend = amendActions(ctx, r, reload);
  const note = statusLine('note');
  const run = (fn: () => Promise<string>, fallback: string) => runInto(note, fallback)(fn);
  const toFolder = () =>
    run(async () => {
      const { downloadReleaseToFolder, downloadProgressText, downloadResultText } = await import('../transfers');
      let stop = false;
      const stopButton = h('button', { class: 'small', 'data-action': 'stop-download', onclick: () => { stop = true; stopButton.disabled = true; stopButton.textContent = 'Stopping after this file…'; } }, 'Stop');
      try {
        const result = await downloadReleaseToFolder(ctx.invoke, ctx.desktop, {
          suggestedName: `${r.artist} - ${r.album}`,
          rootCid: r.cid,
          releaseKey: r.key,
          contentHash: r.contentHash,
          listFiles: () => {
            note.textContent = 'Reading the release\'s file list…';
            return listReleaseFiles(ctx, r.cid);
          },
          stopRequested: () => stop,
          progress: (p) => {
            if (!stopButton.isConnected) note.after(stopButton);
            note.textContent = downloadProgressText(p);
          },
        });
        if (!result) return 'Folder selection cancelled.';
        return downloadResultText(result);
      } finally {
        stopButton.remove();
      }
    }, 'The download failed.');
  const toArchive = (format: 'zip' | 'tar') =>
    run(async () => {
      const { archiveFailureText } = await import('../transfers');
      try {
        return await saveArchiveOf(ctx, r, format, note);
      } catch (e) {
        throw new StepError(archiveFailureText(e));
      }
    }, 'The archive could not be saved.');
  const pinRelease = () =>
    run(async () => {
      const { downloadAndPin } = await import('../transfers');
      const pinned = await downloadAndPin(ctx.invoke, ctx.desktop, GATEWAY_ORIGIN, r);
      return pinned.alreadyPinned
        ? 'Already pinned on this computer.'
        : `Pinned on this computer (${sizeText(pinned.bytes)}).`;
    }, 'The release could not be pinned.');
  const openOnGateway = () =>
    run(async () => {
      await openUrl(`${GATEWAY_ORIGIN}/ipfs/${r.cid}/`);
      return '';
    }, 'The link could not be opened.');
  return h(
    'li',
    { class: 'release' },
    h('div', { class: 'release-title' }, h('strong', {}, r.album || '(untitled)'), ' — ', r.artist),
    h('div', { class: 'release-meta' }, [[r.format, ...(r.formats ?? []).map((f) => f.format)].filter(Boolean).join(', '), r.license].filter(Boolean).join(' · ')),
    r.tags.length ? h('div', { class: 'tags' }, r.tags.map((t) => h('span', { class: 'tag' }, t))) : null,
    h(
      'div',
      { class: 'actions' },
      previewButton(ctx, r, slot),
      h('button', { onclick: () => void toFolder() }, 'Download to folder'),
      h('button', { onclick: () => void toArchive('zip') }, 'Save as zip'),
      h('button', { onclick: () => void toArchive('tar') }, 'Save as tar'),
      h('button', { onclick: () => void pinRelease() }, 'Download and pin'),
      h('button', { onclick: () => void openOnGateway() }, 'Open on the gateway'),
      amend?.buttons,
    ),
    note,
    amend?.panel,
  );
}

export function renderReleases(ctx: AppContext): HTMLElement {
  const list = h('ul', { class: 'release-list' });
  const state = h('p', { class: 'view-state', id: 'releases-state' }, 'Loading the catalogue…');
  const refresh = h('button', { class: 'small', onclick: () => void load() }, 'Reload');
  // The preview player's place: above the list, so it stays while the list reloads.
  const slot = h('div', { id: 'preview-slot' });
  const section = h('section', { class: 'view', id: 'view-releases' }, h('div', { class: 'view-head' }, h('h1', {}, 'Releases'), refresh), slot, state, list);
  let failed = false;
  const load = async () => {
    failed = false;
    state.textContent = 'Loading the catalogue…';
    replaceChildren(list);
    try {
      const { releases, complete } = await ctx.catalogue.listReleases();
      ctx.store.set({ catalogue: { published: publishedHashes(releases), complete } });
      if (releases.length === 0) {
        state.textContent = complete
          ? 'The catalogue is empty: no releases have been published yet.'
          : 'No releases could be loaded yet; part of the catalogue is still missing.';
      } else {
        state.textContent = `${releases.length} release${releases.length === 1 ? '' : 's'}${complete ? '' : ' (catalogue still loading)'}`;
        replaceChildren(list, releases.map((r) => releaseCard(ctx, r, slot, () => void load())));
      }
    } catch (e) {
      failed = true;
      ctx.store.set({ catalogue: { published: [], complete: false } });
      state.textContent = messageOr(e, 'The catalogue cannot be reached.');
    }
  };
  retryWhenCeramicLive(ctx, () => failed, load);
  void load();
  return section;
}

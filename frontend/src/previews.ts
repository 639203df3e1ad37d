// Preview hosting as the footer shows it: the hosting switch's state and the
// host's active/cap count, from the status commands and the "preview-host" event.
import type { AppContext } from './context';

export function watchPreviewHost(ctx: AppContext): void {
  if (!ctx.desktop) return;
  const read = async () => {
    try {
      const s = await ctx.invoke<{ hosting: boolean }>('preview_hosting_status');
      ctx.store.set({ hosting: s.hosting === true });
      if (!s.hosting) return;
      const host = await ctx.invoke<{ active: number; cap: number }>('preview_host_status');
      ctx.store.set({ previewHost: { active: Number(host.active) || 0, cap: Number(host.cap) || 0 } });
    } catch {
      // Unavailable: the footer shows no preview count.
      ctx.store.set({ previewHost: null });
    }
  };
  void read();
  void ctx
    .listen<{ active: number; cap: number }>('preview-host', (p) => {
      if (!p || typeof p !== 'object') return;
      ctx.store.set({ previewHost: { active: Number(p.active) || 0, cap: Number(p.cap) || 0 } });
    })
    .catch(() => {});
}

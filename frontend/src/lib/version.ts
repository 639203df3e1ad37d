// Version texts of the update manifest.

/** major.minor.patch of a text such as "v4.8.0" or "4.8.0-rc1"; null when it is none. */
export function parseVersion(text: unknown): [number, number, number] | null {
  if (typeof text !== 'string') return null;
  const m = /^\s*v?(\d{1,9})\.(\d{1,9})\.(\d{1,9})(?:[-+][0-9A-Za-z.-]*)?\s*$/.exec(text);
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

export function newerThan(a: string, b: string): boolean {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return false;
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] > y[i];
  return false;
}

/** The published version of the manifest, wherever this platform's entry keeps it. */
export function manifestVersion(manifest: unknown): string | null {
  if (typeof manifest !== 'object' || manifest === null) return null;
  const m = manifest as Record<string, any>;
  for (const v of [m.platforms?.linux?.version, m.linux?.version, m.version]) if (parseVersion(v)) return v as string;
  return null;
}

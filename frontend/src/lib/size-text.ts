// Byte counts in words a person reads at a glance: a cover of a few KiB
// must not read as "0.0 MiB".

const UNITS = ['KiB', 'MiB', 'GiB', 'TiB'];

export function sizeText(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '? bytes';
  if (bytes < 1024) return `${Math.round(bytes)} byte${Math.round(bytes) === 1 ? '' : 's'}`;
  let v = bytes;
  let unit = -1;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  // One decimal while it tells something; whole numbers once the value is large.
  return `${v < 100 ? v.toFixed(1) : Math.round(v).toString()} ${UNITS[unit]}`;
}

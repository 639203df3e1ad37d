// The frame's pure rules: views, footer texts, the diagnostics merge and versions.
import { describe, expect, it } from 'vitest';
import { menuKeyTarget } from './app';
import { buildDiagnostics } from './diagnostics';
import { manifestVersion, newerThan } from './lib/version';
import { nodeText, previewFooterText, viewVisible, type Role, type ViewName } from './store';
import { fakeNative } from './test/fake-native';

describe('views', () => {
  const cases: [ViewName, boolean, boolean, Role, boolean][] = [
    ['releases', false, false, 'none', true],
    ['upload', false, true, 'administrator', false],
    ['upload', true, false, 'none', false],
    ['upload', true, true, 'none', true],
    ['my-uploads', true, true, 'none', true],
    ['moderation', true, true, 'none', false],
    ['moderation', true, true, 'moderator', true],
    ['moderation', true, true, 'administrator', true],
    ['moderation', false, true, 'moderator', false],
    ['administration', true, true, 'moderator', false],
    ['administration', true, true, 'administrator', true],
    ['administration', true, false, 'administrator', false],
  ];
  it.each(cases)('%s (desktop %s, signed in %s, %s) visible: %s', (view, desktop, signedIn, role, visible) => {
    expect(viewVisible(view, { desktop, signedIn, role })).toBe(visible);
  });
});

describe('menu keys', () => {
  it.each([
    ['ArrowDown', -1, 0],
    ['ArrowDown', 2, 3],
    ['ArrowDown', 4, 0],
    ['ArrowUp', -1, 4],
    ['ArrowUp', 0, 4],
    ['Home', 3, 0],
    ['End', 1, 4],
    ['Home', -1, null],
    ['Tab', 1, null],
    ['Enter', -1, null],
  ] as const)('%s from %i of five goes to %j', (key, at, to) => {
    expect(menuKeyTarget(key, at, 5)).toBe(to);
  });
  it('an empty menu has nowhere to go', () => expect(menuKeyTarget('ArrowDown', -1, 0)).toBeNull());
});

describe('footer', () => {
  it.each([
    [{ checked: false, status: null }, 'IPFS: starting…'],
    [{ checked: true, status: { live: true } }, 'IPFS: live'],
    [{ checked: true, status: { live: false } }, 'IPFS: not running'],
    [{ checked: true, status: null, error: 'x' }, 'IPFS: unknown'],
  ])('node %j', (n, text) => {
    expect(nodeText('IPFS', n)).toBe(text);
  });
  it.each([
    [true, { active: 1, cap: 3 }, 'previews 1/3'],
    [true, { active: 0, cap: 0 }, null],
    [false, { active: 1, cap: 3 }, null],
    [true, null, null],
  ])('hosting %s with %j shows %j', (hosting, previewHost, text) => {
    expect(previewFooterText({ hosting, previewHost })).toBe(text);
  });
});

describe('diagnostics copy', () => {
  const fields = { appVersion: '4.7.15', chainId: 42161, gatewayHost: 'gateway.quillmarsh.net' };
  it('merges the native report under the page fields, its flavor as routing', async () => {
    const n = fakeNative({ collect_diagnostics: { ok: { flavor: 'appimage', appVersion: 'native', kubo: { live: true } } } });
    const text = await buildDiagnostics({ desktop: true, invoke: n.invoke }, fields);
    expect(text.endsWith('}\n')).toBe(true);
    expect(text).toContain('\n  "appVersion": "4.7.15"');
    expect(JSON.parse(text)).toMatchObject({ appVersion: '4.7.15', routing: 'appimage', flavor: 'appimage', kubo: { live: true }, chainId: 42161, cacheSchema: 1, errors: [] });
  });
  it.each([
    ['a failing command', true, { collect_diagnostics: { err: 'x' } }, 'desktop'],
    ['an answer without flavor', true, { collect_diagnostics: { ok: {} } }, 'desktop'],
    ['a browser', false, {}, 'web'],
  ] as const)('copies the page fields alone on %s', async (_n, desktop, answers, routing) => {
    const r = JSON.parse(await buildDiagnostics({ desktop, invoke: fakeNative({ ...answers }).invoke }, fields));
    expect(r.routing).toBe(routing);
    expect(Object.keys(r).sort()).toEqual(['appVersion', 'cacheSchema', 'chainId', 'errors', 'gatewayHost', 'production', 'routing']);
  });
});

describe('versions', () => {
  it.each([
    ['4.7.16', true],
    ['v4.8.0', true],
    ['5.0.0-rc1', true],
    ['4.7.15', false],
    ['4.7.9', false],
    ['4.10', false],
    ['junk', false],
  ])('%s newer than 4.7.15: %s', (v, yes) => {
    expect(newerThan(v, '4.7.15')).toBe(yes);
  });
  it('finds the Linux entry', () => {
    expect(manifestVersion({ platforms: { linux: { version: '4.8.0' } } })).toBe('4.8.0');
    expect(manifestVersion({ version: '4.9.1' })).toBe('4.9.1');
    expect(manifestVersion({ platforms: {} })).toBeNull();
    expect(manifestVersion(null)).toBeNull();
  });
});

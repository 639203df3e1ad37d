import { describe, expect, it } from 'vitest';
import { answerToResponse, flattenRequest, isNetworkError, routedFetch, routeFor } from './http-route';
import { fakeNative } from '../test/fake-native';

describe('routing', () => {
  it.each([
    ['https://gateway.quillmarsh.net/qm/upload', 'gateway'],
    ['https://gateway.quillmarsh.net/qm', 'gateway'],
    ['https://gateway.quillmarsh.net/qmx', 'fetch'],
    ['https://gateway.quillmarsh.net/ipfs/bafy', 'fetch'],
    ['http://gateway.quillmarsh.net/qm/upload', 'fetch'],
    ['https://user:pw@gateway.quillmarsh.net/qm/upload', 'fetch'],
    ['https://gateway.quillmarsh.net:444/qm/upload', 'fetch'],
    ['http://127.0.0.1:15001/api/v0/id', 'kubo'],
    ['http://localhost:15001/api/v0', 'kubo'],
    ['http://[::1]:25201/api/v0/pin/add?arg=x', 'kubo'],
    ['http://127.0.0.1:15001/api/v01', 'fetch'],
    ['http://127.0.0.1:15001/api/v1/id', 'fetch'],
    ['http://127.0.0.1:5001/api/v0/id', 'fetch'],
    ['https://127.0.0.1:15001/api/v0/id', 'fetch'],
    ['http://a:b@127.0.0.1:15001/api/v0/id', 'fetch'],
    ['http://10.0.0.1:15001/api/v0/id', 'fetch'],
    ['http://127.0.0.1:18080/ipfs/bafy', 'fetch'],
    ['not a url', 'fetch'],
  ])('%s goes by %s', (url, route) => {
    expect(routeFor(url)).toBe(route);
  });

  it.each([
    [new TypeError('x'), true],
    [new Error('Failed to fetch'), true],
    [new Error('NetworkError when attempting to fetch resource.'), true],
    [new Error('load FAILED'), true],
    ['failed to fetch', true],
    [new Error('HTTP 500'), false],
    [new DOMException('timed out', 'TimeoutError'), false],
  ])('network error %#', (e, yes) => {
    expect(isNetworkError(e)).toBe(yes);
  });
});

describe('flattened requests', () => {
  it('sends text as UTF-8 and headers as an object', async () => {
    const f = await flattenRequest('u', { body: 'é', headers: { 'X-A': '1' } });
    expect(f).toEqual({ url: 'u', headers: { 'x-a': '1' }, body: [0xc3, 0xa9] });
  });
  it('sends form data as its multipart encoding with its content type', async () => {
    const fd = new FormData();
    fd.append('name', 'v');
    const f = await flattenRequest('u', { body: fd, headers: { 'content-type': 'text/plain' } });
    expect(f.headers['content-type']).toMatch(/^multipart\/form-data; boundary=/);
    const text = new TextDecoder().decode(new Uint8Array(f.body!));
    expect(text).toContain('name="name"');
    expect(text).toContain(f.headers['content-type'].split('boundary=')[1]);
  });
  it('sends a blob with its type unless a content type is set', async () => {
    expect((await flattenRequest('u', { body: new Blob(['ab'], { type: 'image/png' }) })).headers).toEqual({ 'content-type': 'image/png' });
    expect((await flattenRequest('u', { body: new Blob(['ab'], { type: 'image/png' }), headers: { 'Content-Type': 'x/y' } })).headers).toEqual({ 'content-type': 'x/y' });
    expect((await flattenRequest('u', {})).body).toBeNull();
  });
  it('refuses any other body', async () => {
    await expect(flattenRequest('u', { body: new Uint8Array([1]) })).rejects.toThrow('Unsupported gateway request body type');
    await expect(flattenRequest('u', { body: new URLSearchParams('a=1') })).rejects.toThrow('Unsupported gateway request body type');
  });
  it.each([204, 205, 304])('answers status %i without a body', async (status) => {
    const r = answerToResponse({ status, contentType: 'text/plain', body: [65] });
    expect(r.status).toBe(status);
    expect(await r.text()).toBe('');
  });
  it('answers with the body bytes and the content type', async () => {
    const r = answerToResponse({ status: 404, contentType: 'application/json', body: [123, 125] });
    expect(r.status).toBe(404);
    expect(r.headers.get('content-type')).toBe('application/json');
    expect(await r.json()).toEqual({});
    expect(answerToResponse({ status: 200, body: [] }).headers.get('content-type')).toBeNull();
  });
});

describe('routed fetch', () => {
  const ok = () => Promise.resolve(new Response('fetched'));
  it('posts gateway requests through the native side', async () => {
    const n = fakeNative({ gateway_http_post: { ok: { status: 201, contentType: 'text/plain', body: [104, 105] } } });
    const r = await routedFetch({ invoke: n.invoke, fetch: ok, desktop: true }, 'https://gateway.quillmarsh.net/qm/x', { method: 'POST', body: 'a' });
    expect(await r.text()).toBe('hi');
    expect(n.calls).toEqual([{ cmd: 'gateway_http_post', args: { url: 'https://gateway.quillmarsh.net/qm/x', headers: {}, body: [97] } }]);
  });
  it('tries the local API by fetch first and repeats it natively only on a network error', async () => {
    const n = fakeNative({ kubo_http_post: { ok: { status: 200, body: [49] } } });
    const url = 'http://127.0.0.1:15001/api/v0/id';
    expect(await (await routedFetch({ invoke: n.invoke, fetch: ok, desktop: true }, url)).text()).toBe('fetched');
    expect(n.calls).toEqual([]);
    const refused = () => Promise.reject(new TypeError('Load failed'));
    expect(await (await routedFetch({ invoke: n.invoke, fetch: refused, desktop: true }, url, { method: 'POST' })).text()).toBe('1');
    expect(n.names()).toEqual(['kubo_http_post']);
    const other = () => Promise.reject(new Error('aborted'));
    await expect(routedFetch({ invoke: n.invoke, fetch: other, desktop: true }, url)).rejects.toThrow('aborted');
  });
  it('uses plain fetch for everything in a browser', async () => {
    const n = fakeNative({});
    const r = await routedFetch({ invoke: n.invoke, fetch: ok, desktop: false }, 'https://gateway.quillmarsh.net/qm/x');
    expect(await r.text()).toBe('fetched');
    expect(n.calls).toEqual([]);
  });
});

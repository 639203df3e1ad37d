// Bodies read with a bound, against a server on 127.0.0.1 that sends too
// much, sends without end, or sends text that is not UTF-8.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { jsonRpc, RpcAnswerError } from '../roles';
import { BodyTooLarge, boundedJson, boundedText } from './bounded-body';

const CAP = 1024;
let server: Server;
let base = '';
// Whether the endless sender saw its reader go away.
let endlessClosed: Promise<void>;
let closeEndless: () => void = () => {};

beforeAll(async () => {
  endlessClosed = new Promise((r) => (closeEndless = r));
  server = createServer((req, res) => {
    switch (req.url) {
      case '/declared':
        // Says how much is coming, and it is too much: refused before reading.
        res.writeHead(200, { 'content-length': String(CAP + 1) });
        res.write('x'.repeat(10));
        return;
      case '/endless': {
        res.writeHead(200, { 'content-type': 'application/json' });
        const tick = setInterval(() => res.write('['.repeat(256)), 1);
        res.on('close', () => {
          clearInterval(tick);
          closeEndless();
        });
        return;
      }
      case '/exact':
        res.end('y'.repeat(CAP));
        return;
      case '/split':
        // "é" split between two writes, then bytes that are not UTF-8.
        res.write(Buffer.from([0x61, 0xc3]));
        setTimeout(() => res.end(Buffer.from([0xa9, 0x62, 0xff, 0x63])), 5);
        return;
      case '/rpc':
        res.end(JSON.stringify({ jsonrpc: '2.0', id: 1, result: '0x01' }));
        return;
      default:
        res.writeHead(404).end();
    }
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => {
  server.closeAllConnections();
  return new Promise((r) => server.close(r));
});

describe('a body read with a bound', () => {
  it.each([
    ['declared larger than the bound', '/declared'],
    ['sent without end', '/endless'],
  ])('is refused when %s', async (_name, path) => {
    await expect(boundedText(await fetch(base + path), CAP)).rejects.toBeInstanceOf(BodyTooLarge);
  });

  it('lets the endless sender go: the connection is closed', async () => {
    await expect(boundedText(await fetch(base + '/endless'), CAP)).rejects.toBeInstanceOf(BodyTooLarge);
    await endlessClosed;
  });

  it('takes a body of exactly the bound', async () => {
    expect(await boundedText(await fetch(base + '/exact'), CAP)).toBe('y'.repeat(CAP));
  });

  it('decodes a character split between chunks, and bytes that are not UTF-8 lossily', async () => {
    expect(await boundedText(await fetch(base + '/split'), CAP)).toBe('aéb\uFFFDc');
  });

  it('reads an answer without a body as empty', async () => {
    expect(await boundedText(new Response(null, { status: 204 }), CAP)).toBe('');
  });

  it('parses JSON within the bound', async () => {
    expect(await boundedJson(new Response('{"a":[1,2]}'), CAP)).toEqual({ a: [1, 2] });
  });
});

describe('a chain endpoint that sends without end', () => {
  it('is an endpoint without a usable answer, and the next one is asked', async () => {
    const http = (u: string, init?: RequestInit) => fetch(u, init);
    await expect(jsonRpc([base + '/endless'], http, 'eth_blockNumber', [], CAP)).rejects.toThrow(RpcAnswerError);
    await expect(jsonRpc([base + '/endless'], http, 'eth_blockNumber', [], CAP)).rejects.toThrow(/too large/);
    expect(await jsonRpc([base + '/endless', base + '/rpc'], http, 'eth_blockNumber', [], CAP)).toBe('0x01');
  });
});

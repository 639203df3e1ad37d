// A node's feed on 127.0.0.1 for tests: the events API's liveness and
// paged feed (resume tokens are positions in the event list), with a
// journal of the requests and a switch to make the feed fail.
import { createServer, type Server } from 'node:http';

export interface FeedServer {
  url: string;
  /** The feed's events; a test may append while the server runs. */
  events: { id: string; data: string }[];
  /** Request paths with their queries, in order. */
  requests: string[];
  /** When set, the feed answers with this status and no body. */
  failWith: number | null;
  close(): Promise<void>;
}

export async function feedServer(events: { id: string; data: string }[] = []): Promise<FeedServer> {
  const state = { events, requests: [] as string[], failWith: null as number | null };
  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    state.requests.push(`${url.pathname}${url.search}`);
    if (url.pathname === '/ceramic/liveness') return res.end();
    if (url.pathname !== '/ceramic/feed/events') {
      res.statusCode = 404;
      return res.end();
    }
    if (state.failWith !== null) {
      res.statusCode = state.failWith;
      return res.end();
    }
    const from = Number(url.searchParams.get('resumeAt') ?? '0');
    const limit = Number(url.searchParams.get('limit') ?? '100');
    const page = state.events.slice(from, from + limit);
    const withData = url.searchParams.get('includeData') === 'full';
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify({ events: page.map((e) => (withData ? e : { id: e.id })), resumeToken: String(from + page.length) }));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  return Object.assign(state, {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  });
}

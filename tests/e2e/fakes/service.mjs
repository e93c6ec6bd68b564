// A fake HTTP service (the service's web application, the event service):
// records every request (method, path, query, headers, JSON body; GET
// requests carry a JSON body too) and answers from a table of routes.
import http from 'node:http';
import https from 'node:https';

export class FakeService {
  // options: { tls: {key, cert} } for HTTPS
  constructor({ tls } = {}) {
    this.requests = [];
    this.routes = new Map();
    this.waiters = new Set();
    const handler = (req, res) => this.handle(req, res);
    this.server = tls ? https.createServer(tls, handler) : http.createServer(handler);
    this.sockets = new Set();
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
  }

  async listen(port = 0, host = '127.0.0.1') {
    await new Promise((r) => this.server.listen(port, host, r));
    this.port = this.server.address().port;
    this.host = `${host}:${this.port}`;
    return this;
  }

  // route(path, handler): handler(request) returns {status, headers, body,
  // chunked} or a body (sent as JSON with 200; a text or Buffer as it is); it
  // may return a promise; 'hang' never answers, 'drop' closes the connection
  // without an answer. `chunked` sends the body in chunks without a
  // Content-Length.
  route(pathname, handler) {
    this.routes.set(pathname, handler);
    return this;
  }

  handle(req, res) {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', async () => {
      const raw = Buffer.concat(chunks);
      const url = new URL(req.url, 'http://x');
      let body = null;
      try {
        body = raw.length ? JSON.parse(raw.toString('utf8')) : null;
      } catch {
        body = undefined;
      }
      const record = {
        method: req.method,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        rawQuery: url.search,
        headers: req.headers,
        raw,
        body,
        at: Date.now(),
      };
      this.requests.push(record);
      for (const w of [...this.waiters]) w();
      const handler = this.routes.get(url.pathname);
      let answer = handler ? await handler(record) : { status: 404, body: { error: 'not found' } };
      if (answer === 'hang') return;
      if (answer === 'drop') return req.socket.destroy();
      if (answer === undefined || answer === null || typeof answer !== 'object' || !('status' in answer)) {
        answer = { status: 200, body: answer ?? {} };
      }
      const text = typeof answer.body === 'string' || Buffer.isBuffer(answer.body) ? answer.body : JSON.stringify(answer.body ?? {});
      res.writeHead(answer.status, { 'content-type': 'application/json', ...(answer.headers || {}) });
      if (answer.chunked) {
        // In two chunks, without a Content-Length.
        const half = Math.floor(text.length / 2);
        res.write(text.slice(0, half));
        res.end(text.slice(half));
      } else {
        res.end(text);
      }
    });
  }

  requestsTo(pathname) {
    return this.requests.filter((r) => r.path === pathname);
  }

  // Resolves with the n-th (1-based) request to the path.
  waitForRequest(pathname, { count = 1, timeout = 15000 } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const list = this.requestsTo(pathname);
        if (list.length >= count) {
          this.waiters.delete(check);
          clearTimeout(timer);
          resolve(list[count - 1]);
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`no request #${count} to ${pathname} within ${timeout} ms`));
      }, timeout);
      if (!check()) this.waiters.add(check);
    });
  }

  async close() {
    for (const s of this.sockets) s.destroy();
    await new Promise((r) => this.server.close(r));
  }
}

// A fake repeater: a WebSocket server that records each upgrade request and
// exchanges tunnel frames with the client. With `refuse` set to an HTTP
// status, upgrades are answered with that status instead (and recorded in
// `refused`).
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';
import { decodeFrame, encodeFrame } from './frames.mjs';

export class FakeRepeater {
  constructor({ tls, perMessageDeflate = true, refuse = null } = {}) {
    this.connections = [];
    this.upgrades = [];
    this.refused = [];
    this.refuse = refuse;
    this.waiters = new Set();
    this.server = tls ? https.createServer(tls) : http.createServer();
    this.server.on('request', (req, res) => {
      res.writeHead(404);
      res.end();
    });
    this.wss = new WebSocketServer({
      server: this.server,
      perMessageDeflate,
      verifyClient: (info, cb) => {
        if (this.refuse == null) return cb(true);
        this.refused.push({ url: info.req.url, headers: info.req.headers, at: Date.now() });
        this.notify();
        cb(false, this.refuse);
      },
    });
    this.wss.on('connection', (ws, req) => this.accept(ws, req));
  }

  async listen(port = 0, host = '127.0.0.1') {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, resolve);
    });
    this.port = this.server.address().port;
    return this;
  }

  accept(ws, req) {
    const url = new URL(req.url, 'http://x');
    const conn = {
      ws,
      request: { path: url.pathname, query: Object.fromEntries(url.searchParams), url: req.url, headers: req.headers },
      frames: [],
      closed: false,
      openedAt: Date.now(),
      send: (ref, code, payload) => ws.send(encodeFrame(ref, code, payload)),
      sendRaw: (bytes) => ws.send(bytes),
    };
    this.upgrades.push(conn.request);
    this.connections.push(conn);
    ws.on('message', (data, isBinary) => {
      conn.frames.push({ ...decodeFrame(data), isBinary, at: Date.now() });
      this.notify();
    });
    ws.on('close', () => {
      conn.closed = true;
      conn.closedAt = Date.now();
      this.notify();
    });
    this.notify();
  }

  notify() {
    for (const w of [...this.waiters]) w();
  }

  // Resolves when `fn()` returns a truthy value, re-checked on every event.
  waitUntil(fn, { timeout = 15000, what = 'repeater condition' } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const v = fn();
        if (v) {
          this.waiters.delete(check);
          clearTimeout(timer);
          resolve(v);
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`timed out waiting for ${what}`));
      }, timeout);
      if (!check()) this.waiters.add(check);
    });
  }

  waitForConnection(n = 1, opts) {
    return this.waitUntil(() => this.connections[n - 1], { what: `connection #${n}`, ...opts });
  }

  waitForFrame(conn, predicate, opts) {
    return this.waitUntil(() => conn.frames.find(predicate), { what: 'a frame', ...opts });
  }

  async close() {
    for (const c of this.connections) c.ws.terminate();
    await new Promise((r) => this.wss.close(r));
    await new Promise((r) => this.server.close(r));
  }
}

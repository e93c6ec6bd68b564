// A fake repeater: a WebSocket server that records each upgrade request and
// exchanges tunnel frames with the client. With `refuse` set to an HTTP
// status, upgrades are answered with that status instead (and recorded in
// `refused`). With `answerUrlFetch(request, conn)` it answers the client's
// URL-fetch frames ({url, uuid} on ref 0): the function gives the record to
// send back (its `uuid` is the request's unless it names one), or nothing to
// leave the request unanswered; it may return a promise.
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';
import { CODES, decodeFrame, encodeFrame } from './frames.mjs';

export class FakeRepeater {
  constructor({ tls, perMessageDeflate = true, refuse = null, answerUrlFetch = null } = {}) {
    this.answerUrlFetch = answerUrlFetch;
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
      const frame = { ...decodeFrame(data), isBinary, at: Date.now() };
      conn.frames.push(frame);
      this.notify();
      if (this.answerUrlFetch && frame.ref === 0 && frame.code === CODES.URL_FETCH) this.urlFetch(conn, frame);
    });
    ws.on('close', () => {
      conn.closed = true;
      conn.closedAt = Date.now();
      this.notify();
    });
    this.notify();
  }

  // The answer is the URL-fetch signal: ref 17, a code field the client
  // skips, the record's JSON text from byte 6, one byte per character.
  async urlFetch(conn, frame) {
    const request = JSON.parse(frame.payload.toString('utf8'));
    const record = await this.answerUrlFetch(request, conn);
    if (!record || conn.closed) return;
    const text = JSON.stringify({ uuid: request.uuid, ...record });
    conn.sendRaw(encodeFrame(CODES.URL_FETCH, 0, Buffer.from(text, 'latin1')));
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

// A fake repeater: a WebSocket server that records each upgrade request and
// exchanges tunnel frames with the client, and the HTTP fallback beside it:
// a GET on the same address opens a Server-Sent Events stream (one event,
// the Base64 text of one frame), and frames come back as POSTs to the
// address without its last two path segments.
//
// Options:
//   refuse: an HTTP status every WebSocket upgrade is answered with (recorded
//     in `refused`); the fallback still works
//   refuseFallback: the same for the event stream's GET (recorded in
//     `refusedStreams`)
//   postStatus: the status every POST is answered with (200 by default)
//   dropPost(frame): true to drop the connection of that POST unanswered
//   holdPost(frame): true to leave that POST unanswered until `releasePosts()`
//   answerPings: each ping gets a pong until the connection is silenced
//     (`conn.silence()`: no more pongs, nothing more read, the TCP connection
//     left open)
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';
import { CODES, decodeFrame, encodeFrame } from './frames.mjs';

export class FakeRepeater {
  constructor({ tls, perMessageDeflate = true, refuse = null, refuseFallback = null, postStatus = 200, dropPost = null, holdPost = null, answerPings = false } = {}) {
    this.connections = [];
    this.upgrades = [];
    this.refused = [];
    // The event streams asked for, and those refused.
    this.streams = [];
    this.refusedStreams = [];
    // Every POST: {path, frame, at, status}; `held` are waiting for release.
    this.posts = [];
    this.held = [];
    this.refuse = refuse;
    this.refuseFallback = refuseFallback;
    this.postStatus = postStatus;
    this.dropPost = dropPost;
    this.holdPost = holdPost;
    this.answerPings = answerPings;
    this.waiters = new Set();
    this.sockets = new Set();
    this.server = tls ? https.createServer(tls) : http.createServer();
    this.server.keepAliveTimeout = 5000;
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    this.server.on('secureConnection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    this.server.on('request', (req, res) => this.onRequest(req, res));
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
      kind: 'ws',
      ws,
      request: { path: url.pathname, query: Object.fromEntries(url.searchParams), url: req.url, headers: req.headers },
      frames: [],
      closed: false,
      openedAt: Date.now(),
      send: (ref, code, payload) => ws.send(encodeFrame(ref, code, payload)),
      sendRaw: (bytes) => ws.send(bytes),
      end: () => ws.terminate(),
      silent: false,
      silence: () => {
        conn.silent = true;
        ws._socket.pause();
      },
    };
    this.upgrades.push(conn.request);
    this.connections.push(conn);
    ws.on('message', (data, isBinary) => {
      const frame = decodeFrame(data);
      conn.frames.push({ ...frame, isBinary, at: Date.now() });
      if (this.answerPings && !conn.silent && frame.ref === 1 && frame.code === CODES.PING) ws.send(encodeFrame(1, 0));
      this.notify();
    });
    ws.on('close', () => {
      conn.closed = true;
      conn.closedAt = Date.now();
      this.notify();
    });
    this.notify();
  }

  onRequest(req, res) {
    // A forward proxy passes the whole address as request target.
    const url = new URL(req.url, 'http://x');
    if (req.method === 'GET') return this.openStream(req, res, url);
    if (req.method === 'POST') return this.takePost(req, res, url);
    res.writeHead(404);
    res.end();
  }

  openStream(req, res, url) {
    const request = { path: url.pathname, query: Object.fromEntries(url.searchParams), url: url.pathname + url.search, headers: req.headers, at: Date.now() };
    if (this.refuseFallback != null) {
      this.refusedStreams.push(request);
      this.notify();
      res.writeHead(this.refuseFallback);
      res.end();
      return;
    }
    this.streams.push(request);
    req.socket.setNoDelay(true);
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.flushHeaders();
    const conn = {
      kind: 'sse',
      request,
      postPath: url.pathname.split('/').slice(0, -2).join('/'),
      frames: [],
      closed: false,
      openedAt: Date.now(),
      sendRaw: (bytes) => res.write(`data: ${Buffer.from(bytes).toString('base64')}\n\n`),
      send: (ref, code, payload) => conn.sendRaw(encodeFrame(ref, code, payload)),
      end: () => res.end(),
    };
    res.on('close', () => {
      conn.closed = true;
      conn.closedAt = Date.now();
      this.notify();
    });
    this.connections.push(conn);
    this.notify();
  }

  takePost(req, res, url) {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      const frame = { ...decodeFrame(Buffer.concat(chunks)), at: Date.now() };
      const post = { path: url.pathname, frame, at: frame.at, headers: req.headers };
      this.posts.push(post);
      if (this.dropPost?.(frame)) {
        post.dropped = true;
        this.notify();
        req.socket.destroy();
        return;
      }
      // Frames belong to the newest open stream whose posts go to this path.
      const conn = [...this.connections].reverse().find((c) => c.kind === 'sse' && !c.closed && c.postPath === url.pathname);
      if (conn) conn.frames.push(frame);
      const answer = () => {
        post.status = this.postStatus;
        res.writeHead(this.postStatus, { 'Content-Length': 0 });
        res.end();
      };
      if (this.holdPost?.(frame)) this.held.push(answer);
      else answer();
      this.notify();
    });
  }

  // Answers the POSTs held back so far.
  releasePosts() {
    const held = this.held;
    this.held = [];
    for (const answer of held) answer();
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
    for (const c of this.connections) c.end();
    for (const s of this.sockets) s.destroy();
    await new Promise((r) => this.wss.close(r));
    await new Promise((r) => this.server.close(r));
  }
}

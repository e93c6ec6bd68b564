// A fake upstream HTTP proxy: CONNECT tunnels (optionally behind Basic
// credentials) and forward proxying of plain-HTTP requests in absolute form.
// It records the head of every request exactly as it arrived, so tests can
// check the CONNECT text byte for byte. With `mitm` it inspects TLS: a
// tunnel whose client starts TLS is answered with the proxy's own
// certificate and carried on to the target over a TLS connection of its own.
import net from 'node:net';
import tls from 'node:tls';

export class FakeProxy {
  // options:
  //   auth: {user, password}  requests without these Basic credentials get a 407
  //   refuse: a status (407, 403, 502, ...) every request gets instead of service
  //   route(host, port): where a target is really reached ({host, port}); by
  //     default the target itself
  //   mitm: {key, cert}  the certificate (with its chain) shown to clients that
  //     start TLS in a tunnel; `intercepted` lists the targets it looked into
  //   answerDelay: ms between reaching a CONNECT's target and answering 200
//   errorPages: its refusals carry an HTML page, as a real proxy's do
  constructor({ auth, refuse, route, mitm, answerDelay = 0, errorPages = false } = {}) {
    this.auth = auth;
    this.errorPages = errorPages;
    this.refuse = refuse;
    this.answerDelay = answerDelay;
    this.route = route || ((host, port) => ({ host, port }));
    this.mitm = mitm;
    this.intercepted = [];
    this.requests = []; // {method, target, text, headers, at}
    this.waiters = new Set();
    this.sockets = new Set();
    this.server = net.createServer((socket) => this.accept(socket));
    if (mitm) {
      // Tunnels that start TLS are passed to this local TLS end, which
      // learns their target by the port they come from.
      this.pendingTargets = new Map();
      this.inspector = tls.createServer({ key: mitm.key, cert: mitm.cert }, (secure) => this.inspect(secure));
      this.inspector.on('connection', (s) => this.track(s));
      this.inspector.on('tlsClientError', () => {});
    }
  }

  async listen(port = 0, host = '127.0.0.1') {
    await new Promise((r) => this.server.listen(port, host, r));
    this.port = this.server.address().port;
    this.host = host;
    if (this.inspector) await new Promise((r) => this.inspector.listen(0, '127.0.0.1', r));
    return this;
  }

  // The CONNECT requests only.
  get connects() {
    return this.requests.filter((r) => r.method === 'CONNECT');
  }

  // Resolves once `count` requests (matching `filter`) have arrived.
  waitForRequests({ count = 1, filter = () => true, timeout = 15000 } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const list = this.requests.filter(filter);
        if (list.length < count) return false;
        clearTimeout(timer);
        this.waiters.delete(check);
        resolve(list);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`proxy: timed out waiting for ${count} request(s)`));
      }, timeout);
      if (!check()) this.waiters.add(check);
    });
  }

  track(socket) {
    this.sockets.add(socket);
    socket.on('close', () => this.sockets.delete(socket));
    socket.on('error', () => {});
  }

  accept(client) {
    this.track(client);
    let buffered = Buffer.alloc(0);
    const onData = (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      const end = buffered.indexOf('\r\n\r\n');
      if (end < 0) {
        if (buffered.length > 64 * 1024) client.destroy();
        return;
      }
      client.off('data', onData);
      client.pause();
      const text = buffered.subarray(0, end + 4).toString('latin1');
      this.handle(client, text, buffered.subarray(end + 4));
    };
    client.on('data', onData);
  }

  handle(client, text, rest) {
    const [requestLine, ...lines] = text.slice(0, -4).split('\r\n');
    const [method = '', target = ''] = requestLine.split(' ');
    const headers = {};
    for (const line of lines) {
      const colon = line.indexOf(':');
      if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    this.requests.push({ method, target, text, headers, at: Date.now() });
    for (const w of [...this.waiters]) w();

    const answer = (status, reason, extra = '') => {
      const page = this.errorPages
        ? `<!DOCTYPE html>\n<html><head><title>ERROR: ${reason}</title></head>\n<body><h1>ERROR</h1><p>${status} ${reason}</p></body></html>\n`
        : '';
      const type = page ? 'Content-Type: text/html;charset=utf-8\r\n' : '';
      client.end(`HTTP/1.1 ${status} ${reason}\r\n${extra}${type}Content-Length: ${Buffer.byteLength(page)}\r\nConnection: close\r\n\r\n${page}`);
    };
    if (this.refuse) return answer(this.refuse, this.refuse === 407 ? 'Proxy Authentication Required' : 'Refused');
    if (this.auth) {
      const expected = 'Basic ' + Buffer.from(`${this.auth.user}:${this.auth.password}`).toString('base64');
      if (headers['proxy-authorization'] !== expected) {
        return answer(407, 'Proxy Authentication Required', 'Proxy-Authenticate: Basic realm="fake"\r\n');
      }
    }

    if (method === 'CONNECT') {
      const m = /^(?:\[([^\]]+)\]|([^:]+)):(\d+)$/.exec(target);
      if (!m) return answer(400, 'Bad Request');
      const where = this.route(m[1] || m[2], Number(m[3]));
      if (this.mitm) return this.tunnelOrInspect(client, where, rest);
      const server = net.connect(where.port, where.host);
      this.track(server);
      server.once('error', () => answer(502, 'Bad Gateway'));
      server.once('connect', () =>
        setTimeout(() => {
          client.write('HTTP/1.1 200 Connection established\r\n\r\n');
          if (rest.length) server.write(rest);
          client.pipe(server).pipe(client);
          client.resume();
        }, this.answerDelay),
      );
      return;
    }

    // Forward proxying: the request target must be an absolute http address.
    let url;
    try {
      url = new URL(target);
    } catch {
      return answer(400, 'Bad Request');
    }
    if (url.protocol !== 'http:') return answer(400, 'Bad Request');
    const where = this.route(url.hostname.replace(/^\[|\]$/g, ''), Number(url.port || 80));
    const server = net.connect(where.port, where.host);
    this.track(server);
    server.once('error', () => answer(502, 'Bad Gateway'));
    server.once('connect', () => {
      // The same request in origin form, without what was meant for the proxy.
      const kept = lines.filter((l) => !/^proxy-(authorization|connection)\s*:/i.test(l));
      server.write([`${method} ${url.pathname}${url.search} ${requestLine.split(' ')[2]}`, ...kept, '', ''].join('\r\n'));
      if (rest.length) server.write(rest);
      client.pipe(server).pipe(client);
      client.resume();
    });
  }

  // Answers the CONNECT, then looks at the client's first byte: TLS goes to
  // the inspecting end, anything else through a plain tunnel.
  tunnelOrInspect(client, where, rest) {
    client.write('HTTP/1.1 200 Connection established\r\n\r\n');
    const onFirst = (first) => {
      client.pause();
      const tlsStarts = first[0] === 0x16;
      const next = tlsStarts ? net.connect(this.inspector.address().port, '127.0.0.1') : net.connect(where.port, where.host);
      this.track(next);
      next.once('error', () => client.destroy());
      next.once('connect', () => {
        if (tlsStarts) this.pendingTargets.set(next.localPort, where);
        next.write(first);
        client.pipe(next).pipe(client);
        client.resume();
      });
    };
    if (rest.length) return onFirst(rest);
    client.once('data', onFirst);
    client.resume();
  }

  inspect(secure) {
    const where = this.pendingTargets.get(secure.remotePort);
    this.pendingTargets.delete(secure.remotePort);
    secure.on('error', () => {});
    if (!where) return secure.destroy();
    this.intercepted.push(where);
    const upstream = tls.connect({ host: where.host, port: where.port, rejectUnauthorized: false });
    this.track(upstream);
    upstream.once('error', () => secure.destroy());
    upstream.once('secureConnect', () => secure.pipe(upstream).pipe(secure));
  }

  close() {
    for (const s of this.sockets) s.destroy();
    const closing = [new Promise((r) => this.server.close(r))];
    if (this.inspector?.listening) closing.push(new Promise((r) => this.inspector.close(r)));
    return Promise.all(closing);
  }
}

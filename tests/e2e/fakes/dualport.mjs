// One loopback port that speaks both plain HTTP and HTTPS, as a service host
// with a port of its own is probed over both: the first byte of a connection
// (a TLS handshake starts with 0x16) tells which of two servers gets it.
import https from 'node:https';
import net from 'node:net';

// `plain` is the caller's http.Server (listening or not); `handler(req, res)`
// answers over HTTPS with the certificate `tls` ({key, cert}).
export async function dualPort({ plain, handler, tls }) {
  const sockets = new Set();
  const track = (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
  };
  const secure = https.createServer(tls, handler);
  secure.on('connection', track);
  secure.on('tlsClientError', () => {});
  const inner = plain;
  const listenOn = (server) =>
    server.listening ? Promise.resolve() : new Promise((r) => server.listen(0, '127.0.0.1', r));
  await Promise.all([listenOn(secure), listenOn(inner)]);

  const front = net.createServer((client) => {
    track(client);
    client.once('data', (first) => {
      client.pause();
      const to = first[0] === 0x16 ? secure : inner;
      const server = net.connect(to.address().port, '127.0.0.1');
      track(server);
      server.once('error', () => client.destroy());
      server.once('connect', () => {
        server.write(first);
        client.pipe(server).pipe(client);
        client.resume();
      });
    });
  });
  await new Promise((r) => front.listen(0, '127.0.0.1', r));
  const port = front.address().port;
  return {
    port,
    host: `127.0.0.1:${port}`,
    close: () => {
      for (const s of sockets) s.destroy();
      return Promise.all([front, secure].map((s) => new Promise((r) => s.close(r))));
    },
  };
}

// Plain local target servers.
import http from 'node:http';
import net from 'node:net';

// Echoes every byte back.
export async function echoServer(host = '127.0.0.1') {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.pipe(s);
  });
  await new Promise((r) => server.listen(0, host, r));
  return {
    server,
    port: server.address().port,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

// Answers every HTTP request with `body` and records the requests.
export async function httpServer(body = 'hello', host = '127.0.0.1') {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ method: req.method, url: req.url, headers: req.headers });
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, host, r));
  return {
    server,
    requests,
    port: server.address().port,
    close: () => {
      server.closeAllConnections?.();
      return new Promise((r) => server.close(r));
    },
  };
}

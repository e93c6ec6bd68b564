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

// Answers nothing and never ends: it reads what comes and keeps it.
export async function silentServer(host = '127.0.0.1') {
  const sockets = new Set();
  const received = [];
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('data', (d) => received.push(d));
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((r) => server.listen(0, host, r));
  return {
    server,
    received,
    port: server.address().port,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

// A port whose connects never complete: a listener in another process that
// stops accepting (its loop is blocked) after its small backlog has been
// filled here.
export async function blackholeServer() {
  const { spawn } = await import('node:child_process');
  const script = `
    const net = require('net');
    const s = net.createServer();
    s.listen({ port: 0, host: '127.0.0.1', backlog: 1 }, () => {
      // A pipe is written synchronously; the loop then never runs again, so
      // nothing is ever accepted.
      process.stdout.write(String(s.address().port) + '\\n');
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);
    });`;
  const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve) => child.stdout.once('data', (d) => resolve(Number(String(d).trim()))));
  const fillers = [];
  for (let i = 0; i < 8; i++) {
    const c = net.connect(port, '127.0.0.1');
    c.on('error', () => {});
    fillers.push(c);
  }
  await new Promise((r) => setTimeout(r, 200));
  return {
    port,
    close: () => {
      for (const c of fillers) c.destroy();
      child.kill('SIGKILL');
    },
  };
}

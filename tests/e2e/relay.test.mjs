// The port relay: local TCP connections carried over one WebSocket, started
// and stopped through the control interface by a service page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { WebSocketServer } from 'ws';
import { install, plain, startQv, until } from './lib/qv.mjs';
import { cleanups, closedPort } from './lib/fixtures.mjs';
import { accepts, controlRequest, waitForPort } from './lib/control.mjs';

const PAGE = { referer: 'https://live.quorvane.com/session' };

// The service's end of a relay: records every WebSocket and its messages.
class Peer {
  constructor({ upgradeDelay = 0 } = {}) {
    this.connections = [];
    this.waiters = new Set();
    this.wss = new WebSocketServer({
      host: '127.0.0.1',
      port: 0,
      verifyClient: (info, cb) => setTimeout(() => cb(true), upgradeDelay),
    });
    this.wss.on('connection', (ws, req) => {
      const conn = { ws, url: req.url, messages: [], closed: false };
      ws.on('message', (data, isBinary) => {
        conn.messages.push({ binary: isBinary, data: Buffer.from(data) });
        this.notify();
      });
      ws.on('close', () => {
        conn.closed = true;
        this.notify();
      });
      this.connections.push(conn);
      this.notify();
    });
  }
  async listen() {
    await new Promise((r) => this.wss.on('listening', r));
    this.port = this.wss.address().port;
    cleanups.push(() => this.close());
    return this;
  }
  url(path = '/relay') {
    return `ws://127.0.0.1:${this.port}${path}`;
  }
  notify() {
    for (const w of [...this.waiters]) w();
  }
  waitUntil(fn, what, timeout = 10000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const v = fn();
        if (!v) return false;
        this.waiters.delete(check);
        clearTimeout(timer);
        resolve(v);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`timed out waiting for ${what}`));
      }, timeout);
      if (!check()) this.waiters.add(check);
    });
  }
  waitForConnection(n = 1) {
    return this.waitUntil(() => this.connections[n - 1], `WebSocket #${n}`);
  }
  close() {
    for (const c of this.connections) c.ws.terminate();
    return new Promise((r) => this.wss.close(r));
  }
}

// The bytes a relay's WebSocket carried for one connection id.
function streamOf(conn, id) {
  const parts = [];
  let selected = null;
  for (const m of conn.messages) {
    if (!m.binary) selected = m.data.toString();
    else if (selected === id) parts.push(m.data);
  }
  return { bytes: Buffer.concat(parts) };
}

// Every binary message of the WebSocket follows a text message of its own.
function alternates(conn) {
  return conn.messages.every((m, i) => (i % 2 === 0 ? !m.binary : m.binary));
}

// A local program connected to a relay's port.
function localClient(port, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, host);
    const client = { socket, received: Buffer.alloc(0), closed: false };
    socket.on('data', (d) => (client.received = Buffer.concat([client.received, d])));
    socket.on('close', () => (client.closed = true));
    socket.on('error', () => {});
    socket.once('connect', () => resolve(client));
    socket.once('error', reject);
  });
}

function startRelay(body) {
  return controlRequest({ method: 'POST', path: '/startTurnTunnel', headers: PAGE, json: body });
}

function stopRelays() {
  return controlRequest({ method: 'POST', path: '/stopTurnTunnel', headers: PAGE, json: {} });
}

let qv;
before(async () => {
  const pipeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-pipe-'));
  cleanups.push(() => fs.rmSync(pipeDir, { recursive: true, force: true }));
  const inst = install({ relay_idle_check_ms: 100, installer_pipe_path: path.join(pipeDir, 'installer.pipe') });
  cleanups.push(() => inst.cleanup());
  // The desktop app's instance: its control interface runs without a tunnel.
  qv = startQv(inst, ['--app', '--identifier', 'relaytest', '--disable-dashboard', '--disable-proxy-discovery']);
  await waitForPort(45691);
});
after(() => qv?.stop());

describe('the port relay', () => {
  test('carries each local connection over the WebSocket: its id as text, then its bytes, both ways', async () => {
    const peer = await new Peer().listen();
    const started = await startRelay({ wsPath: peer.url('/relay?session=s1'), port: 47001, user_id: 5, pellam_session_id: 'p' });
    assert.deepEqual([started.status, started.headers['content-type'], started.body], [200, 'text/javascript', '']);
    const ws = await peer.waitForConnection();
    assert.equal(ws.url, '/relay?session=s1');
    // It listens once the start is answered (every connection takes an id,
    // so none is made just to see), on the loopback address only.
    assert.equal(await accepts(47001, '127.0.0.2'), false);

    const a = await localClient(47001);
    a.socket.write('hello');
    await peer.waitUntil(() => streamOf(ws, '1').bytes.toString() === 'hello', 'the first chunk');
    const b = await localClient(47001);
    b.socket.write('world');
    await peer.waitUntil(() => streamOf(ws, '2').bytes.toString() === 'world', 'the second connection');
    const big = Buffer.alloc(1 << 20, 7);
    a.socket.write(big);
    await peer.waitUntil(() => streamOf(ws, '1').bytes.length === 5 + big.length, 'a large chunk', 20000);
    assert.ok(streamOf(ws, '1').bytes.subarray(5).equals(big));
    assert.ok(alternates(ws), 'every chunk goes out as an id and its bytes');

    // Before any selection, and for an id with no connection, bytes are dropped.
    ws.ws.send(Buffer.from('lost'));
    ws.ws.send('9');
    ws.ws.send(Buffer.from('nobody'));
    ws.ws.send('2');
    ws.ws.send(Buffer.from('to-b'));
    ws.ws.send('1');
    ws.ws.send(Buffer.from('to-a,'));
    ws.ws.send(Buffer.from('more'));
    await until(() => a.received.toString() === 'to-a,more' && b.received.toString() === 'to-b', { what: 'the answers' });

    // A connection that ends is forgotten; the others go on.
    b.socket.end();
    await until(() => b.closed, { what: 'b to close' });
    ws.ws.send('2');
    ws.ws.send(Buffer.from('gone'));
    ws.ws.send('1');
    ws.ws.send(Buffer.from('!'));
    await until(() => a.received.toString() === 'to-a,more!', { what: 'a to go on' });
    a.socket.destroy();
  });

  test('what a program sends before the WebSocket opens follows once it opens, in order', async () => {
    const peer = await new Peer({ upgradeDelay: 400 }).listen();
    await startRelay({ wsPath: peer.url(), port: 47002 });
    const c = await localClient(47002);
    for (const part of ['one,', 'two,', 'three']) {
      c.socket.write(part);
      await new Promise((r) => setImmediate(r));
    }
    const ws = await peer.waitForConnection();
    await peer.waitUntil(() => streamOf(ws, '1').bytes.toString() === 'one,two,three', 'the queued chunks');
    assert.ok(alternates(ws));
    c.socket.destroy();
  });

  test('a WebSocket the peer closes is opened again: its connections end and the ids start over', async () => {
    const peer = await new Peer().listen();
    await startRelay({ wsPath: peer.url('/again'), port: 47003 });
    const first = await peer.waitForConnection(1);
    const old = await localClient(47003);
    old.socket.write('x');
    await peer.waitUntil(() => first.messages.length === 2, 'the first chunk');
    first.ws.close();
    const second = await peer.waitForConnection(2);
    assert.equal(second.url, '/again');
    await until(() => old.closed, { what: 'the old connection to end' });
    const fresh = await localClient(47003);
    fresh.socket.write('y');
    await peer.waitUntil(() => streamOf(second, '1').bytes.toString() === 'y', 'id 1 on the new WebSocket');
    fresh.socket.destroy();
  });

  test('a second start for a port replaces its relay on the kept port; relays of other ports run on', async () => {
    const peerA = await new Peer().listen();
    const peerB = await new Peer().listen();
    const other = await new Peer().listen();
    await startRelay({ wsPath: other.url(), port: 47005 });
    await startRelay({ wsPath: peerA.url(), port: 47004 });
    const wsA = await peerA.waitForConnection();
    const before = await localClient(47004);
    before.socket.write('a');
    await peerA.waitUntil(() => wsA.messages.length === 2, 'a chunk');

    await startRelay({ wsPath: peerB.url(), port: '47004' });
    await peerA.waitUntil(() => wsA.closed, 'the replaced WebSocket to close');
    await until(() => before.closed, { what: 'its connections to end' });
    const wsB = await peerB.waitForConnection();
    const after = await localClient(47004);
    after.socket.write('b');
    await peerB.waitUntil(() => streamOf(wsB, '1').bytes.toString() === 'b', 'id 1 on the new relay');
    // No restart towards the replaced peer.
    await new Promise((r) => setTimeout(r, 700));
    assert.equal(peerA.connections.length, 1);
    assert.equal(other.connections.length, 1);
    assert.equal(other.connections[0].closed, false);
    after.socket.destroy();
  });

  test('a relay that carries nothing for its time-out stops alone; its port stays and serves the next start', async () => {
    const idle = await new Peer().listen();
    const busy = await new Peer().listen();
    await startRelay({ wsPath: busy.url(), port: 47007, timeout: 60000 });
    await startRelay({ wsPath: idle.url(), port: 47006, timeout: 300 });
    const ws = await idle.waitForConnection();
    await idle.waitUntil(() => ws.closed, 'the idle relay to stop');
    assert.equal(busy.connections[0].closed, false, 'the other relay runs on');
    // The port still listens, but nothing carries its connections.
    const stray = await localClient(47006);
    await until(() => stray.closed, { what: 'a connection without a relay to be closed' });
    await startRelay({ wsPath: idle.url(), port: 47006, timeout: 300 });
    const again = await idle.waitForConnection(2);
    const c = await localClient(47006);
    c.socket.write('z');
    await idle.waitUntil(() => streamOf(again, '1').bytes.toString() === 'z', 'the restarted relay');
    c.socket.destroy();
  });

  test('what waits for a WebSocket that never opens is bounded: the connection that overflows is closed', async () => {
    await startRelay({ wsPath: `ws://127.0.0.1:${await closedPort()}/`, port: 47008 });
    const small = await localClient(47008);
    small.socket.write('small');
    const flood = await localClient(47008);
    flood.socket.write(Buffer.alloc(5 << 20, 1));
    await until(() => flood.closed, { what: 'the flooding connection to be closed' });
    await qv.waitFor('Port relay on port 47008: closing local connection 2, more than 4194304 bytes are waiting for the WebSocket to open');
    assert.equal(small.closed, false);
    small.socket.destroy();
  });

  test('unusable starts start nothing; a port that cannot be listened on is reported', async () => {
    for (const body of [{}, { port: 47009 }, { wsPath: 'http://127.0.0.1/', port: 47009 }, { wsPath: 'ws://h/', port: 'x' }]) {
      const r = await startRelay(body);
      assert.deepEqual([r.status, r.body], [200, '']);
    }
    assert.equal(await accepts(47009), false);
    const holder = net.createServer();
    await new Promise((r) => holder.listen(47010, '127.0.0.1', r));
    const peer = await new Peer().listen();
    await startRelay({ wsPath: peer.url(), port: 47010 });
    await qv.waitFor(/Unable to listen on port 47010 Error: listen EADDRINUSE: .* 127\.0\.0\.1:47010/);
    await peer.waitForConnection();
    await new Promise((r) => holder.close(r));
  });

  test('"/stopTurnTunnel" stops every relay and closes their ports; a later start listens again', async () => {
    const peer = await new Peer().listen();
    await startRelay({ wsPath: peer.url(), port: 47011 });
    const ws = await peer.waitForConnection();
    await waitForPort(47011);
    const r = await stopRelays();
    assert.deepEqual([r.status, r.headers['content-type'], r.body], [200, 'text/javascript', '']);
    await peer.waitUntil(() => ws.closed, 'the WebSocket to close');
    assert.equal(await accepts(47011), false);
    for (const port of [47003, 47004, 47005, 47006, 47007]) assert.equal(await accepts(port), false, `${port}`);
    await startRelay({ wsPath: peer.url(), port: 47011 });
    await waitForPort(47011);
    await peer.waitForConnection(2);
    assert.ok(!plain(qv.stdout + qv.stderr).includes('Received runtime exception'));
  });
});

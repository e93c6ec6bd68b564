// There is no flow control in the tunnel protocol, so the client supplies
// it: a local server that reads slowly holds back the repeater connection,
// a repeater that reads slowly holds back the local socket. Either way the
// client's memory stays bounded and every byte arrives in order.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import { describe, test } from 'node:test';
import { CODES, socksConnect } from './fakes/frames.mjs';
import { cleanups } from './lib/fixtures.mjs';
import { until } from './lib/qv.mjs';
import { openTunnel, refData, refFrames, waitRefFrames } from './lib/tunnel.mjs';

const { DATA } = CODES;
const TOTAL = 160 * 1024 * 1024;
// Far below what the client would hold without back-pressure (all of TOTAL).
const GROWTH_LIMIT_KIB = 64 * 1024;


const tunnel = () => openTunnel({ repeaterOptions: { perMessageDeflate: false } });

function listen(handler) {
  const server = net.createServer(handler);
  cleanups.push(() => new Promise((r) => server.close(r)));
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port)));
}

// A deterministic stream of pseudo-random chunks.
function* chunks(total, size = 64 * 1024) {
  let seed = 7;
  for (let sent = 0; sent < total; sent += size) {
    const c = crypto.createHash('sha512').update(String(seed++)).digest();
    const chunk = Buffer.alloc(Math.min(size, total - sent));
    for (let i = 0; i < chunk.length; i += c.length) c.copy(chunk, i);
    yield chunk;
  }
}

describe('back-pressure', () => {
  test('a local server that reads slowly: the client holds back the repeater, keeps its memory bounded and loses no byte', async () => {
    const received = crypto.createHash('sha256');
    let count = 0;
    let done;
    const finished = new Promise((r) => (done = r));
    const port = await listen((s) => {
      // Nothing is read for a while, then slowly.
      s.pause();
      setTimeout(() => {
        s.on('data', (d) => {
          received.update(d);
          count += d.length;
          if (count >= TOTAL) done();
          s.pause();
          setTimeout(() => s.resume(), 1);
        });
        s.resume();
      }, 1500);
    });
    const { rep, client, conn } = await tunnel();
    conn.send(40, DATA, socksConnect('127.0.0.1', port));
    await waitRefFrames(rep, conn, 40, 1);
    const before = await client.stats();

    const sent = crypto.createHash('sha256');
    for (const chunk of chunks(TOTAL)) {
      sent.update(chunk);
      conn.send(40, DATA, chunk);
    }
    await finished;
    assert.equal(count, TOTAL);
    assert.equal(received.digest('hex'), sent.digest('hex'));
    const afterwards = await client.stats();
    if (!afterwards.sanitized)
      assert.ok(afterwards.peakRssKiB - before.rssKiB < GROWTH_LIMIT_KIB, `grew by ${afterwards.peakRssKiB - before.rssKiB} KiB`);
  });

  // Several local sockets wait at once for room on the one connection; each
  // gets its turn and every one of them finishes.
  for (const sockets of [1, 8]) {
    test(`a repeater that reads slowly: the client holds back ${sockets === 1 ? 'the local socket' : `${sockets} local sockets`}, keeps its memory bounded and loses no byte`, async () => {
      const each = TOTAL / sockets;
      const sent = new Map();
      const port = await listen((s) => {
        s.on('error', () => {});
        const hash = crypto.createHash('sha256');
        s.once('data', (ref) => {
          sent.set(Number(ref.toString()), hash);
          const source = chunks(each);
          // (A for-of loop left early would close the generator.)
          const pump = () => {
            for (let next = source.next(); !next.done; next = source.next()) {
              hash.update(next.value);
              if (!s.write(next.value)) return s.once('drain', pump);
            }
          };
          pump();
        });
      });
      const { rep, client, conn } = await tunnel();
      const refs = Array.from({ length: sockets }, (_, i) => 41 + i);
      for (const ref of refs) {
        conn.send(ref, DATA, socksConnect('127.0.0.1', port));
        await waitRefFrames(rep, conn, ref, 1);
        // The target learns which ref it serves from the first bytes it reads.
        conn.send(ref, DATA, Buffer.from(String(ref)));
      }
      const before = await client.stats();
      // The repeater stops reading its connection for a while, then reads
      // in short bursts for a while, then at full speed.
      const socket = conn.ws._socket;
      socket.pause();
      await new Promise((r) => setTimeout(r, 1500));
      for (let i = 0; i < 40; i++) {
        socket.resume();
        await new Promise((r) => setTimeout(r, 2));
        socket.pause();
        await new Promise((r) => setTimeout(r, 20));
      }
      socket.resume();
      const dataBytes = (ref) => refFrames(conn, ref).reduce((n, f) => n + (f.code === DATA ? f.payload.length : 0), 0);
      await rep.waitUntil(() => refs.every((ref) => dataBytes(ref) >= each + 10), { timeout: 90000, what: 'all data' });
      for (const ref of refs) {
        const data = refData(conn, ref);
        assert.equal(data.length, each, `ref ${ref}`);
        assert.equal(crypto.createHash('sha256').update(data).digest('hex'), sent.get(ref).digest('hex'), `ref ${ref}`);
      }
      const afterwards = await client.stats();
      if (!afterwards.sanitized)
        assert.ok(afterwards.peakRssKiB - before.rssKiB < GROWTH_LIMIT_KIB, `grew by ${afterwards.peakRssKiB - before.rssKiB} KiB`);
    });
  }

  test('one large frame: once the local server has it all, the client gives the memory back, while the ref and the repeater connection stay open', async () => {
    const LARGE = 64 * 1024 * 1024;
    let count = 0;
    let done;
    const finished = new Promise((r) => (done = r));
    const port = await listen((s) =>
      s.on('data', (d) => {
        count += d.length;
        if (count >= LARGE) done();
      }),
    );
    const { rep, client, conn } = await tunnel();
    conn.send(45, DATA, socksConnect('127.0.0.1', port));
    await waitRefFrames(rep, conn, 45, 1);
    const before = await client.stats();
    conn.send(45, DATA, Buffer.alloc(LARGE, 0x5a));
    await finished;
    const afterwards = await client.stats();
    if (!afterwards.sanitized)
      assert.ok(afterwards.rssKiB - before.rssKiB < 16 * 1024, `still holds ${afterwards.rssKiB - before.rssKiB} KiB more`);
    // Both still carry data.
    conn.send(45, DATA, Buffer.alloc(1000, 1));
    await until(() => count === LARGE + 1000, { what: 'the next bytes' });
  });
});

// The HTTP fallback of repeater connections, for networks that let no
// WebSocket through: frames from the repeater arrive as Server-Sent Events,
// frames to it leave as POSTs, one queue per ref. It is taken where upgrades
// are refused, relays tunnelled connections byte for byte, reopens and gives
// up like a WebSocket connection, and follows the user's proxy.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { CODES, encodeSignal, socksConnect } from './fakes/frames.mjs';
import { FakeProxy } from './fakes/proxy.mjs';
import { FakeRepeater } from './fakes/repeater.mjs';
import { FakeService } from './fakes/service.mjs';
import { echoServer } from './fakes/targets.mjs';
import { startProbe } from './lib/probe.mjs';
import { cleanups, running } from './lib/fixtures.mjs';
import { install, plain, startQv, until } from './lib/qv.mjs';
import { SOCKS_REPLY, openTunnel, refData, refFrames, refSummaries, waitRefFrames } from './lib/tunnel.mjs';

const { DATA, END, SOCKET_SUMMARY } = CODES;
// Attempts follow each other quickly, but slower than a connection's 100 ms clean-up.
const FAST_RETRIES = { repeater_retry_interval_ms: 150 };

async function repeater(opts, host = '127.0.0.1') {
  const r = await new FakeRepeater(opts).listen(0, host);
  cleanups.push(() => r.close());
  return r;
}

function probe(rep, extra = [], settings = FAST_RETRIES) {
  const p = startProbe([
    '--repeaters', '127.0.0.1', '--ws-port', String(rep.port), '--wss-port', String(rep.port),
    '--settings-json', JSON.stringify(settings), ...extra,
  ]);
  cleanups.push(() => p.stop());
  return p;
}

const sseConnection = (rep, n = 1) => rep.waitUntil(() => rep.connections.filter((c) => c.kind === 'sse')[n - 1], { what: `event stream #${n}` });
const texts = (conn, ref) => refFrames(conn, ref).map((f) => f.payload.toString());
const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');

describe('the transport', () => {
  test('is taken where upgrades are refused: the stream on the attempt\'s address, posts to it without its last two segments, no pings', async () => {
    // Every post is answered with an error status, which counts as sent.
    const rep = await repeater({ refuse: 503, postStatus: 500 });
    const p = probe(rep, ['--protocols', 'ws,http', '--host-only', '--local-hosts', 'a.test:80', '--user-id', '77'], {
      ...FAST_RETRIES,
      repeater_ping_interval_ms: 100,
    });
    const conn = await sseConnection(rep);
    assert.equal(rep.refused.length, 1);
    assert.equal(conn.request.url, '/http/probekey/8.9/10.22.1/77?reconnect=false');
    assert.equal(conn.request.headers.accept, 'text/event-stream');
    await p.waitSeam('onRepeaterConnection');

    // The host announcement is the first frame, posted to the shortened address.
    const announcement = await rep.waitForFrame(conn, (f) => f.ref === 0);
    assert.equal(announcement.code, CODES.CONTROL);
    assert.equal(announcement.payload.toString(), 'a.test:80');
    assert.equal(rep.posts[0].path, '/http/probekey/8.9');
    assert.equal(rep.posts[0].status, 500);

    // Frames both ways; a second post of a ref follows one answered with 500.
    conn.send(40, DATA, Buffer.from('from the repeater'));
    await p.waitSeam('gotTerminalData', (d) => d.ref === 40 && d.payload === 'from the repeater');
    p.command('broadcast 41 3 one');
    p.command('broadcast 41 3 two');
    await rep.waitUntil(() => refFrames(conn, 41).length === 2);
    assert.deepEqual(texts(conn, 41), ['one', 'two']);

    // Ten ping intervals: connections over the fallback are not pinged.
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(conn.frames.filter((f) => f.ref === 1).length, 0);
    assert.equal(rep.streams.length, 1);
  });

  test('a ref\'s frames leave one after the other; other refs and the end of a ref do not wait for them', async () => {
    const rep = await repeater({ holdPost: (f) => f.ref === 50 });
    const p = probe(rep, ['--protocols', 'http']);
    const conn = await sseConnection(rep);
    await p.waitSeam('onRepeaterConnection');

    p.command('broadcast 50 3 first');
    p.command('broadcast 50 3 second');
    p.command('broadcast 60 3 other');
    // The end of a ref and its summary leave on that ref's queue, in order.
    p.command('broadcast 70 4 ');
    p.command('broadcast 70 14 {"refId":70}');
    await rep.waitUntil(() => refFrames(conn, 60).length === 1 && refFrames(conn, 70).length === 2);
    assert.deepEqual(refFrames(conn, 70).map((f) => f.code), [END, SOCKET_SUMMARY]);
    // Only the first frame of ref 50 is out; the second waits for its answer.
    assert.deepEqual(texts(conn, 50), ['first']);

    rep.holdPost = null;
    rep.releasePosts();
    await rep.waitUntil(() => refFrames(conn, 50).length === 2);
    assert.deepEqual(texts(conn, 50), ['first', 'second']);
  });

  test('a post that fails ends its ref alone; a later frame of that ref starts a new queue', async () => {
    const rep = await repeater({ dropPost: (f) => f.ref === 80 && f.payload.toString() === 'lost' });
    const p = probe(rep, ['--protocols', 'http', '--verbose', '1']);
    const conn = await sseConnection(rep);
    await p.waitSeam('onRepeaterConnection');

    p.command('broadcast 80 3 lost');
    const failed = await p.waitSeam('refSendFailed');
    assert.equal(failed.detail.repeaterId, 0);
    assert.equal(failed.detail.ref, 80);
    assert.match(failed.detail.code, /^E[A-Z]+$/);
    assert.match(p.stdout, /EXT: Error communicating over XHR\./);

    p.command('broadcast 81 3 others go on');
    p.command('broadcast 80 3 after');
    await rep.waitUntil(() => texts(conn, 81).length === 1 && texts(conn, 80).includes('after'));
    // The repeater connection itself stayed open.
    assert.equal(rep.streams.length, 1);
    assert.equal(p.seams('onRepeaterDisconnection').length, 0);
  });

  test('a stream the repeater ends is reopened at once, counted as a disconnect', async () => {
    const rep = await repeater();
    const p = probe(rep, ['--protocols', 'http', '--verbose', '4'], { repeater_retry_interval_ms: 60000 });
    const conn = await sseConnection(rep);
    await p.waitSeam('onRepeaterConnection');
    conn.end();
    const next = await sseConnection(rep, 2);
    assert.equal(next.request.url, '/http/probekey/8.9/10.22.1/undefined?reconnect=false');
    assert.ok(next.request.at - conn.closedAt < 2000, 'reopened without waiting for a retry');
    await p.waitSeam('onRepeaterConnection', () => true, { skip: 1 });
    assert.equal(p.seams('onRepeaterDisconnection').length, 1);
    assert.match(p.stdout, /Connection disconnected for host 127\.0\.0\.1 with protocol http/);
  });

  test('attempts that fail count towards the retry limit like WebSocket attempts; then the failure path', async () => {
    const rep = await repeater({ refuse: 503, refuseFallback: 503 });
    const p = probe(rep, ['--protocols', 'http,ws']);
    await p.waitSeam('repeaterFailureHookFn', () => true, { timeout: 30000 });
    // A first attempt and ten retries, the protocols taking turns.
    assert.equal(rep.refusedStreams.length + rep.refused.length, 11);
    assert.equal(rep.refusedStreams.length, 6);
    const [event] = p.seams('pushToTavix');
    assert.equal(event.detail.event_name, 'zazavaRezivu-notConnected');
    assert.deepEqual(event.detail.errorDetails, ['Unexpected server response: 503']);
    // No attempt ever opened, so no connection was lost.
    assert.equal(p.seams('onRepeaterDisconnection').length, 0);
    assert.equal(p.seams('onRepeaterConnection').length, 0);
  });
});

describe('tunnelled connections over the fallback', () => {
  const fallbackTunnel = (repeaterOptions = {}) =>
    openTunnel({ allocation: { protocolSequence: ['ws', 'http'] }, settings: FAST_RETRIES, repeaterOptions: { refuse: 503, ...repeaterOptions } });

  async function target() {
    const t = await echoServer();
    cleanups.push(() => t.close());
    return t;
  }

  test('many refs at once carry large transfers byte for byte both ways, each in order', async () => {
    const echo = await target();
    const { rep } = await fallbackTunnel();
    const conn = await sseConnection(rep);
    const refs = Array.from({ length: 12 }, (_, i) => 0x80000100 + i);
    for (const ref of refs) conn.send(ref, DATA, socksConnect('127.0.0.1', echo.port));
    for (const ref of refs) await waitRefFrames(rep, conn, ref, 1);
    for (const ref of refs) assert.deepEqual(refFrames(conn, ref)[0].payload, SOCKS_REPLY);

    const sent = new Map(refs.map((ref) => [ref, crypto.randomBytes(1536 * 1024 + ref % 1000)]));
    // The refs' chunks interleaved, as a repeater sends them.
    for (let off = 0; off < 1600 * 1024; off += 40 * 1024)
      for (const [ref, bytes] of sent) if (off < bytes.length) conn.send(ref, DATA, bytes.subarray(off, off + 40 * 1024));
    await rep.waitUntil(() => refs.every((ref) => refData(conn, ref).length >= sent.get(ref).length), { timeout: 60000, what: 'every echo' });
    for (const [ref, bytes] of sent) {
      const back = refData(conn, ref);
      assert.equal(back.length, bytes.length);
      assert.equal(sha256(back), sha256(bytes), `ref ${ref}`);
    }
  });

  test('a failed post ends its tunnelled connection with the error; the other refs go on', async () => {
    const echo = await target();
    // Data of ref 90 beyond the reply never reaches the repeater.
    const { rep } = await fallbackTunnel({ dropPost: (f) => f.ref === 90 && f.code === DATA && !f.payload.equals(SOCKS_REPLY) });
    const conn = await sseConnection(rep);
    for (const ref of [90, 91]) {
      conn.send(ref, DATA, socksConnect('127.0.0.1', echo.port));
      await waitRefFrames(rep, conn, ref, 1);
      conn.send(ref, DATA, Buffer.from(`echo of ${ref}`));
    }
    const [summary] = await rep.waitUntil(() => refSummaries(conn, 90).length && refSummaries(conn, 90));
    assert.equal(summary.refId, 90);
    assert.equal(summary.connectionStatus, 'error');
    assert.match(summary.error.code, /^E[A-Z]+$/);
    assert.equal(summary.error.syscall, 'write');
    assert.ok(refFrames(conn, 90).some((f) => f.code === END));
    await rep.waitUntil(() => refData(conn, 91).toString() === 'echo of 91');
    assert.equal(refSummaries(conn, 91).length, 0);
  });

  test('posts held back by the repeater hold back the local socket; nothing is lost once they are answered', async () => {
    const total = 48 * 1024 * 1024;
    const block = crypto.randomBytes(64 * 1024);
    let written = 0;
    const server = net.createServer((s) => {
      s.on('error', () => {});
      const pump = () => {
        while (written < total) {
          written += block.length;
          if (!s.write(block)) return s.once('drain', pump);
        }
      };
      pump();
    });
    cleanups.push(() => new Promise((r) => server.close(r)));
    await new Promise((r) => server.listen(0, '127.0.0.1', r));

    const { rep, client } = await fallbackTunnel({ holdPost: (f) => f.ref === 95 && f.code === DATA && !f.payload.equals(SOCKS_REPLY) });
    const conn = await sseConnection(rep);
    conn.send(95, DATA, socksConnect('127.0.0.1', server.address().port));
    await waitRefFrames(rep, conn, 95, 1);
    // The source stalls once the client's queue and the socket buffers are full.
    let last = -1;
    await until(
      async () => {
        const stalled = written === last;
        last = written;
        return stalled;
      },
      { timeout: 20000, interval: 500, what: 'the local socket to be held back' },
    );
    assert.ok(written < 24 * 1024 * 1024, `${written} bytes accepted while the repeater answered nothing`);
    const stats = await client.stats();
    if (!stats.sanitized) assert.ok(stats.peakRssKiB < 96 * 1024, `peak ${stats.peakRssKiB} KiB`);

    rep.holdPost = null;
    rep.releasePosts();
    const dataBytes = () => refFrames(conn, 95).reduce((n, f) => n + (f.code === DATA ? f.payload.length : 0), 0);
    await rep.waitUntil(() => dataBytes() >= total + SOCKS_REPLY.length, { timeout: 90000, what: 'all data' });
    const data = refData(conn, 95);
    assert.equal(data.length, total);
    for (let off = 0; off < total; off += block.length) assert.ok(data.subarray(off, off + block.length).equals(block), `block at ${off}`);
  });
});

describe('the user\'s proxy', () => {
  let dir;
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-fallback-'));
    cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
    const ssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
    ssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Quorvane Fallback Test CA');
    ssl('req', ...ec, '-keyout', 'repeater.key', '-out', 'repeater.csr', '-subj', '/CN=repeater.test');
    fs.writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\n');
    ssl('x509', '-req', '-in', 'repeater.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'repeater.pem', '-days', '2', '-extfile', 'ext.cnf');
  });

  // The executable against a service whose allocation names the repeater
  // on the HTTP protocols only.
  async function run(rep, protocol, args) {
    const svc = await new FakeService()
      .route('/proxy/get_forks', () => ({ forks: 1 }))
      .route('/proxy/port', () => ({
        tunnelHostServers: ['127.0.0.1'],
        backupRepeaters: [false],
        port: [rep.port],
        wsPort: rep.port,
        wssPort: rep.port,
        protocolSequence: [protocol],
        user_id: 77,
      }))
      .listen();
    cleanups.push(() => svc.close());
    const inst = install({ quorvane_server: svc.host });
    cleanups.push(() => inst.cleanup());
    const env = { HTTP_PROXY: undefined, http_proxy: undefined, HTTPS_PROXY: undefined, https_proxy: undefined };
    const qv = startQv(inst, ['--key', 'abc123', '--disable-dashboard', '--disable-proxy-discovery', '--verbose', ...args], { env });
    running.push(qv);
    return qv;
  }

  async function relayOne(rep) {
    const echo = await echoServer();
    cleanups.push(() => echo.close());
    const conn = await sseConnection(rep);
    conn.send(30, DATA, socksConnect('127.0.0.1', echo.port));
    await waitRefFrames(rep, conn, 30, 1);
    conn.send(30, DATA, Buffer.from('through the proxy'));
    await rep.waitUntil(() => refData(conn, 30).toString() === 'through the proxy');
    conn.sendRaw(encodeSignal(CODES.CLOSE, 30));
    assert.deepEqual(await waitRefFrames(rep, conn, 30, 4), [DATA, DATA, SOCKET_SUMMARY, END]);
    return conn;
  }

  test('plain HTTP: the stream and the posts reach the proxy in absolute form', async () => {
    const px = await new FakeProxy().listen();
    cleanups.push(() => px.close());
    const rep = await repeater();
    const qv = await run(rep, 'http', ['--proxy-host', '127.0.0.1', '--proxy-port', String(px.port)]);
    await relayOne(rep);
    const base = `http://127.0.0.1:${rep.port}`;
    const [stream] = await px.waitForRequests({ filter: (r) => r.method === 'GET' && r.target.startsWith(`${base}/http/`) });
    assert.equal(stream.target, `${base}/http/abc123/8.9/10.22.1/77?reconnect=false`);
    const [post] = await px.waitForRequests({ filter: (r) => r.method === 'POST' && r.target.startsWith(base) });
    assert.equal(post.target, `${base}/http/abc123/8.9`);
    await qv.waitFor('Connecting to Quorvane using HTTP(S) protocol...');
    assert.ok(!plain(qv.stdout).includes('Platform supports WebSocket connections'));
  });

  test('HTTPS as a PAC file answers: through a CONNECT tunnel, trusting the extra certificate authority', async () => {
    const px = await new FakeProxy().listen();
    cleanups.push(() => px.close());
    const tls = { key: fs.readFileSync(path.join(dir, 'repeater.key')), cert: fs.readFileSync(path.join(dir, 'repeater.pem')) };
    const rep = await repeater({ tls });
    const pac = path.join(dir, 'proxy.pac');
    fs.writeFileSync(pac, `function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:${px.port}"; }\n`);
    await run(rep, 'https', ['--pac-file', pac, '--use-ca-certificate', path.join(dir, 'ca.pem')]);
    const conn = await relayOne(rep);
    assert.equal(conn.request.url, '/https/abc123/8.9/10.22.1/77?reconnect=false');
    assert.ok(px.connects.some((r) => r.target === `127.0.0.1:${rep.port}`), px.requests.map((r) => r.target).join(' '));
    // Nothing reached the repeater past the proxy in the clear.
    assert.ok(!px.requests.some((r) => r.target.startsWith(`http://127.0.0.1:${rep.port}`)));
  });
});

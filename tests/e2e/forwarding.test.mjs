// Tunnelled connections end to end: a repeater's SOCKS5 CONNECT request on a
// new ref becomes a local connection, data crosses both ways, and each way
// of ending sends its frames and its socket summary.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import { before, describe, test } from 'node:test';
import { FakeDns } from './fakes/dns.mjs';
import { CODES, encodeSignal, socksConnect } from './fakes/frames.mjs';
import { FakeRepeater } from './fakes/repeater.mjs';
import { FakeService } from './fakes/service.mjs';
import { echoServer } from './fakes/targets.mjs';
import { install, startQv } from './lib/qv.mjs';
import { cleanups, closedPort } from './lib/fixtures.mjs';
import { SOCKS_REPLY, openTunnel, refCodes, refData, refFrames, refSummaries, waitRefFrames } from './lib/tunnel.mjs';

const { DATA, END, FAILED, SOCKET_SUMMARY } = CODES;

let dnsReady = false;
before(async () => {
  // "localhost" has no IPv6 entry in the hosts file of every machine.
  const dns = new FakeDns({ localhost: { AAAA: ['::1'] }, 'six.test': { AAAA: ['::1'] } });
  dnsReady = await dns.listen();
  cleanups.push(() => dns.close());
});

const tunnel = openTunnel;

async function target(host) {
  const t = await echoServer(host);
  cleanups.push(() => t.close());
  return t;
}

function sha256(buf) {
  return crypto.createHash('sha256').update(buf).digest('hex');
}

describe('relaying', () => {
  test('a CONNECT is answered with the 10-byte reply alone, and several MB cross both ways byte for byte', async () => {
    const echo = await target();
    const { rep, conn } = await tunnel();
    const ref = 0x80000005; // refs of 2^31 and above are echoed unchanged
    conn.send(ref, DATA, socksConnect('127.0.0.1', echo.port));
    await waitRefFrames(rep, conn, ref, 1);
    assert.deepEqual(refFrames(conn, ref)[0].payload, SOCKS_REPLY);

    const sent = crypto.randomBytes(6 * 1024 * 1024 + 12345);
    for (let off = 0; off < sent.length; off += 48 * 1024) conn.send(ref, DATA, sent.subarray(off, off + 48 * 1024));
    await rep.waitUntil(() => refData(conn, ref).length >= sent.length, { timeout: 60000, what: 'the echo' });
    const back = refData(conn, ref);
    assert.equal(back.length, sent.length);
    assert.equal(sha256(back), sha256(sent));
    assert.deepEqual([...new Set(refCodes(conn, ref))], [DATA]);
  });

  const targets = [
    { name: 'an IPv6 address', bind: '::1', request: '::1', host: '0000:0000:0000:0000:0000:0000:0000:0001' },
    { name: 'a name', bind: '127.0.0.1', request: 'localhost', host: 'localhost' },
    { name: 'a loopback alias name in upper case', bind: '127.0.0.1', request: 'QV-LOCAL.TEST', host: '127.0.0.1' },
  ];
  for (const [i, t] of targets.entries()) {
    test(`${t.name} reaches its server, and the summary names the target`, async () => {
      const echo = await target(t.bind);
      const { rep, conn } = await tunnel({ settings: { loopback_alias_host: 'qv-local.test' } });
      const ref = 200 + i;
      conn.send(ref, DATA, socksConnect(t.request, echo.port));
      await waitRefFrames(rep, conn, ref, 1);
      conn.send(ref, DATA, Buffer.from('hello'));
      await rep.waitUntil(() => refData(conn, ref).toString() === 'hello', { what: 'the echo' });
      conn.sendRaw(encodeSignal(CODES.CLOSE, ref));
      await waitRefFrames(rep, conn, ref, 4);
      const [summary] = refSummaries(conn, ref);
      assert.equal(summary.host, t.host);
      assert.equal(summary.port, echo.port);
      assert.equal(summary.remoteAddress, t.bind);
    });
  }
  test('the executable itself: the allocation the service gives opens the tunnel, and a CONNECT reaches the local server', async () => {
    const echo = await target();
    const rep = await new FakeRepeater().listen(0);
    cleanups.push(() => rep.close());
    const svc = await new FakeService()
      .route('/proxy/get_forks', () => ({ forks: 1 }))
      .route('/proxy/port', () => ({ tunnelHostServers: ['127.0.0.1'], backupRepeaters: [false], port: [rep.port], wsPort: rep.port, protocolSequence: ['ws'] }))
      .listen();
    cleanups.push(() => svc.close());
    const inst = install({ quorvane_server: svc.host });
    cleanups.push(() => inst.cleanup());
    const qv = startQv(inst, ['--key', 'e2etunnelkey1', '--disable-dashboard', '--disable-proxy-discovery']);
    cleanups.push(() => qv.stop());
    const conn = await rep.waitForConnection(1);
    conn.send(150, DATA, socksConnect('127.0.0.1', echo.port));
    await waitRefFrames(rep, conn, 150, 1);
    conn.send(150, DATA, Buffer.from('through the product'));
    await rep.waitUntil(() => refData(conn, 150).toString() === 'through the product');
    conn.sendRaw(encodeSignal(CODES.CLOSE, 150));
    assert.deepEqual(await waitRefFrames(rep, conn, 150, 4), [DATA, DATA, SOCKET_SUMMARY, END]);
  });
});

describe('requests that get no connection', () => {
  const unreadable = [
    { name: 'BIND instead of CONNECT', bytes: Buffer.from([5, 2, 0, 1, 127, 0, 0, 1, 0, 80]) },
    { name: 'an unknown address type', bytes: Buffer.from([5, 1, 0, 2, 127, 0, 0, 1, 0, 80]) },
    { name: 'a request too short for its address', bytes: Buffer.from([5, 1, 0, 4, 0, 0, 0, 1]) },
    { name: 'an empty name', bytes: Buffer.from([5, 1, 0, 3, 0, 0, 80]) },
  ];
  test('unreadable requests get the corrupt-data record, the reply and FAILED, and no summary', async () => {
    const { rep, client, conn } = await tunnel();
    for (const [i, u] of unreadable.entries()) {
      const ref = 300 + i;
      conn.send(ref, DATA, u.bytes);
      const codes = await waitRefFrames(rep, conn, ref, 2);
      assert.deepEqual(codes, [DATA, FAILED], u.name);
      assert.deepEqual(refFrames(conn, ref)[0].payload, SOCKS_REPLY);
      const record = await client.waitSeam('postLogsToMurlox', (s) => s.record.error.startsWith(`ref=${ref},`));
      assert.deepEqual(record, {
        record: { message: 'Got corrupt data on websocket', error: `ref=${ref}, bytes=${u.bytes.toString('latin1')}` },
        type: 'analytics_log',
        kind: 'zazavaRezivu-corruptData',
        ual: true,
      });
    }
    // Nothing else arrives for them, and no connection was reported.
    await new Promise((r) => setTimeout(r, 200));
    for (let i = 0; i < unreadable.length; i++) assert.equal(refFrames(conn, 300 + i).length, 2);
    assert.equal(client.seams('kavrel').length, 0);
  });

  test('a target that cannot be reached: its summary first, then the reply and FAILED', async (t) => {
    const refused = await closedPort();
    const { rep, conn } = await tunnel();
    const cases = [
      {
        name: 'a refused port',
        request: ['127.0.0.1', refused],
        error: { errno: 'ECONNREFUSED', code: 'ECONNREFUSED', syscall: 'connect', address: '127.0.0.1', port: refused },
      },
      { name: 'port 0', request: ['127.0.0.1', 0], code: 'ECONNREFUSED' },
      // Cut at the NUL, the name would reach another host than the filters saw.
      {
        name: 'a name with an embedded NUL',
        request: ['localhost\u0000.allowed.test', 80],
        error: { errno: 'ENOTFOUND', code: 'ENOTFOUND', syscall: 'getaddrinfo', hostname: 'localhost\u0000.allowed.test', host: 'localhost\u0000.allowed.test', port: 80 },
      },
    ];
    if (dnsReady)
      cases.push({
        name: 'a name that does not exist',
        request: ['nowhere.test', 8080],
        error: { errno: 'ENOTFOUND', code: 'ENOTFOUND', syscall: 'getaddrinfo', hostname: 'nowhere.test', host: 'nowhere.test', port: 8080 },
      });
    else t.diagnostic('no IPv4 name server configured: the unknown-name case is skipped');
    for (const [i, c] of cases.entries()) {
      const ref = 400 + i;
      conn.send(ref, DATA, socksConnect(...c.request));
      const codes = await waitRefFrames(rep, conn, ref, 3);
      assert.deepEqual(codes, [SOCKET_SUMMARY, DATA, FAILED], c.name);
      const [summary] = refSummaries(conn, ref);
      if (c.error) assert.deepEqual(summary.error, c.error, c.name);
      else assert.equal(summary.error.code, c.code, c.name);
      assert.equal(summary.connectionStatus, 'error');
      assert.equal(summary.connectTime, -1);
      assert.equal(summary.remoteAddress, '');
    }
  });
});

describe('the end of a connection', () => {
  test('the local server closing: END, the summary with SOCKET_END and the byte counts, END', async () => {
    const server = net.createServer((s) => s.once('data', (d) => s.end(Buffer.concat([Buffer.from('re:'), d]))));
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    cleanups.push(() => new Promise((r) => server.close(r)));
    const { rep, client, conn } = await tunnel();
    conn.send(500, DATA, socksConnect('127.0.0.1', server.address().port));
    await waitRefFrames(rep, conn, 500, 1);
    conn.send(500, DATA, Buffer.from('question'));
    const codes = await waitRefFrames(rep, conn, 500, 5);
    assert.deepEqual(codes, [DATA, DATA, END, SOCKET_SUMMARY, END]);
    assert.equal(refData(conn, 500).toString(), 're:question');
    const [summary] = refSummaries(conn, 500);
    assert.deepEqual(Object.keys(summary), ['error', 'refId', 'host', 'port', 'createdAt', 'aliveTime', 'connectTime', 'remoteAddress', 'bandwidth', 'isPublic', 'connectionStatus']);
    assert.deepEqual(summary.error, { code: 'SOCKET_END' });
    assert.equal(summary.refId, 500);
    assert.deepEqual(summary.bandwidth, { upstream: 8, downstream: 11 });
    assert.equal(summary.isPublic, false);
    assert.equal(summary.connectionStatus, 'success');
    assert.ok(summary.connectTime >= 0 && summary.aliveTime >= summary.connectTime);

    // The dashboard heard of its start and of its end.
    await client.waitSeam('kavrel', (m) => m.ref === 500 && m.msg.connectionStatus === 'success');
    const messages = client.seams('kavrel').filter((m) => m.ref === 500);
    assert.deepEqual(messages[0], { state: 2, msg: { host: '127.0.0.1', port: server.address().port, ref: 500, connectionStatus: 'open' }, ref: 500, code: 'kavrel' });
    assert.deepEqual(messages[1], { state: 2, msg: summary, ref: 500, code: 'kavrel' });
    const stats = await client.stats();
    assert.equal(stats.localResolvedSocketCount, 1);
    assert.equal(stats.totalUpstreamData, 8);
    assert.equal(stats.totalDownstreamData, 11);
  });

  test('the repeater closing a ref: the summary with CODE_CLOSE, then END; summaries stay available to queries', async () => {
    const echo = await target();
    const { rep, conn } = await tunnel();
    for (const ref of [600, 601]) {
      conn.send(ref, DATA, socksConnect('127.0.0.1', echo.port));
      await waitRefFrames(rep, conn, ref, 1);
    }
    conn.send(600, DATA, Buffer.from('abc'));
    await rep.waitUntil(() => refData(conn, 600).length === 3);
    conn.sendRaw(encodeSignal(CODES.CLOSE, 600));
    const codes = await waitRefFrames(rep, conn, 600, 4);
    assert.deepEqual(codes, [DATA, DATA, SOCKET_SUMMARY, END]);
    const [closed] = refSummaries(conn, 600);
    assert.deepEqual(closed.error, { code: 'CODE_CLOSE' });
    assert.equal(closed.connectionStatus, 'success');

    // The query names a closed ref (kept summary), an open one (current
    // summary, no status yet) and one nobody knows, in the forms it may use.
    conn.sendRaw(encodeSignal(CODES.SOCKET_REF_INFO, 0, JSON.stringify({ refIds: [600, '601', 999] })));
    const answer = await rep.waitForFrame(conn, (f) => f.ref === 0 && f.code === CODES.SOCKET_REF_INFO);
    const { socketSummaries } = JSON.parse(answer.payload.toString('utf8'));
    assert.equal(socketSummaries.length, 2);
    assert.equal(socketSummaries[0].refId, 600);
    assert.deepEqual(socketSummaries[0].error, { code: 'CODE_CLOSE' });
    assert.deepEqual(socketSummaries[0].bandwidth, { upstream: 3, downstream: 3 });
    assert.equal(socketSummaries[1].refId, '601');
    assert.equal(socketSummaries[1].error, '');
    assert.equal('connectionStatus' in socketSummaries[1], false);
  });

  test('a repeater connection that goes: its local connections end with it, and their summaries wait for the next one', async () => {
    const ends = [];
    const server = net.createServer((s) => {
      s.resume();
      ends.push(new Promise((r) => s.on('close', r)));
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    cleanups.push(() => new Promise((r) => server.close(r)));
    const { rep, client, conn } = await tunnel();
    for (const ref of [620, 621]) {
      conn.send(ref, DATA, socksConnect('127.0.0.1', server.address().port));
      await waitRefFrames(rep, conn, ref, 1);
    }
    // The repeater drops the connection; the client opens a new one at once.
    conn.ws.terminate();
    const fresh = await rep.waitForConnection(2);
    await rep.waitUntil(() => ends.length === 2, { what: 'both local connections' });
    await Promise.all(ends);
    const stats = await client.stats();
    assert.equal(stats.localServerSockets, 0);
    assert.equal(stats.localResolvedSocketCount, 2);

    fresh.sendRaw(encodeSignal(CODES.SOCKET_REF_INFO, 0, JSON.stringify({ refIds: [620, 621] })));
    const answer = await rep.waitForFrame(fresh, (f) => f.ref === 0 && f.code === CODES.SOCKET_REF_INFO);
    const { socketSummaries } = JSON.parse(answer.payload.toString('utf8'));
    assert.deepEqual(socketSummaries.map((s) => [s.refId, s.error, s.connectionStatus]), [
      [620, { code: 'CODE_CLOSE' }, 'success'],
      [621, { code: 'CODE_CLOSE' }, 'success'],
    ]);
  });

  test('a local server that resets the connection: END, then the summary with the socket error', async () => {
    const server = net.createServer((s) => s.once('data', () => s.write('partial', () => setTimeout(() => s.resetAndDestroy(), 50))));
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    cleanups.push(() => new Promise((r) => server.close(r)));
    const { rep, conn } = await tunnel();
    conn.send(650, DATA, socksConnect('127.0.0.1', server.address().port));
    await waitRefFrames(rep, conn, 650, 1);
    conn.send(650, DATA, Buffer.from('hello?'));
    const codes = await waitRefFrames(rep, conn, 650, 4);
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(refCodes(conn, 650), [DATA, DATA, END, SOCKET_SUMMARY]);
    assert.deepEqual(codes, [DATA, DATA, END, SOCKET_SUMMARY]);
    assert.equal(refData(conn, 650).toString(), 'partial');
    const [summary] = refSummaries(conn, 650);
    assert.deepEqual(summary.error, { errno: 'ECONNRESET', code: 'ECONNRESET', syscall: 'read' });
    assert.equal(summary.connectionStatus, 'error');
  });

  test('a closed ref that the repeater keeps using: each write gets one more summary marked as a write after the end', async () => {
    const server = net.createServer((s) => s.end('bye'));
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    cleanups.push(() => new Promise((r) => server.close(r)));
    const { rep, conn } = await tunnel();
    conn.send(700, DATA, socksConnect('127.0.0.1', server.address().port));
    await waitRefFrames(rep, conn, 700, 5);
    conn.send(700, DATA, Buffer.from('anyone?'));
    const codes = await waitRefFrames(rep, conn, 700, 6);
    assert.equal(codes[5], SOCKET_SUMMARY);
    assert.deepEqual(refSummaries(conn, 700)[1].error, { code: 'SOCKET_END', meta: 'SOCKET_END_WRITE_ERROR' });
  });
});

describe('host filters', () => {
  const cases = [
    { name: 'an excluded network refuses its addresses', args: ['--exclude-hosts', '127.0.0.0/8'], request: '127.0.0.1', passes: false },
    { name: 'an excluded network refuses a name that resolves into it', args: ['--exclude-hosts', '127.0.0.0/8'], request: 'localhost', passes: false },
    { name: 'outside the excluded network passes', args: ['--exclude-hosts', '10.0.0.0/8'], request: '127.0.0.1', passes: true },
    { name: 'an included network lets only its addresses through', args: ['--include-hosts', '127.0.0.0/8'], request: '127.0.0.1', passes: true },
    { name: 'the include list wins over the exclude list', args: ['--include-hosts', '127.0.0.0/8', '--exclude-hosts', '127.0.0.0/16'], request: '127.0.0.1', passes: true },
    { name: 'outside the included network nothing passes', args: ['--include-hosts', '10.0.0.0/8'], request: '127.0.0.1', passes: false },
    { name: 'patterns alone are not applied to tunnelled connections', args: ['--exclude-hosts', 'localhost'], request: 'localhost', passes: true },
  ];
  for (const [i, c] of cases.entries()) {
    test(c.name, async () => {
      const echo = await target();
      const { rep, client, conn } = await tunnel({ args: c.args });
      const ref = 800 + i;
      conn.send(ref, DATA, socksConnect(c.request, echo.port));
      if (c.passes) {
        await waitRefFrames(rep, conn, ref, 1);
        conn.send(ref, DATA, Buffer.from('through'));
        await rep.waitUntil(() => refData(conn, ref).toString() === 'through');
        return;
      }
      assert.deepEqual(await waitRefFrames(rep, conn, ref, 2), [DATA, FAILED]);
      await new Promise((r) => setTimeout(r, 100));
      // Refused before any connection: no summary, no dashboard message.
      assert.equal(refFrames(conn, ref).length, 2);
      assert.equal(client.seams('kavrel').length, 0);
    });
  }

  test('a target whose name cannot be looked up passes the network filters, and then fails to connect', async (t) => {
    if (!dnsReady) return t.skip('no IPv4 name server configured');
    const { rep, conn } = await tunnel({ args: ['--exclude-hosts', '127.0.0.0/8'] });
    conn.send(850, DATA, socksConnect('nowhere.test', 80));
    assert.deepEqual(await waitRefFrames(rep, conn, 850, 3), [SOCKET_SUMMARY, DATA, FAILED]);
    assert.equal(refSummaries(conn, 850)[0].error.code, 'ENOTFOUND');
  });
});

describe('address families', () => {
  test('a name refused on IPv4 is tried once more on IPv6; "--client-protocol ipv6" tries IPv6 first', async (t) => {
    if (!dnsReady) return t.skip('no IPv4 name server configured');
    const echo = await target('::1');
    for (const [ref, args] of [[900, []], [901, ['--client-protocol', 'ipv6']]]) {
      const { rep, client, conn } = await tunnel({ args: [...args, '--verbose', '2'] });
      conn.send(ref, DATA, socksConnect('six.test', echo.port));
      await waitRefFrames(rep, conn, ref, 1);
      conn.send(ref, DATA, Buffer.from('v6'));
      await rep.waitUntil(() => refData(conn, ref).toString() === 'v6');
      const fellBack = client.stdout.includes('Connecting with 6');
      assert.equal(fellBack, args.length === 0);
    }
  });
});

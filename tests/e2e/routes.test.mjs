// Routes of tunnelled connections: directly, through the configured proxy
// with CONNECT (after a failed direct attempt, or at once for a cached
// route), through a local proxy in forward mode, as a PAC file says, and to
// NTLM-protected local servers after the handshake.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { CODES, encodeSignal, socksConnect } from './fakes/frames.mjs';
import { FakeNtlmServer } from './fakes/ntlm.mjs';
import { FakeProxy } from './fakes/proxy.mjs';
import { echoServer } from './fakes/targets.mjs';
import { cleanups, closedPort } from './lib/fixtures.mjs';
import { openTunnel, refCodes, refData, refSummaries, waitRefFrames } from './lib/tunnel.mjs';

const { DATA, END, FAILED, SOCKET_SUMMARY } = CODES;
const MASK = 'i!$?l-htzulmcv-nkc';

let dir;
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-routes-'));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
});

const tunnel = (args = []) => openTunnel({ args });

async function started(thing) {
  cleanups.push(() => thing.close());
  return thing;
}

// Sends `text` on the ref and waits for it to come back from an echo.
async function roundTrip(rep, conn, ref, text) {
  const before = refData(conn, ref).length;
  conn.send(ref, DATA, Buffer.from(text));
  await rep.waitUntil(() => refData(conn, ref).length >= before + text.length, { what: `the echo of ${text}` });
  return refData(conn, ref).subarray(before).toString('latin1');
}

async function closeRef(rep, conn, ref, frames) {
  conn.sendRaw(encodeSignal(CODES.CLOSE, ref));
  await waitRefFrames(rep, conn, ref, frames);
}

const connectText = (target, auth) =>
  `CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\nUser-Agent: quorvanelocal/8.9.3\r\nProxy-Connection: Keep-Alive\r\nConnection: close\r\n` +
  (auth ? `Proxy-Authorization: Basic ${Buffer.from(auth).toString('base64')}\r\n` : '') +
  '\r\n';

describe('through the configured proxy', () => {
  test('an unreachable target is tried once through the proxy with Basic credentials, and later connections go there at once', async () => {
    const echo = await started(await echoServer());
    const down = await closedPort();
    const proxy = await started(
      await new FakeProxy({ auth: { user: 'pu', password: 'pp' }, route: (h, p) => (p === down ? { host: h, port: echo.port } : { host: h, port: p }) }).listen(),
    );
    const { rep, client, conn } = await tunnel(['--proxy-host', '127.0.0.1', '--proxy-port', String(proxy.port), '--proxy-user', 'pu', '--proxy-pass', 'pp', '--verbose', '4']);
    const target = `127.0.0.1:${down}`;
    const toTarget = (r) => r.method === 'CONNECT' && r.target === target;

    conn.send(1010, DATA, socksConnect('127.0.0.1', down));
    // The direct attempt's summary, then the reply of the attempt through the proxy.
    assert.deepEqual(await waitRefFrames(rep, conn, 1010, 2), [SOCKET_SUMMARY, DATA]);
    assert.equal(refSummaries(conn, 1010)[0].error.code, 'ECONNREFUSED');
    const [first] = await proxy.waitForRequests({ filter: toTarget });
    assert.equal(first.text, connectText(target, 'pu:pp'));
    assert.equal(await roundTrip(rep, conn, 1010, 'through the proxy'), 'through the proxy');
    await closeRef(rep, conn, 1010, 5);
    const summary = refSummaries(conn, 1010)[1];
    assert.deepEqual(Object.keys(summary).slice(0, 2), ['proxy', 'error']);
    assert.deepEqual(summary.proxy, { host: '127.0.0.1', port: String(proxy.port) });

    // The route is known now: no direct attempt, straight to the proxy.
    conn.send(1011, DATA, socksConnect('127.0.0.1', down));
    assert.deepEqual(await waitRefFrames(rep, conn, 1011, 1), [DATA]);
    await proxy.waitForRequests({ count: 2, filter: toTarget });
    assert.equal(await roundTrip(rep, conn, 1011, 'again'), 'again');

    // The credentials appear masked, never in clear.
    await client.waitFor('[PROXY] Sending connect request for host ' + target);
    assert.ok(client.stdout.includes(`Proxy-Authorization: Basic ${MASK}`));
    assert.ok(!client.stdout.includes(Buffer.from('pu:pp').toString('base64')));
    assert.ok(!client.stdout.includes('"pp"'));
  });

  test('a target that connects directly never goes through the proxy', async () => {
    const echo = await started(await echoServer());
    const proxy = await started(await new FakeProxy().listen());
    const { rep, conn } = await tunnel(['--proxy-host', '127.0.0.1', '--proxy-port', String(proxy.port)]);
    for (const ref of [1020, 1021]) {
      conn.send(ref, DATA, socksConnect('127.0.0.1', echo.port));
      assert.deepEqual(await waitRefFrames(rep, conn, ref, 1), [DATA]);
      assert.equal(await roundTrip(rep, conn, ref, 'direct'), 'direct');
    }
    assert.equal(proxy.connects.filter((r) => r.target === `127.0.0.1:${echo.port}`).length, 0);
  });

  test('a tunnelled host name holding CR LF is refused like an unreachable target and never reaches the proxy', async () => {
    const proxy = await started(await new FakeProxy().listen());
    const { rep, conn } = await tunnel(['--proxy-host', '127.0.0.1', '--proxy-port', String(proxy.port), '--force-proxy']);
    const before = proxy.requests.length;
    // A name-type request: the name holds a header line of its own.
    const name = Buffer.from('app.test\r\nX-Injected: yes');
    conn.send(1030, DATA, Buffer.concat([Buffer.from([5, 1, 0, 3, name.length]), name, Buffer.from([0, 80])]));
    assert.deepEqual(await waitRefFrames(rep, conn, 1030, 3), [SOCKET_SUMMARY, DATA, FAILED]);
    assert.equal(refSummaries(conn, 1030)[0].error.code, 'ENOTFOUND');
    assert.equal(refSummaries(conn, 1030)[0].connectionStatus, 'error');
    assert.equal(proxy.requests.length, before);
  });
});

describe('a local proxy', () => {
  // A web server that keeps every request's raw bytes and answers each.
  async function rawWebServer() {
    const received = [];
    const server = net.createServer((s) => {
      s.on('error', () => {});
      s.on('data', (d) => {
        received.push(d);
        if (Buffer.concat(received).includes('END-OF-BODY')) s.write('HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok');
      });
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    return { port: server.address().port, received: () => Buffer.concat(received).toString('latin1'), close: () => new Promise((r) => server.close(r)) };
  }

  test('plain HTTP goes in forward mode: absolute URI of the target, credentials added to the head only, the body untouched', async () => {
    const web = await started(await rawWebServer());
    const proxy = await started(await new FakeProxy({ auth: { user: 'lu', password: 'lp' } }).listen());
    const { rep, client, conn } = await tunnel(['--force-proxy', '--local-proxy-host', '127.0.0.1', '--local-proxy-port', String(proxy.port), '--local-proxy-user', 'lu', '--local-proxy-pass', 'lp', '--verbose', '4']);
    conn.send(1040, DATA, socksConnect('127.0.0.1', web.port));
    assert.deepEqual(await waitRefFrames(rep, conn, 1040, 1), [DATA]);
    const body = 'a=1\r\nHost: evil.test\r\n\r\nGET /x HTTP/1.1\r\nEND-OF-BODY';
    conn.send(1040, DATA, Buffer.from(`POST /form?q=1 HTTP/1.1\r\nHost: 127.0.0.1:${web.port}\r\nContent-Length: ${body.length}\r\n\r\n${body}`));
    const [request] = await proxy.waitForRequests();
    assert.equal(request.method, 'POST');
    assert.equal(request.target, `http://127.0.0.1:${web.port}/form?q=1`);
    assert.ok(request.text.endsWith(`Content-Length: ${body.length}\r\nProxy-Authorization: Basic ${Buffer.from('lu:lp').toString('base64')}\r\n\r\n`));
    await rep.waitUntil(() => refData(conn, 1040).toString().endsWith('ok'), { what: 'the answer' });
    // The server got the body byte for byte, with nothing after it.
    assert.ok(web.received().endsWith(`\r\n\r\n${body}`));
    await client.waitFor('[PARSING REQUEST]');
    assert.ok(client.stdout.includes(`Proxy-Authorization: Basic ${MASK}`));
    assert.ok(!client.stdout.includes(Buffer.from('lu:lp').toString('base64')));
  });

  test('a port of "--https-ports" goes through CONNECT, and a 407 fails the connection', async () => {
    const echo = await started(await echoServer());
    const proxy = await started(await new FakeProxy().listen());
    const { rep, conn } = await tunnel(['--force-proxy', '--local-proxy-host', '127.0.0.1', '--local-proxy-port', String(proxy.port), '--https-ports', String(echo.port)]);
    conn.send(1050, DATA, socksConnect('127.0.0.1', echo.port));
    assert.deepEqual(await waitRefFrames(rep, conn, 1050, 1), [DATA]);
    const [connect] = await proxy.waitForRequests();
    assert.equal(connect.text, connectText(`127.0.0.1:${echo.port}`));
    assert.equal(await roundTrip(rep, conn, 1050, 'tls bytes'), 'tls bytes');

    const refusing = await started(await new FakeProxy({ refuse: 407 }).listen());
    const second = await tunnel(['--force-proxy', '--local-proxy-host', '127.0.0.1', '--local-proxy-port', String(refusing.port), '--https-ports', String(echo.port), '--verbose', '3']);
    second.conn.send(1051, DATA, socksConnect('127.0.0.1', echo.port));
    // The summary, the reply and CODE_FAILED, then the closed socket's CODE_END.
    assert.deepEqual(await waitRefFrames(second.rep, second.conn, 1051, 4), [SOCKET_SUMMARY, DATA, FAILED, END]);
    await second.client.waitFor(`Proxy denied connection to: 127.0.0.1:${echo.port} via 127.0.0.1:${refusing.port}`);
    // A refusal is a failure, with the proxy's status.
    const [refusal] = refSummaries(second.conn, 1051);
    assert.equal(refusal.connectionStatus, 'error');
    assert.deepEqual(refusal.error, { code: 'PROXY_REFUSED', statusCode: 407 });
  });
});

describe('a PAC file', () => {
  test('PROXY with and without a port, and DIRECT, each route their targets', async () => {
    const echo = await started(await echoServer());
    const routeToEcho = () => ({ host: '127.0.0.1', port: echo.port });
    const proxy = await started(await new FakeProxy({ route: routeToEcho }).listen());
    const portless = await started(await new FakeProxy({ route: routeToEcho }).listen(80));
    const pac = path.join(dir, 'routes.pac');
    fs.writeFileSync(
      pac,
      `function FindProxyForURL(url, host) {
  if (host == "with-port.test") return "PROXY 127.0.0.1:${proxy.port}";
  if (host == "without-port.test") return "PROXY 127.0.0.1";
  return "DIRECT";
}`,
    );
    const { rep, client, conn } = await tunnel(['--pac-file', pac, '--verbose', '2']);
    const cases = [
      { ref: 1060, host: 'with-port.test', via: proxy },
      { ref: 1061, host: 'without-port.test', via: portless },
      { ref: 1062, host: '127.0.0.1', via: null },
    ];
    for (const c of cases) {
      conn.send(c.ref, DATA, socksConnect(c.host, 443));
      if (!c.via) {
        // DIRECT: the direct attempt alone, no proxy after it.
        assert.deepEqual(await waitRefFrames(rep, conn, c.ref, 3), [SOCKET_SUMMARY, DATA, FAILED]);
        continue;
      }
      assert.deepEqual(await waitRefFrames(rep, conn, c.ref, 1), [DATA], c.host);
      assert.equal(await roundTrip(rep, conn, c.ref, c.host), c.host);
      assert.equal(c.via.connects.at(-1).target, `${c.host}:443`);
      await client.waitFor(`[Pac Resolver] Proxy to use for ${c.host} is 127.0.0.1:${c.via === proxy ? proxy.port : 80}`);
    }
    assert.equal(proxy.connects.length + portless.connects.length, 2);
  });
});

describe('NTLM-protected local servers', () => {
  const NTLM = ['--ntlm-username', 'alice', '--ntlm-password', 'Password', '--ntlm-domain', 'corp', '--ntlm-workstation', 'my pc', '--verbose', '3'];

  test('the handshake runs before the tunnel data, which then flows on the same connection', async () => {
    const server = await started(await new FakeNtlmServer().listen());
    const { rep, client, conn } = await tunnel(NTLM);
    conn.send(1070, DATA, socksConnect('127.0.0.1', server.port));
    assert.deepEqual(await waitRefFrames(rep, conn, 1070, 1), [DATA]);
    assert.equal(await roundTrip(rep, conn, 1070, 'after the handshake'), 'after the handshake');
    assert.equal(server.connections.length, 1);
    const [c] = server.connections;
    assert.ok(c.authenticated);
    assert.ok(c.heads[0].startsWith(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nConnection: keep-alive\r\nAuthorization: NTLM `));
    assert.deepEqual(
      { user: c.authenticate.user, domain: c.authenticate.domain, workstation: c.authenticate.workstation, lm: c.authenticate.lmLength, nt: c.authenticate.ntLength },
      { user: 'alice', domain: 'CORP', workstation: 'MY%20PC', lm: 24, nt: 24 },
    );
    await client.waitFor(`NTLM Authentication accepted [1070] for the host 127.0.0.1`);
    await closeRef(rep, conn, 1070, 4);
    assert.deepEqual(refCodes(conn, 1070), [DATA, DATA, SOCKET_SUMMARY, END]);
    const [summary] = refSummaries(conn, 1070);
    assert.deepEqual(summary.proxy, { host: 'NTLM', port: '' });
  });

  const failures = [
    { mode: 'no-challenge', line: 'No WWW Authentication headers [1080] for the host 127.0.0.1', ref: 1080 },
    { mode: 'negotiate-only', line: 'NTLM not found in WWW Authentication header [1081] for the host 127.0.0.1', ref: 1081 },
    { mode: 'reject', line: "Could'nt Authenticate type 3 message [1082] for the host 127.0.0.1", ref: 1082 },
    { mode: 'silent', line: null, ref: 1083 },
  ];
  for (const f of failures) {
    test(`a failed handshake (${f.mode}) is abandoned silently and the target dialled again without NTLM`, { timeout: 60000 }, async () => {
      const server = await started(await new FakeNtlmServer({ mode: f.mode }).listen());
      const { rep, client, conn } = await tunnel(NTLM);
      conn.send(f.ref, DATA, socksConnect('127.0.0.1', server.port));
      // Nothing of the abandoned connection reaches the repeater: the reply comes alone.
      assert.deepEqual(await waitRefFrames(rep, conn, f.ref, 1, { timeout: 30000 }), [DATA]);
      if (f.line) await client.waitFor(f.line);
      assert.equal(await roundTrip(rep, conn, f.ref, 'plain'), 'plain');
      assert.equal(server.connections.length, 2);
      assert.ok(server.connections[1].plain);
      await closeRef(rep, conn, f.ref, 4);
      const summaries = refSummaries(conn, f.ref);
      assert.equal(summaries.length, 1);
      assert.equal(summaries[0].proxy, undefined);
    });
  }
});

// The worker's own traffic through the user's proxy: service requests,
// events and the repeater connections follow "--proxy-host" or the PAC file,
// credentials reach the proxy and nothing else, and the extra certificate
// authorities of "--use-ca-certificate" are trusted by every TLS client of
// the worker.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { FakeProxy } from './fakes/proxy.mjs';
import { FakeService } from './fakes/service.mjs';
import { install, plain, shownArgs, startQv } from './lib/qv.mjs';
import { cleanups, running, startRepeater } from './lib/fixtures.mjs';


const PRESS = 'Press Ctrl-C to exit';
const BASE = ['--key', 'abc123', '--disable-dashboard'];
const QUIET = [...BASE, '--disable-proxy-discovery'];
// The test's own environment must not leak a proxy into the runs.
const NO_PROXY_ENV = { HTTP_PROXY: undefined, http_proxy: undefined, HTTPS_PROXY: undefined, https_proxy: undefined };

let dir;
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-proxy-'));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  // A private CA and one certificate it signed for the TLS service
  // (127.0.0.2) and the secure repeater (127.0.0.1).
  const ssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  ssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Quorvane Proxy Test CA');
  ssl('req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=server.test');
  fs.writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1,IP:127.0.0.2\n');
  ssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '2', '-extfile', 'ext.cnf');
});
const serverTls = () => ({ key: fs.readFileSync(path.join(dir, 'server.key')), cert: fs.readFileSync(path.join(dir, 'server.pem')) });

// The service's web application; plain HTTP on 127.0.0.1, HTTPS elsewhere
// (the client speaks plain HTTP to this machine's loopback only).
async function service(rep, { host = '127.0.0.1', tls, secureRepeater = false } = {}) {
  const s = new FakeService({ tls });
  s.route('/proxy/get_forks', () => ({ forks: 1 }));
  s.route('/proxy/port', () => ({
    tunnelHostServers: ['127.0.0.1'],
    backupRepeaters: [false],
    port: [rep.port],
    ...(secureRepeater ? { wssPort: rep.port, protocolSequence: ['wss'] } : { wsPort: rep.port, protocolSequence: ['ws'] }),
    user_id: 77,
  }));
  await s.listen(0, host);
  cleanups.push(() => s.close());
  return s;
}

async function proxy(opts) {
  const p = await new FakeProxy(opts).listen();
  cleanups.push(() => p.close());
  return p;
}


function run(svc, args, { settings = {}, env = {} } = {}) {
  const inst = install({ qv_host: svc.host ?? svc, ...settings });
  cleanups.push(() => inst.cleanup());
  const qv = startQv(inst, args, { env: { ...NO_PROXY_ENV, ...env } });
  running.push(qv);
  return qv;
}

function pacFile(name, body) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, body);
  return file;
}

// The first value of `key` anywhere in a JSON record.
function findKey(value, key) {
  if (!value || typeof value !== 'object') return undefined;
  if (key in value) return value[key];
  for (const v of Object.values(value)) {
    const found = findKey(v, key);
    if (found !== undefined) return found;
  }
  return undefined;
}

const basic = (user, password) => 'Basic ' + Buffer.from(`${user}:${password}`).toString('base64');

// What the proxy saw of one run: the plain-HTTP service requests in absolute
// form and the CONNECT of the repeater connection.
async function assertRoutedThroughProxy(px, svc, rep, { authorization } = {}) {
  const base = `http://127.0.0.1:${svc.port}`;
  const [forks] = await px.waitForRequests({ filter: (r) => r.target.startsWith(`${base}/proxy/get_forks?`) });
  assert.equal(forks.method, 'GET');
  const [port] = await px.waitForRequests({ filter: (r) => r.target === `${base}/proxy/port` });
  assert.equal(port.method, 'POST');
  const target = `127.0.0.1:${rep.port}`;
  const [connect] = await px.waitForRequests({ filter: (r) => r.method === 'CONNECT' && r.target === target });
  assert.ok(connect.text.startsWith(`CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\n`), connect.text);
  for (const r of [forks, port, connect]) assert.equal(r.headers['proxy-authorization'], authorization, r.text);
  return { forks, port, connect };
}

describe('an upstream proxy from the flags', () => {
  test('service requests go in absolute form and the repeater through a CONNECT tunnel', async () => {
    const px = await proxy();
    const rep = await startRepeater();
    const svc = await service(rep);
    const qv = run(svc, [...QUIET, '--proxy-host', '127.0.0.1', '--proxy-port', String(px.port)]);
    await assertRoutedThroughProxy(px, svc, rep);
    const conn = await rep.waitForConnection(1);
    assert.equal(conn.request.url, '/ws/abc123/8.9/10.22.1/77?reconnect=false');
    await qv.waitFor(PRESS);
  });

  test('Basic credentials reach the proxy on every request and appear nowhere else', async () => {
    const user = 'proxy-user';
    const password = 'pa:ss@w%rd';
    const px = await proxy({ auth: { user, password } });
    const rep = await startRepeater();
    const svc = await service(rep);
    // The most detailed output, where the proxy settings are shown masked.
    const args = [...QUIET, '--verbose', '4', '--proxy-host', '127.0.0.1', '--proxy-port', String(px.port), '--proxy-user', user, '--proxy-pass', password];
    const qv = run(svc, args);
    await assertRoutedThroughProxy(px, svc, rep, { authorization: basic(user, password) });
    await rep.waitForConnection(1);
    await qv.waitFor(PRESS);

    const title = await shownArgs(await qv.workerPid());
    assert.ok(!title.includes(password), title.join(' '));
    assert.ok(!(qv.stdout + qv.stderr).includes(password), qv.stdout + qv.stderr);
    for (const r of svc.requests) assert.ok(!r.raw.toString().includes(password), r.path);
    qv.kill('SIGINT');
    assert.equal((await qv.waitExit()).code, 0);
  });

  test('a proxy that refuses the credentials: its 407 is the service\'s answer', async () => {
    const password = 'not-the-Pa55';
    const px = await proxy({ auth: { user: 'right', password: 'right' } });
    const rep = await startRepeater();
    const svc = await service(rep);
    const qv = run(svc, [...QUIET, '--proxy-host', '127.0.0.1', '--proxy-port', String(px.port), '--proxy-user', 'right', '--proxy-pass', password]);
    // Plain HTTP goes to the proxy in the forward form, so the refusal is
    // what the request gets back.
    assert.equal((await qv.waitExit()).code, 127);
    assert.ok(plain(qv.stdout).includes(`Could not connect to ${svc.host}! Response Code : 407`), qv.stdout);
    assert.equal(svc.requests.length, 0);
    assert.equal(rep.connections.length, 0);
    assert.ok(!(qv.stdout + qv.stderr).includes(password), qv.stdout + qv.stderr);
  });

  // A real proxy answers with an HTML page: still its status, not a network
  // failure, whether it refuses the plain request or the CONNECT of a TLS
  // service.
  for (const tls of [false, true]) {
    test(`a proxy that refuses the credentials with an error page: its 407 is the answer (${tls ? 'CONNECT' : 'plain request'})`, async () => {
      const px = await proxy({ auth: { user: 'right', password: 'right' }, errorPages: true });
      const rep = await startRepeater();
      const svc = await service(rep, tls ? { host: '127.0.0.2', tls: serverTls() } : {});
      const args = [...QUIET, '--verbose', '3', '--proxy-host', '127.0.0.1', '--proxy-port', String(px.port), '--proxy-user', 'right', '--proxy-pass', 'wrong-Pa55'];
      if (tls) args.push('--use-ca-certificate', path.join(dir, 'ca.pem'));
      const qv = run(svc, args);
      assert.equal((await qv.waitExit()).code, 127, qv.stdout);
      const out = plain(qv.stdout);
      assert.ok(out.includes(` *** Error: Could not connect to ${svc.host}! Response Code : 407\n`), out);
      assert.ok(!out.includes('Network issues'), out);
      // Verbose output names the proxy and its answer.
      if (tls) assert.ok(out.includes(`The proxy 127.0.0.1:${px.port} refused the tunnel to ${svc.host}: 407 Proxy Authentication Required`), out);
      // The proxy saw the service request, in the form of each path.
      const toService = tls ? (r) => r.method === 'CONNECT' && r.target === svc.host : (r) => r.target.startsWith(`http://${svc.host}/`);
      await px.waitForRequests({ filter: toService });
      assert.equal(svc.requests.length, 0);
      assert.ok(!(qv.stdout + qv.stderr).includes('wrong-Pa55'), qv.stdout + qv.stderr);
    });
  }

  test('the failure event goes through the proxy and names where it is, never the login', async () => {
    const password = 'ev3nt-Pa55';
    const px = await proxy({ auth: { user: 'puser', password } });
    const svc = await service(await startRepeater());
    svc.route('/proxy/get_forks', () => ({ status: 500, body: {} }));
    const events = new FakeService().route('/send_event_internal', () => ({}));
    await events.listen();
    cleanups.push(() => events.close());
    const args = [...QUIET, '--proxy-host', '127.0.0.1', '--proxy-port', String(px.port), '--proxy-user', 'puser', '--proxy-pass', password];
    const qv = run(svc, args, { settings: { event_host: events.host } });
    assert.equal((await qv.waitExit()).code, 127);
    const [posted] = await px.waitForRequests({ filter: (r) => r.target.startsWith(`http://${events.host}/`) });
    assert.equal(posted.headers['proxy-authorization'], basic('puser', password));
    assert.ok(events.requests.length > 0, 'the failure was reported');
    for (const r of events.requests) {
      assert.ok(!r.raw.toString().includes(password) && !JSON.stringify(r.headers).includes(password), r.raw.toString());
    }
    const flags = events.requests.map((r) => findKey(r.body, 'requestFlags')).find(Boolean);
    assert.deepEqual(flags?.proxy, { type: 'host-port', host: '127.0.0.1', port: String(px.port) }, JSON.stringify(events.requests.map((r) => r.body)));
  });
  test('a proxy that cannot reach the repeater: each attempt fails with the proxy\'s answer, then the tunnel gives up', async () => {
    const rep = await startRepeater();
    // The repeater's address leads nowhere from the proxy.
    const px = await proxy({ route: (host, port) => (port === rep.port ? { host: '127.0.0.1', port: 9 } : { host, port }) });
    const svc = await service(rep);
    svc.route('/proxy/block_from_qv_session', () => ({ action: 'stop' }));
    const args = [...QUIET, '--verbose', '4', '--proxy-host', '127.0.0.1', '--proxy-port', String(px.port)];
    const qv = run(svc, args, { settings: { repeater_retry_interval_ms: 100 } });
    assert.equal((await qv.waitExit(30000)).code, 1);
    const reason = `The proxy 127.0.0.1:${px.port} refused the tunnel to 127.0.0.1:${rep.port}: 502 Bad Gateway`;
    assert.ok(plain(qv.stdout).includes(`[REPEATER_CONNECTION] Error on connection with error ${reason} 127.0.0.1 with protocol ws`), qv.stdout);
    assert.equal(px.connects.filter((r) => r.target === `127.0.0.1:${rep.port}`).length, 11);
    assert.equal(rep.connections.length, 0);
  });
});

describe('a PAC file', () => {
  test('answering PROXY routes the service requests and the repeater through that proxy', async () => {
    const px = await proxy();
    const rep = await startRepeater();
    const svc = await service(rep);
    const pac = pacFile('proxy.pac', `function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:${px.port}"; }\n`);
    const qv = run(svc, [...QUIET, '--verbose', '--pac-file', pac]);
    await assertRoutedThroughProxy(px, svc, rep);
    await rep.waitForConnection(1);
    await qv.waitFor(PRESS);
    assert.ok(plain(qv.stdout).includes(`[Pac Resolver] Request to 127.0.0.1:${svc.port} will be routed through PROXY 127.0.0.1:${px.port}`), qv.stdout);
  });

  test('answering DIRECT leaves the proxy untouched', async () => {
    const px = await proxy();
    const rep = await startRepeater();
    const svc = await service(rep);
    const pac = pacFile('direct.pac', 'function FindProxyForURL(url, host) { return "DIRECT"; }\n');
    const qv = run(svc, [...QUIET, '--pac-file', pac]);
    await rep.waitForConnection(1);
    await qv.waitFor(PRESS);
    assert.ok(svc.requestsTo('/proxy/port').length > 0);
    assert.deepEqual(px.requests, []);
  });

  test('with a syntax error ends the worker with 3012', async () => {
    const svc = await service(await startRepeater());
    const pac = pacFile('broken.pac', 'function FindProxyForURL(url, host) { return "DIRECT"; \n');
    const qv = run(svc, [...QUIET, '--pac-file', pac]);
    assert.equal((await qv.waitExit()).code, 127);
    const err = plain(qv.stderr);
    assert.ok(err.includes(`Unable to parse the supplied PAC file at: ${pac}`), err);
    assert.ok(err.includes('Please check the syntax and try again'), err);
    assert.equal(svc.requests.length, 0);
  });

  test('that never answers is stopped at its deadline and ends the worker with a clear error', async () => {
    const svc = await service(await startRepeater());
    const pac = pacFile('loop.pac', 'function FindProxyForURL(url, host) { for (;;) {} }\n');
    const started = Date.now();
    const qv = run(svc, [...QUIET, '--pac-file', pac], { settings: { pac_evaluation_timeout_ms: 300 } });
    const { code } = await qv.waitExit();
    assert.equal(code, 1);
    assert.match(plain(qv.stdout), new RegExp(`\\[Pac Resolver\\] Error in resolving proxy via PAC for 127\\.0\\.0\\.1:${svc.port}: \\S`));
    assert.ok(Date.now() - started < 10000, 'ended well before a test time-out');
    assert.equal(svc.requests.length, 0);
  });
});

describe('certificate authorities through the proxy', () => {
  test('a TLS service and repeater trusted through --use-ca-certificate only', async () => {
    const px = await proxy();
    const rep = await startRepeater({ tls: serverTls() });
    const svc = await service(rep, { host: '127.0.0.2', tls: serverTls(), secureRepeater: true });
    const qv = run(svc, [...QUIET, '--proxy-host', '127.0.0.1', '--proxy-port', String(px.port), '--use-ca-certificate', path.join(dir, 'ca.pem')]);
    const conn = await rep.waitForConnection(1);
    assert.equal(conn.request.url, '/wss/abc123/8.9/10.22.1/77?reconnect=false');
    await qv.waitFor(PRESS);
    const targets = px.connects.map((r) => r.target);
    assert.ok(targets.includes(`127.0.0.2:${svc.port}`), targets.join(' '));
    assert.ok(targets.includes(`127.0.0.1:${rep.port}`), targets.join(' '));
    assert.ok(px.requests.every((r) => r.method === 'CONNECT'), 'nothing went to the proxy in the clear');
    assert.ok(svc.requestsTo('/proxy/port').length > 0);
  });

  test('the same service untrusted is refused with the certificate-failure message', async () => {
    const px = await proxy();
    const rep = await startRepeater({ tls: serverTls() });
    const svc = await service(rep, { host: '127.0.0.2', tls: serverTls(), secureRepeater: true });
    const qv = run(svc, [...QUIET, '--proxy-host', '127.0.0.1', '--proxy-port', String(px.port)]);
    assert.equal((await qv.waitExit()).code, 1);
    assert.ok(
      plain(qv.stdout).includes(
        ' *** Error: Looks like you have SSL inspection enabled. You can either bypass *.quorvane.com or disable SSL inspection entirely for Quorvane local to connect.\n' +
          ' Please contact your enterprise network administrator for more details. If the issue persists, please contact our support team.\n' +
          ' Alternatively, you can pass root CA certificates to binary using the flags --use-ca-certificate <.pem file> for win and --use-system-installed-ca for mac/linux\n',
      ),
      qv.stdout,
    );
    assert.ok(px.connects.some((r) => r.target === `127.0.0.2:${svc.port}`));
    assert.equal(svc.requests.length, 0);
    assert.equal(rep.connections.length, 0);
  });
});

describe('a proxy found in the environment', () => {
  test('the discovered credentials are percent-decoded and sent to the proxy as Basic credentials', async () => {
    const px = await proxy({ auth: { user: 'user', password: 'p@ss' } });
    const rep = await startRepeater();
    const svc = await service(rep);
    const qv = run(svc, BASE, { env: { HTTPS_PROXY: `http://user:p%40ss@127.0.0.1:${px.port}` } });
    await assertRoutedThroughProxy(px, svc, rep, { authorization: basic('user', 'p@ss') });
    await rep.waitForConnection(1);
    await qv.waitFor(PRESS);
    const out = qv.stdout + qv.stderr;
    assert.ok(!out.includes('p@ss') && !out.includes('p%40ss'), out);
  });
});

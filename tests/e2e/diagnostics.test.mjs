// The connectivity diagnostics of "--debug-utility" with "--debug-url": the
// printed report and the result records the tunnel request carries, against
// a local service host (HTTP and HTTPS on one port of its own) directly,
// through a proxy with credentials, and through a TLS-inspecting proxy.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { before, test } from 'node:test';
import { dualPort } from './fakes/dualport.mjs';
import { FakeProxy } from './fakes/proxy.mjs';
import { FakeService } from './fakes/service.mjs';
import { silentServer } from './fakes/targets.mjs';
import { install, plain, startQv } from './lib/qv.mjs';
import { cleanups, closedPort, running } from './lib/fixtures.mjs';

const WEB = 'web.qv.test';
const MASK = 'i!$?l-htzulmcv-nkc';
const NO_PROXY_ENV = { HTTP_PROXY: undefined, http_proxy: undefined, HTTPS_PROXY: undefined, https_proxy: undefined };
const RULE = '='.repeat(49);
const QV = `Connecting to ${WEB} over`;

// A CA the client is told to trust and a certificate it signed for
// 127.0.0.1; and a TLS-inspecting proxy's own root (trusted by no one) with
// the certificate it shows in its place.
let dir;
const pem = (name) => fs.readFileSync(path.join(dir, name));
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-diag-'));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  const ssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  fs.writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\n');
  for (const who of ['ca', 'mitm-ca']) {
    ssl('req', '-x509', ...ec, '-keyout', `${who}.key`, '-out', `${who}.pem`, '-days', '2', '-subj', `/CN=Diagnostics ${who}`);
    const leaf = who === 'ca' ? 'server' : 'mitm';
    ssl('req', ...ec, '-keyout', `${leaf}.key`, '-out', `${leaf}.csr`, '-subj', '/CN=127.0.0.1');
    ssl('x509', '-req', '-in', `${leaf}.csr`, '-CA', `${who}.pem`, '-CAkey', `${who}.key`, '-CAcreateserial', '-out', `${leaf}.pem`, '-days', '2', '-extfile', 'ext.cnf');
  }
});

// The service: the probe paths and a page answer, the request for forks is
// answered and the tunnel request is kept waiting (its body carries the
// records). HTTP and HTTPS share its one port.
async function service() {
  const svc = new FakeService();
  for (const p of ['/local-debug/http', '/local-debug/https', '/page']) svc.route(p, () => ({ status: 200, body: { at: p } }));
  svc.route('/proxy/get_forks', () => ({ forks: 1 }));
  svc.route('/proxy/port', () => 'hang');
  await svc.listen();
  cleanups.push(() => svc.close());
  const dual = await dualPort({ plain: svc.server, handler: (req, res) => svc.handle(req, res), tls: { key: pem('server.key'), cert: pem('server.pem') } });
  cleanups.push(() => dual.close());
  return { svc, dual };
}

async function proxy(opts) {
  const px = await new FakeProxy(opts).listen();
  cleanups.push(() => px.close());
  return px;
}


function run(dual, url, extra = [], settings = {}) {
  const inst = install({ qv_host: dual.host, web_host: WEB, ...settings });
  cleanups.push(() => inst.cleanup());
  const args = ['--key', 'abc123', '--disable-dashboard', '--disable-proxy-discovery', '--enable-logging-for-api',
    '--use-ca-certificate', path.join(dir, 'ca.pem'), '--debug-utility', '--debug-url', url, ...extra];
  const qv = startQv(inst, args, { env: NO_PROXY_ENV });
  running.push(qv);
  return qv;
}

// The records the tunnel request carries, once the report has ended.
async function records(qv, svc) {
  await qv.waitFor('*'.repeat(49));
  const port = await svc.waitForRequest('/proxy/port');
  const params = port.body.debug_params;
  assert.deepEqual(Object.keys(params), Object.keys(params).map((_, i) => String(i)));
  return Object.values(params);
}

// The report without time stamps, from its first line to its last.
function report(qv) {
  const lines = plain(qv.stdout).split('\n').map((l) => l.replace(/^.*? -- /, ''));
  return lines.slice(lines.indexOf('Quorvane Local Debug Utility'), lines.indexOf('*'.repeat(49)) + 1);
}

const basic = (user, password) => 'Basic ' + Buffer.from(`${user}:${password}`).toString('base64');

test('directly: the service host on its own port over HTTP and HTTPS, then the URL', async () => {
  const { svc, dual } = await service();
  const at = dual.host;
  const qv = run(dual, `http://someone:url-Secret@${at}/page`);
  const got = await records(qv, svc);
  assert.deepEqual(got.map((r) => r.info), [`${QV} HTTP - without proxy`, `${QV} HTTPS - without proxy`, 'Connecting to debugURL - without proxy']);
  assert.deepEqual(got.map((r) => r.debugMessage), [
    `Accessing http://${at}/local-debug/http`,
    `Accessing https://${at}/local-debug/https`,
    `Accessing http://${MASK}@${at}/page`,
  ]);
  for (const r of got) {
    assert.equal(r.status.statusCode, 200, JSON.stringify(r));
    assert.equal(r.status.headers['content-type'], 'application/json');
    assert.match(r.startTime, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.ok(r.endTime >= r.startTime);
  }
  // The probes ran before the service was asked for anything.
  assert.deepEqual(svc.requests.slice(0, 4).map((r) => r.path), ['/local-debug/http', '/local-debug/https', '/page', '/proxy/get_forks']);
  assert.equal(svc.requests[2].headers.authorization, undefined);

  const lines = report(qv);
  assert.deepEqual(lines.slice(0, 6), [
    'Quorvane Local Debug Utility',
    `Found debug url: http://${MASK}@${at}/page`,
    RULE,
    `Test Info:   ${QV} HTTP - without proxy`,
    `Description: Accessing http://${at}/local-debug/http`,
    'Status:      200',
  ]);
  assert.equal(lines.filter((l) => l === RULE).length, 3);
  assert.ok(!(qv.stdout + qv.stderr).includes('url-Secret'), qv.stdout);
});

test('through a proxy: the four ways to the service host and three to the URL, credentials to the proxy only', async () => {
  const { svc, dual } = await service();
  const at = dual.host;
  const user = 'diag-user';
  const password = 'pr0xy:Pa55@word';
  const px = await proxy({ auth: { user, password } });
  const qv = run(dual, `http://${at}/page`, ['--proxy-host', '127.0.0.1', '--proxy-port', String(px.port), '--proxy-user', user, '--proxy-pass', password]);
  const got = await records(qv, svc);
  const via = `via 127.0.0.1:${px.port}`;
  assert.deepEqual(got.map((r) => [r.info, r.debugMessage]), [
    [`${QV} HTTP - without proxy`, `Accessing http://${at}/local-debug/http`],
    [`${QV} HTTPS - without proxy`, `Accessing https://${at}/local-debug/https`],
    [`${QV} HTTP - via proxyHost, proxyPort`, `Accessing http://${at}/local-debug/http ${via}`],
    [`${QV} HTTPS - via proxyHost, proxyPort`, `Accessing https://${at}/local-debug/https ${via}`],
    [`${QV} HTTP - via proxyHost, proxyPort - mode: TCP connect`, `Accessing http://${at}/local-debug/http ${via} - mode: TCP connect`],
    [`${QV} HTTP - via proxyHost, proxyPort - mode: direct socket write`, `Accessing http://${at}/local-debug/http ${via} - mode: direct socket write`],
    ['Connecting to debugURL - without proxy', `Accessing http://${at}/page`],
    ['Connecting to debugURL - via proxyHost, proxyPort', `Accessing http://${at}/page ${via}`],
    ['Accessing debugURL via proxyHost, proxyPort - mode: TCP connect', `Accessing http://${at}/page ${via} - mode: TCP connect`],
    ['Accessing debugURL via proxyHost, proxyPort - mode: direct socket write', `Accessing http://${at}/page ${via} - mode: direct socket write`],
  ]);
  for (const r of got) assert.equal(r.status.statusCode, 200, JSON.stringify(r));
  assert.deepEqual(got.map((r) => r.status.proxyStatus?.debugMessage), [
    undefined, undefined, undefined, 'CONNECT to proxy', 'CONNECT request to proxy', 'connect to proxy',
    undefined, undefined, 'CONNECT request to proxy', 'connect to proxy',
  ]);
  // Raw answers keep the names as the server sent them.
  assert.equal(got[4].status.headers['content-type'] ?? got[4].status.headers['Content-Type'], 'application/json');

  // Every request of the diagnostics reached the proxy with the credentials.
  const diag = px.requests.filter((r) => r.target.includes('/local-debug/') || r.target.endsWith('/page') || r.method === 'CONNECT');
  assert.deepEqual(diag.map((r) => `${r.method} ${r.target}`), [
    `GET http://${at}/local-debug/http`, `CONNECT ${at}`, `CONNECT ${at}`, `GET http://${at}/local-debug/http`,
    `GET http://${at}/page`, `CONNECT ${at}`, `GET http://${at}/page`,
  ]);
  for (const r of diag) assert.equal(r.headers['proxy-authorization'], basic(user, password), r.text);
  // ... and nowhere else: not in the report, the log or the records.
  assert.ok(!(qv.stdout + qv.stderr).includes(password), qv.stdout);
  for (const r of svc.requests) assert.ok(!r.raw.toString().includes(password), r.path);
  assert.ok(report(qv).includes('Debug Info:  Connected to proxy'));
});

test('a TLS-inspecting proxy is named, and the probe runs again past it', async () => {
  const { svc, dual } = await service();
  const at = dual.host;
  const chain = Buffer.concat([pem('mitm.pem'), pem('mitm-ca.pem')]);
  const px = await proxy({ mitm: { key: pem('mitm.key'), cert: chain } });
  const qv = run(dual, `https://${at}/page`, ['--proxy-host', '127.0.0.1', '--proxy-port', String(px.port)]);
  const got = await records(qv, svc);
  const via = `via 127.0.0.1:${px.port}`;
  assert.deepEqual(got.map((r) => r.info), [
    `${QV} HTTP - without proxy`, `${QV} HTTPS - without proxy`, `${QV} HTTP - via proxyHost, proxyPort`,
    `${QV} HTTPS - via proxyHost, proxyPort`, `${QV} HTTPS - via proxyHost, proxyPort (MITM)`,
    `${QV} HTTP - via proxyHost, proxyPort - mode: TCP connect`, `${QV} HTTP - via proxyHost, proxyPort - mode: direct socket write`,
    'Connecting to debugURL - without proxy', 'Connecting to debugURL - via proxyHost, proxyPort', 'Connecting to debugURL - via proxyHost, proxyPort (MITM)',
  ]);
  for (const i of [3, 8]) {
    assert.deepEqual(Object.keys(got[i].status), ['error', 'proxyStatus']);
    assert.equal(got[i].status.error, 'SELF_SIGNED_CERT_IN_CHAIN');
    assert.equal(got[i + 1].status.statusCode, 200);
    assert.match(got[i + 1].debugMessage, / \(MITM\)$/);
  }
  assert.equal(got[9].debugMessage, `Accessing https://${at}/page ${via} (MITM)`);
  assert.deepEqual(px.intercepted.map((t) => `${t.host}:${t.port}`), [at, at]);
  // Direct HTTPS still trusts only the CA it was given.
  assert.equal(got[7].status.statusCode, 200);
  assert.equal(report(qv).filter((l) => l === 'Debug Info:  Looks like its an MITM proxy').length, 2);
});

test('failures are records and the run goes on: a silent URL times out, a closed port is refused', async () => {
  const { svc, dual } = await service();
  const silent = await silentServer();
  cleanups.push(() => silent.close());
  const closed = await closedPort();
  const cases = [
    { url: `http://127.0.0.1:${silent.port}/wait`, errors: ['Request Timed Out', '{"code":"ECONNRESET"}'] },
    // Without a scheme the URL is taken as http.
    { url: `127.0.0.1:${closed}`, shown: `http://127.0.0.1:${closed}`, errors: [`{"errno":-111,"code":"ECONNREFUSED","syscall":"connect","address":"127.0.0.1","port":${closed}}`] },
  ];
  for (const c of cases) {
    const before = svc.requestsTo('/proxy/port').length;
    const qv = run(dual, c.url, [], { debug_request_timeout_ms: 500 });
    await qv.waitFor('*'.repeat(49));
    const port = await svc.waitForRequest('/proxy/port', { count: before + 1 });
    const got = Object.values(port.body.debug_params);
    const url = got.filter((r) => r.info === 'Connecting to debugURL - without proxy');
    assert.deepEqual(url.map((r) => r.status.error), c.errors, JSON.stringify(got));
    assert.equal(got[0].status.statusCode, 200);
    const lines = report(qv);
    for (const e of c.errors) assert.ok(lines.includes(`Error:       ${e}`), lines.join('\n'));
    if (c.shown) assert.ok(lines.includes(`Found debug url: ${c.shown}`), lines.join('\n'));
    await qv.stop();
  }
});

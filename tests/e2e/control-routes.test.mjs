// The control interface of a running client, as the service's pages, the
// desktop app and command-line clients use it: the tunnel script, the small
// routes, who is refused, handing over a key, and disconnecting.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { FakeService } from './fakes/service.mjs';
import { install, plain, startQv, until } from './lib/qv.mjs';
import { allocationFor, cleanups, startRepeater } from './lib/fixtures.mjs';
import { HTTP_PORT, INTERNAL, accessHeaders, controlRequest, pick, waitForPort } from './lib/control.mjs';
import { rawExchange } from './lib/dashboard.mjs';

const KEY = 'abcdefghij0123456789';
const HOSTS = 'localhost,3000,0,intranet,443,1';
const PRESS = 'Press Ctrl-C to exit';
const ACCESS = Object.keys(accessHeaders());
const CONNECTED_SCRIPT =
  "commandLineTunnel('xxxxxxxxxxxxxxxxxxxxxx', ['http://localhost:3000','https://intranet:443'],0, 'node', 8.9, false, undefined, undefined, 77 );";
const IDLE_SCRIPT = "commandLineTunnel('', [], undefined, 'node', 8.9, undefined);";
const DISCONNECTED = 'commandLineDisconnected();';

let rep;
let svc;
let qv;

before(async () => {
  rep = await startRepeater();
  svc = new FakeService()
    .route('/proxy/get_forks', () => ({ forks: 1 }))
    .route('/proxy/port', () => allocationFor(rep))
    .route('/user/disconnect_tunnel', () => ({}));
  await svc.listen();
  cleanups.push(() => svc.close());
  const inst = install({ qv_host: svc.host, quorvane_server: svc.host });
  cleanups.push(() => inst.cleanup());
  qv = startQv(inst, ['--key', KEY, '--only', HOSTS, '--disable-dashboard', '--disable-proxy-discovery']);
  await qv.waitFor(PRESS);
  await waitForPort(HTTP_PORT);
});
after(() => qv?.stop());

// What the answer to a page's request holds.
function answerOf(r) {
  return { status: r.status, type: r.headers['content-type'], body: r.body };
}

describe('a connected client', () => {
  test('the tunnel script names the masked key, the forwarded hosts, the version and the user, for any page', async () => {
    const plainRequest = await controlRequest({ path: '/' });
    assert.deepEqual(answerOf(plainRequest), { status: 200, type: 'text/javascript', body: CONNECTED_SCRIPT });
    assert.deepEqual(pick(plainRequest.headers, ACCESS), accessHeaders());
    const fromPage = await controlRequest({ path: '/', headers: { referer: 'https://www.quorvane.com/dashboard' } });
    assert.equal(fromPage.body, CONNECTED_SCRIPT);
    assert.deepEqual(pick(fromPage.headers, ACCESS), accessHeaders('https://www.quorvane.com'));
    const head = await controlRequest({ method: 'HEAD', path: '/' });
    assert.equal(head.status, 200);
    assert.equal(head.body, '');
    assert.equal(head.headers['content-length'], String(CONNECTED_SCRIPT.length));
  });

  test('the small routes answer with their texts and the access headers', async () => {
    const cases = [
      { path: '/check', status: 200, type: 'text/html', body: 'Up and running' },
      { path: '/CHECK/?x=1', status: 200, type: 'text/html', body: 'Up and running' },
      { path: '/local_identifier', status: 200, type: 'application/json', body: '{}' },
    ];
    for (const c of cases) {
      const r = await controlRequest({ path: c.path, headers: { origin: 'https://pr-7.quorvane-staging.com' } });
      assert.deepEqual(answerOf(r), { status: c.status, type: c.type, body: c.body }, c.path);
      assert.deepEqual(pick(r.headers, ACCESS), accessHeaders('https://pr-7.quorvane-staging.com'), c.path);
    }
    const preflight = await controlRequest({ method: 'OPTIONS', path: '/keyData', headers: { origin: 'https://automate.quorvane.com' } });
    assert.equal(preflight.status, 200);
    assert.deepEqual(pick(preflight.headers, ACCESS), accessHeaders('https://automate.quorvane.com'));

    const snapshot = await controlRequest({ path: '/memory_snapshot' });
    assert.equal(snapshot.headers['content-type'], 'application/json');
    const s = JSON.parse(snapshot.body);
    assert.deepEqual(Object.keys(s), [
      'localServerSocketsRepeaterCount',
      'repeaterRefToSocketSummaryHashRepeaterCount',
      'localServerSockets',
      'socketStates',
      'repeaterRefToSocketSummaryHash',
      'memory',
    ]);
    assert.equal(s.socketStates, 0);
    assert.equal(s.localServerSockets, 0);
    assert.deepEqual(Object.keys(s.memory), ['rss', 'heapTotal', 'heapUsed', 'external']);
    // (A sanitized build's allocator tells no heap use.)
    assert.ok(Object.values(s.memory).every(Number.isInteger), snapshot.body);
    assert.ok(s.memory.rss > 1024 * 1024 && s.memory.heapTotal >= s.memory.heapUsed, snapshot.body);
  });

  test('requests from other pages, hidden origins, foreign host names and unnamed cross-site requests are refused', async () => {
    const cases = [
      { name: 'another site', headers: { referer: 'https://evil.example/page' } },
      { name: 'a listed host on another port', headers: { referer: 'https://www.quorvane.com:8443/' } },
      { name: 'a hidden origin', headers: { origin: 'null' } },
      { name: 'a page whose own name points here', headers: { host: 'evil.example:45691', referer: 'https://www.quorvane.com/' } },
      { name: 'an image tag of a foreign page', headers: { 'sec-fetch-site': 'cross-site', 'sec-fetch-dest': 'image' } },
    ];
    for (const c of cases) {
      for (const path of ['/', '/disconnect']) {
        const r = await controlRequest({ path, headers: c.headers });
        assert.deepEqual(answerOf(r), { status: 400, type: 'text/html', body: INTERNAL }, `${c.name} ${path}`);
        assert.equal(r.headers['access-control-allow-origin'], undefined);
      }
    }
    // Still running.
    assert.equal((await controlRequest({ path: '/check' })).body, 'Up and running');
  });

  test('a request that names two hosts, or none in HTTP/1.1, is refused; HTTP/1.0 need not name one', async () => {
    const cases = [
      ['two Host headers', 'GET /check HTTP/1.1\r\nHost: localhost:45691\r\nHost: evil.test\r\n\r\n', 400],
      ['two local Host headers', 'GET /check HTTP/1.1\r\nHost: localhost:45691\r\nHost: 127.0.0.1:45691\r\n\r\n', 400],
      ['no Host in HTTP/1.1', 'GET /check HTTP/1.1\r\n\r\n', 400],
      ['no Host in HTTP/1.0', 'GET /check HTTP/1.0\r\n\r\n', 200],
    ];
    for (const [name, text, status] of cases) assert.match(await rawExchange(text, HTTP_PORT), new RegExp(`^HTTP/1\\.[01] ${status} `), name);
  });

  test('a request that names two origins is refused, whichever comes first', async () => {
    const pairs = [
      ['https://www.quorvane.com', 'https://evil.test'],
      ['https://evil.test', 'https://www.quorvane.com'],
      ['https://www.quorvane.com', 'https://www.quorvane.com'],
    ];
    for (const [first, second] of pairs) {
      const text = `GET /check HTTP/1.1\r\nHost: localhost:45691\r\nOrigin: ${first}\r\nOrigin: ${second}\r\nConnection: close\r\n\r\n`;
      assert.match(await rawExchange(text, HTTP_PORT), /^HTTP\/1\.1 400 /, `${first} + ${second}`);
      const withReferer = text.replace('Origin:', 'Referer: https://www.quorvane.com/\r\nOrigin:');
      assert.match(await rawExchange(withReferer, HTTP_PORT), /^HTTP\/1\.1 400 /, `a listed Referer, ${first} + ${second}`);
    }
    const one = await rawExchange('GET /check HTTP/1.1\r\nHost: localhost:45691\r\nOrigin: https://www.quorvane.com\r\nConnection: close\r\n\r\n', HTTP_PORT);
    assert.match(one, /^HTTP\/1\.1 200 /);
  });

  test('a Host is read once for every local server: its port is digits, a loopback name is localhost or under it', async () => {
    const cases = [
      ['localhost:45691', 200],
      ['app.localhost:45691', 200],
      ['localhost:45691.evil.test', 400],
      ['127.0.0.1:45691x', 400],
      ['localhost:', 400],
      ['evillocalhost', 400],
      ['notlocalhost:45691', 400],
      ['[::1]x', 400],
    ];
    for (const [host, status] of cases) {
      const head = await rawExchange(`GET /check HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`, HTTP_PORT);
      assert.match(head, new RegExp(`^HTTP/1\\.1 ${status} `), host);
    }
  });

  test('unknown routes and bodies that cannot be read get the default pages', async () => {
    const page = (text) =>
      `<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n<title>Error</title>\n</head>\n<body>\n<pre>${text}</pre>\n</body>\n</html>\n`;
    const cases = [
      { method: 'GET', path: '/nope?a=<b>', status: 404, body: page('Cannot GET /nope?a=&lt;b&gt;') },
      { method: 'POST', path: '/check', status: 404, body: page('Cannot POST /check') },
      { method: 'POST', path: '/keyData', body: '{bad', type: 'application/json', status: 400, expect: page('Bad Request') },
      {
        method: 'POST',
        path: '/keyData',
        body: JSON.stringify({ key: 'x'.repeat(150 * 1024) }),
        type: 'application/json',
        status: 413,
        expect: page('Payload Too Large'),
      },
    ];
    for (const c of cases) {
      const headers = c.type ? { 'content-type': c.type } : {};
      const r = await controlRequest({ method: c.method, path: c.path, headers, body: c.type ? c.body : undefined });
      assert.equal(r.status, c.status, c.path);
      assert.equal(r.headers['content-type'], 'text/html; charset=utf-8');
      assert.equal(r.body, c.expect ?? c.body, c.path);
      assert.deepEqual(pick(r.headers, ACCESS), accessHeaders());
    }
  });

  test('a key handed over while connected changes nothing', async () => {
    const before = svc.requests.length;
    const r = await controlRequest({ method: 'POST', path: '/keyData', json: { key: 'zzzzzzzzzzzzzzzzzzzz', forceLocal: true } });
    assert.deepEqual(answerOf(r), { status: 200, type: 'application/json', body: IDLE_SCRIPT });
    assert.equal(svc.requests.length, before);
    assert.equal((await controlRequest({ path: '/' })).body, CONNECTED_SCRIPT);
  });
});

describe('disconnecting the app and handing over keys', () => {
  test('"/disconnect_app" closes the tunnel without telling the service and forgets the key', async () => {
    const r = await controlRequest({ path: '/disconnect_app' });
    assert.deepEqual(answerOf(r), { status: 200, type: 'text/javascript', body: DISCONNECTED });
    await rep.waitUntil(() => rep.connections[0].closed, { what: 'the repeater connection to close' });
    assert.equal((await controlRequest({ path: '/' })).body, IDLE_SCRIPT);
    assert.equal(svc.requestsTo('/user/disconnect_tunnel').length, 0);
  });

  test('a hand-over without a key is refused before it changes anything', async () => {
    const ports = svc.requestsTo('/proxy/port').length;
    for (const body of [{ json: { forceLocal: true, bypassGA: 'true' } }, { json: { key: '', bypassGA: 'true' } }]) {
      const r = await controlRequest({ method: 'POST', path: '/keyData', ...body });
      assert.deepEqual(answerOf(r), { status: 500, type: 'text/html', body: 'Invalid request' });
    }
    const form = await controlRequest({
      method: 'POST',
      path: '/keyData',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: 'forceLocal=true&bypassGA=true',
    });
    assert.equal(form.status, 500);
    assert.equal(svc.requestsTo('/proxy/port').length, ports);
  });

  test('a key as JSON starts a session: forks count, allocation, the ready line, the connected state', async () => {
    const key = 'zyxwvutsrqponmlkjihg';
    const forks = svc.requestsTo('/proxy/get_forks').length;
    const ports = svc.requestsTo('/proxy/port').length;
    const r = await controlRequest({
      method: 'POST',
      path: '/keyData',
      headers: { referer: 'https://live.quorvane.com/' },
      json: { key, forceLocal: 'false', authenticationSource: 'web' },
    });
    assert.deepEqual(answerOf(r), { status: 200, type: 'application/json', body: '{"status":true}' });
    assert.equal(r.headers['access-control-allow-origin'], 'https://live.quorvane.com');
    assert.equal(svc.requestsTo('/proxy/get_forks').length, forks + 1);
    const port = svc.requestsTo('/proxy/port')[ports];
    assert.equal(port.body.key, key);
    assert.equal(port.body.force_local, 'false');
    // The key-less requests before added no host.
    assert.equal(port.body.hostports, HOSTS);
    assert.equal(port.body.infoJson.authenticationSource, 'web');
    await rep.waitForConnection(2);
    const worker = await qv.workerPid();
    await until(() => plain(qv.stdout).split(`Started the Quorvane Binary server on 45691, PID: ${worker}`).length === 3, {
      what: 'the ready line of the hand-over',
    });
    await until(async () => (await controlRequest({ path: '/' })).body === CONNECTED_SCRIPT, { what: 'the connected script' });
  });

  test('a key as a form, with force-local and the analytics host', async () => {
    await controlRequest({ path: '/disconnect_app' });
    const ports = svc.requestsTo('/proxy/port').length;
    const r = await controlRequest({
      method: 'POST',
      path: '/keyData',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: 'key=formkeyformkey0123&forceLocal=true&bypassGA=true',
    });
    assert.equal(r.status, 200);
    const port = svc.requestsTo('/proxy/port')[ports];
    assert.equal(port.body.key, 'formkeyformkey0123');
    assert.equal(port.body.force_local, 'true');
    assert.equal(port.body.hostports, `${HOSTS},analytics.quorvane.com,80,0,analytics.quorvane.com,443,0`);
    assert.equal(port.body.infoJson.authenticationSource, 'dashboard');
  });

  test('a hand-over of what a page shows of the key starts a session with the key the client holds', async () => {
    await controlRequest({ path: '/disconnect_app' });
    const ports = svc.requestsTo('/proxy/port').length;
    const r = await controlRequest({ method: 'POST', path: '/keyData', json: { key: `f${'•'.repeat(6)}123`, forceLocal: true } });
    assert.equal(r.status, 200);
    assert.equal(svc.requestsTo('/proxy/port')[ports].body.key, 'formkeyformkey0123');
  });

  test('"/disconnect" answers, then the client tells the service and ends with 0', async () => {
    const r = await controlRequest({ path: '/disconnect' });
    assert.deepEqual(answerOf(r), { status: 200, type: 'text/javascript', body: DISCONNECTED });
    const { code } = await qv.waitExit();
    assert.equal(code, 0);
    assert.match(plain(qv.stdout), /Web Interface disconnected your local testing connection\.\n/);
    assert.equal(svc.requestsTo('/user/disconnect_tunnel').length, 1);
  });
});

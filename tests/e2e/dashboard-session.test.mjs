// The dashboard drives the session of a client started without a key: a
// refused key, a key that connects, the network log of real tunnelled
// connections, another key, disconnect, reconnect and the end.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { FakeService } from './fakes/service.mjs';
import { socksConnect } from './fakes/frames.mjs';
import { allocationFor, cleanups, startRepeater } from './lib/fixtures.mjs';
import { install, startQv, until } from './lib/qv.mjs';
import { STARTED, browserStub, dashRequest, joinNetworkLog, rawExchange, upgradeRequest } from './lib/dashboard.mjs';

const KEY = 'dashkey0123456789abc';
const DATA = 3;

let rep;
let svc;
let qv;
let target;
let stub;

before(async () => {
  rep = await startRepeater();
  svc = new FakeService()
    .route('/proxy/get_forks', () => ({ forks: 1 }))
    .route('/proxy/port', (r) =>
      r.body?.key === KEY ? allocationFor(rep) : { status: 403, body: { quorvane_message: 'Invalid key', is_invalid_key: true } },
    )
    .route('/user/disconnect_tunnel', () => ({}))
    .route('/send_event_internal', () => ({}));
  await svc.listen();
  cleanups.push(() => svc.close());
  // A local server that greets and hangs up.
  target = net.createServer((s) => s.end('hi'));
  await new Promise((r) => target.listen(0, '127.0.0.1', r));
  cleanups.push(() => new Promise((r) => target.close(r)));
  stub = browserStub(0);
  cleanups.push(() => stub.cleanup());
  const inst = install({ qv_host: svc.host, quorvane_server: svc.host, event_host: svc.host });
  cleanups.push(() => inst.cleanup());
  qv = startQv(inst, ['--disable-proxy-discovery'], { env: stub.env });
  await qv.waitFor(STARTED);
});
after(() => qv?.stop());

function dashboardEvents(name) {
  return svc
    .requestsTo('/send_event_internal')
    .map((r) => r.body)
    .filter((b) => b && b.event_name === `KAVREL_${name}`);
}

const authorize = (accessKey) => dashRequest({ method: 'POST', path: '/authorize', json: { accessKey } });

describe('a key from the key screen', () => {
  test('a key the service refuses: 400 with its reason, which the state keeps', async () => {
    await until(() => stub.opened().length === 1, { what: 'the browser opened for the missing key' });
    const r = await authorize('wrongkey');
    assert.deepEqual([r.status, r.json], [400, { status: false, msg: 'Invalid key' }]);
    assert.deepEqual((await dashRequest()).json, { status: false, msg: 'Invalid key', token: null });
    // The browser was opened for the missing key; the failure does not open it again.
    assert.equal(stub.opened().length, 1);
  });

  test('the right key connects; the state then carries the session token', async () => {
    const r = await authorize(` ${KEY} `);
    assert.deepEqual([r.status, r.json], [200, { status: true, msg: 'connected' }]);
    await rep.waitForConnection(1);
    const status = (await dashRequest()).json;
    assert.equal(status.status, true);
    assert.match(status.token, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await until(() => dashboardEvents('SUCCESS_KEY_CONNECT').length, { what: 'the connect event' });
  });

  test('while connected: the same key answers the state, another key is refused', async () => {
    const same = await authorize(KEY);
    assert.deepEqual([same.status, same.json.status], [200, true]);
    // What the page shows of the key stands for the key the client holds.
    const shown = await authorize(`d${'•'.repeat(6)}abc`);
    assert.deepEqual([shown.status, shown.json.status], [200, true]);
    const other = await authorize('anotherkey');
    assert.deepEqual([other.status, other.json], [400, { status: false, msg: 'Binary is already running with another key.' }]);
    assert.equal(rep.connections.length, 1);
  });
});

describe('the network log', () => {
  test('browsers with the token get an open and an end message for each tunnelled connection', async () => {
    const { token } = (await dashRequest()).json;
    assert.equal(await rawExchange(upgradeRequest(`/${token}`)), 'HTTP/1.1 401 Unauthorized\r\n\r\n');
    assert.equal(await rawExchange(upgradeRequest(`/${token}/`, { Origin: 'https://evil.test' })), 'HTTP/1.1 401 Unauthorized\r\n\r\n');
    const first = await joinNetworkLog(token);
    const second = await joinNetworkLog(token, { query: '?since=0' });
    cleanups.push(() => first.ws.terminate(), () => second.ws.terminate());

    const conn = rep.connections[0];
    conn.send(41, DATA, socksConnect('127.0.0.1', target.address().port));
    for (const browser of [first, second]) {
      const open = await browser.waitFor((m) => m.ref === 41 && m.msg.connectionStatus === 'open');
      assert.deepEqual(Object.keys(open), ['state', 'msg', 'ref', 'code']);
      assert.deepEqual(open, {
        state: 2,
        // A first connection to a target has no route yet, so no proxy flag.
        msg: { host: '127.0.0.1', port: target.address().port, ref: 41, connectionStatus: 'open' },
        ref: 41,
        code: 'kavrel',
      });
      const end = await browser.waitFor((m) => m.ref === 41 && m.msg.connectionStatus !== 'open');
      assert.equal(end.msg.refId, 41);
      assert.equal(end.msg.connectionStatus, 'success');
      assert.deepEqual(Object.keys(end.msg).slice(0, 3), ['error', 'refId', 'host']);
    }
  });

  test('a program holding every place with the token cannot keep the page out: a new join lets the longest-idle one go', async () => {
    const { token } = (await dashRequest()).json;
    // A local program read the token and sits on every place, one by one.
    const held = [];
    for (let i = 0; i < 16; i++) {
      const browser = await joinNetworkLog(token);
      browser.closed = new Promise((r) => browser.ws.once('close', () => r(true)));
      held.push(browser);
      cleanups.push(() => browser.ws.terminate());
    }
    const isClosed = (b) => b.ws.readyState === b.ws.CLOSED;
    // The page joins; the one heard from longest ago among them goes.
    const page = await joinNetworkLog(token);
    cleanups.push(() => page.ws.terminate());
    await held[0].closed;
    assert.deepEqual(held.map(isClosed), [true, ...Array(15).fill(false)]);
    const conn = rep.connections[0];
    conn.send(42, DATA, socksConnect('127.0.0.1', target.address().port));
    await page.waitFor((m) => m.ref === 42 && m.msg.connectionStatus === 'open');
    // More joins: each lets one more go, never more than 16 at once.
    for (let i = 0; i < 3; i++) cleanups.push(((b) => () => b.ws.terminate())(await joinNetworkLog(token)));
    await until(() => held.slice(0, 4).every(isClosed), { what: 'three more to go' });
    assert.deepEqual(held.map(isClosed), [true, true, true, true, ...Array(12).fill(false)]);
    assert.equal(isClosed(page), false);
  });
});

describe('disconnect, reconnect and the end', () => {
  test('disconnect tells the service and leaves "You disconnected"; a second one is refused', async () => {
    const r = await dashRequest({ method: 'POST', path: '/disconnect' });
    assert.deepEqual([r.status, r.json], [200, { status: true }]);
    await svc.waitForRequest('/user/disconnect_tunnel');
    await rep.waitUntil(() => rep.connections[0].closed, { what: 'the repeater connection to close' });
    const status = (await dashRequest()).json;
    assert.deepEqual([status.status, status.msg], [false, 'You disconnected']);
    const again = await dashRequest({ method: 'POST', path: '/disconnect' });
    assert.deepEqual([again.status, again.json], [400, { status: false, msg: 'Already disconnected' }]);
  });

  test('reconnect starts a new session', async () => {
    const r = await dashRequest({ method: 'POST', path: '/reconnect' });
    assert.deepEqual([r.status, r.json], [200, { status: true }]);
    await rep.waitForConnection(2);
    assert.equal((await dashRequest()).json.status, true);
    const [event] = await until(() => dashboardEvents('SUCCESS_DASHBOARD_CONNECT').length && dashboardEvents('SUCCESS_DASHBOARD_CONNECT'));
    assert.equal(event.data.authenticationSource, 'reconnect');
  });

  test('kill answers, then the process stops as on Ctrl-C and ends with 0', async () => {
    const before = svc.requestsTo('/user/disconnect_tunnel').length;
    const r = await dashRequest({ method: 'POST', path: '/kill' });
    assert.deepEqual([r.status, r.json], [200, { status: true }]);
    assert.equal((await qv.waitExit()).code, 0);
    assert.equal(svc.requestsTo('/user/disconnect_tunnel').length, before + 1);
  });
});

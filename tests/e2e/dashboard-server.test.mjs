// The dashboard of a client started without a key: it opens in the browser
// once and waits; who may read and change what; bodies, errors and their
// events; the pages and assets; the network-log port before any session;
// and releasing every port.
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import { FakeService } from './fakes/service.mjs';
import { cleanups } from './lib/fixtures.mjs';
import { install, startQv, until } from './lib/qv.mjs';
import { accepts } from './lib/control.mjs';
import {
  DASH_PORT,
  DASH_URL,
  STARTED,
  UI_ORIGIN,
  UNAUTHORIZED,
  WS_PORT,
  browserStub,
  dashRequest,
  rawExchange,
  upgradeRequest,
} from './lib/dashboard.mjs';

const MASK = 'i!$?l-htzulmcv-nkc';
const INTERNAL = 'This is an internal server for Quorvane Local';
const SETTINGS = {
  web_host: 'www.fake.test',
  service_domain: 'fake.test',
  staging_web_domain: 'stage.test',
  dashboard_request_timeout_ms: 1500,
};

let events;
let qv;
let stub;

before(async () => {
  events = await new FakeService().route('/send_event_internal', () => ({})).listen();
  // The service takes requests and never answers them.
  const service = await new FakeService().route('/proxy/get_forks', () => 'hang').route('/proxy/port', () => 'hang').listen();
  cleanups.push(() => events.close(), () => service.close());
  stub = browserStub(0);
  cleanups.push(() => stub.cleanup());
  // A page setting that would break out of its attribute, unless escaped.
  const inst = install({ ...SETTINGS, event_host: events.host, quorvane_server: service.host, qv_host: service.host, web_host: 'www.fake.test"x' });
  cleanups.push(() => inst.cleanup());
  qv = startQv(inst, ['--disable-proxy-discovery'], { env: stub.env });
  await qv.waitFor(STARTED);
});
after(() => qv?.stop());

// The dashboard events posted so far, by name.
function dashboardEvents(name) {
  return events
    .requestsTo('/send_event_internal')
    .map((r) => r.body)
    .filter((b) => b && b.event_name === `KAVREL_${name}`);
}

describe('a start without a key', () => {
  test('prints why, opens the dashboard once in the browser and waits for a key', async () => {
    await until(() => stub.opened().length === 1, { what: 'the browser stub' });
    assert.deepEqual(stub.opened(), [DASH_URL]);
    // Printed by the worker and relayed by the supervisor: it may arrive after
    // the browser opener has run.
    await qv.waitFor(/Please provide the "--key" parameter/);
    const status = await dashRequest();
    assert.equal(status.status, 200);
    assert.deepEqual(status.json, { status: false, msg: 'disconnected', token: null });
    assert.equal(qv.exitStatus, undefined);
  });
});

describe('who may use the dashboard', () => {
  test('requests addressed by another host name are refused, whatever the page', async () => {
    const cases = [
      ['localhost:45454', 200],
      ['127.0.0.1:45454', 200],
      ['[::1]:45454', 200],
      ['LOCALHOST:45454', 200],
      ['evil.test:45454', 400],
      ['localhost', 400],
      ['localhost:45455', 400],
      ['127.0.0.1.evil.test:45454', 400],
      ['localhost:45454.evil.test', 400],
      ['127.0.0.1:45454x', 400],
      ['evillocalhost:45454', 400],
      ['notlocalhost:45454', 400],
    ];
    for (const [host, status] of cases) {
      const r = await dashRequest({ headers: { host } });
      assert.equal(r.status, status, host);
      if (status === 400) assert.deepEqual(r.json, UNAUTHORIZED, host);
    }
    const page = await dashRequest({ path: '/', headers: { host: 'rebound.evil.test:45454' } });
    assert.equal(page.status, 400);
    assert.ok(!page.body.includes('<html'), 'the page was served');
  });

  test('a request that names two hosts is refused, whichever comes first', async () => {
    for (const [first, second] of [['localhost:45454', 'evil.test'], ['evil.test', 'localhost:45454'], ['localhost:45454', 'localhost:45454']]) {
      const head = await rawExchange(`GET /status HTTP/1.1\r\nHost: ${first}\r\nHost: ${second}\r\n\r\n`, DASH_PORT);
      assert.match(head, /^HTTP\/1\.1 400 /, `${first} ${second}`);
      const upgrade = await rawExchange(upgradeRequest('/x/').replace('\r\n\r\n', `\r\nHost: ${second}\r\n\r\n`));
      assert.match(upgrade, /^HTTP\/1\.1 400 /, `network log: ${first} ${second}`);
    }
  });

  test('a request that names two origins is refused on every route, whichever comes first', async () => {
    const pairs = [
      [UI_ORIGIN, 'https://evil.test'],
      ['https://evil.test', UI_ORIGIN],
      [UI_ORIGIN, UI_ORIGIN],
      ['https://www.fake.test', 'https://evil.test'],
    ];
    for (const origins of pairs) {
      for (const [method, target] of [['POST', '/authorize'], ['GET', '/status'], ['GET', '/release-ports'], ['GET', '/']]) {
        const r = await dashRequest({ method, path: target, json: method === 'POST' ? {} : undefined, origin: origins });
        assert.deepEqual([r.status, r.json], [400, UNAUTHORIZED], `${method} ${target} ${origins.join(' + ')}`);
      }
      const upgrade = await rawExchange(upgradeRequest('/x/', { Origin: origins[0] }).replace('\r\n\r\n', `\r\nOrigin: ${origins[1]}\r\n\r\n`));
      assert.equal(upgrade, 'HTTP/1.1 401 Unauthorized\r\n\r\n', `network log: ${origins.join(' + ')}`);
    }
    for (const port of [DASH_PORT, WS_PORT]) assert.ok(await accepts(port), `port ${port} listens`);
  });

  test('only the dashboard page may send anything but GET; the process survives the rest', async () => {
    const cases = [
      { origin: 'https://evil.test', status: 400 },
      { origin: 'https://www.fake.test', status: 400 },
      { origin: 'null', status: 400 },
      { origin: null, status: 400 },
      { origin: 'http://127.0.0.1:45454', status: 400 },
      { origin: UI_ORIGIN, status: 400, msg: 'Access key is missing.' },
    ];
    for (const c of cases) {
      const r = await dashRequest({ method: 'POST', path: '/authorize', json: {}, origin: c.origin });
      assert.equal(r.status, c.status, String(c.origin));
      assert.deepEqual(r.json, { status: false, msg: c.msg ?? 'Unauthorized' }, String(c.origin));
    }
    const preflight = await dashRequest({ method: 'OPTIONS', path: '/kill', origin: 'https://evil.test' });
    assert.deepEqual(preflight.json, UNAUTHORIZED);
    const kill = await dashRequest({ method: 'POST', path: '/kill', origin: 'https://evil.test' });
    assert.deepEqual([kill.status, kill.json], [400, UNAUTHORIZED]);
    assert.equal(qv.exitStatus, undefined);
  });

  test('every answer names the trusted page that asked, else the dashboard', async () => {
    const cases = [
      [{}, 'localhost:45454'],
      [{ origin: 'https://www.fake.test' }, 'https://www.fake.test'],
      [{ origin: 'https://x.stage.test' }, 'https://x.stage.test'],
      [{ referer: 'https://app.fake.test/page?x=1' }, 'app.fake.test'],
      [{ origin: 'https://evil.test' }, 'localhost:45454'],
      [{ origin: 'https://fake.test.evil.test' }, 'localhost:45454'],
    ];
    for (const [headers, allowed] of cases) {
      const r = await dashRequest({ headers });
      assert.equal(r.headers['access-control-allow-origin'], allowed, JSON.stringify(headers));
      assert.equal(r.headers['access-control-allow-methods'], 'GET,POST');
      assert.equal(r.headers['access-control-allow-headers'], 'Content-Type');
      assert.equal(r.headers['cache-control'], 'no-store, max-age=0');
      assert.equal(r.headers['x-frame-options'], 'DENY');
    }
  });
});

describe('bodies, errors and their events', () => {
  test('bodies that cannot be read get the status of the reason and the parser\'s text', async () => {
    const broken = await dashRequest({ method: 'POST', path: '/authorize', body: '{"accessKey":', headers: { 'content-type': 'application/json' } });
    assert.equal(broken.status, 400);
    assert.equal(broken.json.status, false);
    const big = await dashRequest({ method: 'POST', path: '/authorize', json: { accessKey: 'x'.repeat(120 * 1024) } });
    assert.deepEqual([big.status, big.json], [413, { status: false, msg: 'request entity too large' }]);
    const form = await dashRequest({
      method: 'POST',
      path: '/send_event',
      body: 'name=FORM_EVENT&detail[a]=1&detail[b]=2&list[]=x&list[]=y',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
    });
    assert.deepEqual(form.json, { status: true });
    const [posted] = await until(() => dashboardEvents('FORM_EVENT').length && dashboardEvents('FORM_EVENT'));
    assert.deepEqual(posted.data.detail, { a: '1', b: '2' });
    assert.deepEqual(posted.data.list, ['x', 'y']);
  });

  test('"/send_event": JSON or its text posts the named event with the common members; no name, or no JSON, is an error', async () => {
    const asJson = await dashRequest({ method: 'POST', path: '/send_event', json: { name: 'UI_CLICK', sessionId: 's1', accessKey: 'SeCrEtKeY1' } });
    assert.deepEqual(asJson.json, { status: true });
    const asText = await dashRequest({
      method: 'POST',
      path: '/send_event',
      body: JSON.stringify({ name: 'PAGE_EXIT', clientTime: 5 }),
      headers: { 'content-type': 'text/plain;charset=UTF-8' },
    });
    assert.deepEqual(asText.json, { status: true });
    const [click] = await until(() => dashboardEvents('UI_CLICK').length && dashboardEvents('UI_CLICK'));
    assert.deepEqual(Object.keys(click), ['data', 'product', 'event_type', 'event_name']);
    assert.deepEqual([click.product, click.event_type], ['local', 'web_events']);
    // The page's own members first, then the common ones in their order.
    const keys = Object.keys(click.data);
    assert.deepEqual(keys.slice(0, 3).sort(), ['accessKey', 'name', 'sessionId']);
    assert.deepEqual(keys.slice(3), [
      'product', 'team', 'event_name', 'userId', 'groupId', 'isApp', 'binaryVersion', 'platform', 'ltiId', 'authenticationSource',
    ]);
    assert.equal(click.data.accessKey, MASK);
    assert.deepEqual([click.data.userId, click.data.groupId, click.data.isApp, click.data.binaryVersion], [0, 0, false, '8.9.3']);
    assert.equal(click.data.authenticationSource, 'binary');
    await until(() => dashboardEvents('PAGE_EXIT').length, { what: 'the beacon event' });

    const unnamed = await dashRequest({ method: 'POST', path: '/send_event', json: { clientTime: 1 } });
    assert.deepEqual([unnamed.status, unnamed.json], [400, { status: false, msg: 'No name in send_event' }]);
    const notJson = await dashRequest({ method: 'POST', path: '/send_event', body: 'not json', headers: { 'content-type': 'text/plain' } });
    assert.deepEqual([notJson.status, notJson.json], [500, { status: false, msg: 'Internal Server Error' }]);
    await until(() => dashboardEvents('REQUEST_EXCEPTION').length, { what: 'the exception event' });
    assert.deepEqual(dashboardEvents('REQUEST_EXCEPTION')[0].data.url, '/send_event');
    // The line comes through the supervisor's relay of the worker's output, maybe after the event.
    await qv.waitFor(/Error in Dashboard API \/send_event/);
  });

  test('an error answer is followed by its event, credentials masked', async () => {
    const missing = await dashRequest({ path: '/no/such/file.js?key=SeCrEtKeY2&x=1' });
    assert.deepEqual([missing.status, missing.json], [404, { status: false, msg: 'Page not found' }]);
    const bad = await until(() => dashboardEvents('BAD_REQUEST').find((e) => e.data.url.startsWith('/no/such')));
    assert.equal(bad.data.url, `/no/such/file.js?key=${MASK}&x=1`);
    assert.equal(bad.data.msg, 'Page not found');
    const withSource = await dashRequest({ method: 'POST', path: '/authorize', json: { authenticationSource: 'update' } });
    assert.equal(withSource.status, 400);
    const sourced = await until(() => dashboardEvents('BAD_REQUEST').find((e) => e.data.url === '/authorize' && e.data.authenticationSource === 'update'));
    assert.equal(sourced.data.msg, 'Access key is missing.');
    assert.ok(!JSON.stringify(events.requests.map((r) => r.body)).includes('SeCrEtKeY'), 'a credential reached the event service');
  });

  test('a request no route answers in time gets 408', async () => {
    // The service never answers, so the session start does not either.
    const r = await dashRequest({ method: 'POST', path: '/authorize', json: { accessKey: 'slowkey' } });
    assert.deepEqual([r.status, r.json], [408, { status: false, msg: 'Request has timed out.' }]);
  });
});

describe('pages and assets', () => {
  test('the web UI with the program\'s settings, a policy of its own, and no framing', async () => {
    const r = await dashRequest({ path: '/?action=from-test' });
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-type'], 'text/html');
    assert.equal(r.headers['x-frame-options'], 'DENY');
    assert.match(r.body, /<meta name="qv-web-host" content="www\.fake\.test&quot;x" \/>/);
    assert.match(r.body, /<meta name="qv-web-domain" content="fake\.test" \/>/);
    assert.match(r.body, /<meta name="qv-staging-domain" content="stage\.test" \/>/);
    const csp = r.headers['content-security-policy'];
    assert.match(csp, /default-src 'self'/);
    assert.match(csp, /connect-src 'self' [^;]*ws:\/\/\*:45954/);
    assert.match(csp, /frame-ancestors 'none'/);
  });

  test('the connect page may be framed by the service\'s pages only', async () => {
    const r = await dashRequest({ path: '/dashboard_connect' });
    assert.equal(r.status, 200);
    assert.equal(r.headers['x-frame-options'], undefined);
    assert.match(r.headers['content-security-policy'], /frame-ancestors https:\/\/fake\.test https:\/\/\*\.fake\.test https:\/\/stage\.test https:\/\/\*\.stage\.test$/);
    assert.match(r.body, /content="stage\.test"/);
  });

  test('assets are typed by their extension; the query string is part of the path', async () => {
    const index = (await dashRequest({ path: '/' })).body;
    const script = /src="\/(static\/js\/[^"]+\.js)"/.exec(index)[1];
    const style = /href="\/(static\/css\/[^"]+\.css)"/.exec(index)[1];
    const cases = [
      [`/${script}`, 200, 'application/javascript; charset=utf-8'],
      [`/${script}?v=2`, 404, 'application/json; charset=utf-8'],
      [`/${style}`, 200, 'text/css; charset=utf-8'],
      ['/manifest.json', 200, 'application/json; charset=utf-8'],
      ['/favicon.ico', 200, 'image/x-icon'],
      ['/robots.txt', 200, 'text/plain; charset=utf-8'],
      ['/logo192.png', 200, 'image/png'],
      ['/static/js/none.js', 404, 'application/json; charset=utf-8'],
    ];
    for (const [target, status, type] of cases) {
      const r = await dashRequest({ path: target });
      assert.deepEqual([r.status, r.headers['content-type']], [status, type], target);
    }
  });

  test('scripts and style sheets come compressed as the browser takes them and are kept for a year; the pages are asked for anew', async () => {
    const index = (await dashRequest({ path: '/' })).body;
    for (const target of [/src="(\/static\/js\/[^"]+\.js)"/.exec(index)[1], /href="(\/static\/css\/[^"]+\.css)"/.exec(index)[1]]) {
      const plain = await dashRequest({ path: target });
      const codings = [
        ['gzip, deflate, br, zstd', 'br', zlib.brotliDecompressSync],
        ['gzip;q=1, br;q=0', 'gzip', zlib.gunzipSync],
        ['identity', undefined, (b) => b],
      ];
      for (const [accept, coding, unpack] of codings) {
        const r = await dashRequest({ path: target, headers: { 'accept-encoding': accept } });
        assert.equal(r.headers['content-encoding'], coding, `${target} ${accept}`);
        assert.equal(r.headers.vary, 'Accept-Encoding');
        assert.equal(r.headers['cache-control'], 'public, max-age=31536000, immutable');
        assert.ok(unpack(r.bytes).equals(plain.bytes), `${target} ${accept}`);
        if (coding) assert.ok(r.bytes.length * 3 < plain.bytes.length, `${target}: ${r.bytes.length} of ${plain.bytes.length}`);
      }
    }
    for (const page of ['/', '/dashboard_connect', '/manifest.json', '/favicon.ico']) {
      const r = await dashRequest({ path: page, headers: { 'accept-encoding': 'gzip, br' } });
      assert.deepEqual([r.headers['content-encoding'], r.headers['cache-control']], [undefined, 'no-store, max-age=0'], page);
    }
  });

  test('every file the pages and their style sheets name is served as they name it', async () => {
    const named = new Set();
    for (const page of ['/', '/dashboard_connect']) {
      const html = (await dashRequest({ path: page })).body;
      for (const [, target] of html.matchAll(/(?:src|href)="(\/[^"]*)"/g)) named.add(target);
    }
    for (const sheet of [...named].filter((t) => t.endsWith('.css'))) {
      const css = (await dashRequest({ path: sheet })).body;
      for (const [, target] of css.matchAll(/url\(["']?(\/[^"')]*)["']?\)/g)) named.add(target);
    }
    assert.ok(named.size >= 10, [...named].join(' '));
    for (const target of named) assert.equal((await dashRequest({ path: target })).status, 200, target);
  });
});

describe('the network-log port before any session', () => {
  test('a plain request is answered 400; every upgrade is refused while no session token exists', async () => {
    const r = await dashRequest({ port: WS_PORT, path: '/' });
    assert.equal(r.status, 400);
    assert.equal(r.body, INTERNAL);
    assert.equal(r.headers['content-type'], 'text/html');
    assert.equal(r.headers['x-frame-options'], 'DENY');
    assert.equal(r.headers['access-control-allow-origin'], 'https://live.quorvane.com');
    for (const target of ['/', '/undefined/', '/null/']) assert.equal(await rawExchange(upgradeRequest(target)), 'HTTP/1.1 401 Unauthorized\r\n\r\n');
    const rebound = await rawExchange(upgradeRequest('/x/', { Host: 'evil.test:45954' }));
    assert.match(rebound, /^HTTP\/1\.1 400/);
  });
});

describe('releasing the ports', () => {
  test('refused from a foreign page or a cross-site request; otherwise every port of the program closes', async () => {
    const foreign = await dashRequest({ path: '/release-ports', headers: { referer: 'https://evil.test/' } });
    assert.deepEqual([foreign.status, foreign.json], [400, UNAUTHORIZED]);
    const crossSite = await dashRequest({ path: '/release-ports', headers: { 'sec-fetch-site': 'cross-site' } });
    assert.deepEqual([crossSite.status, crossSite.json], [400, UNAUTHORIZED]);
    for (const port of [DASH_PORT, WS_PORT, 45691, 45690]) assert.ok(await accepts(port), `port ${port} listens`);

    const r = await dashRequest({ path: '/release-ports', headers: { 'sec-fetch-site': 'same-origin' } });
    assert.deepEqual([r.status, r.json, r.headers.connection], [200, { status: true }, 'close']);
    for (const port of [DASH_PORT, WS_PORT, 45691, 45690])
      await until(async () => !(await accepts(port)), { what: `port ${port} to close` });
    assert.equal(qv.exitStatus, undefined);
  });
});

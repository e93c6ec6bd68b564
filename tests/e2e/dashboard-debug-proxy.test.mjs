// The dashboard's local fetch on a client whose own traffic goes through an
// upstream proxy with credentials ("--proxy-host"): through the proxy when
// asked, directly when not, and through the proxy once when the direct way
// fails; the proxy's password shows in no answer, event or output.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { FakeProxy } from './fakes/proxy.mjs';
import { FakeService } from './fakes/service.mjs';
import { cleanups, closedPort } from './lib/fixtures.mjs';
import { STARTED, dashRequest } from './lib/dashboard.mjs';
import { install, startQv, until } from './lib/qv.mjs';

const PASSWORD = 'upstream-Pr0xy-secret';
const NO_PROXY_ENV = { HTTP_PROXY: undefined, http_proxy: undefined, HTTPS_PROXY: undefined, https_proxy: undefined };

async function post(path, json) {
  const answer = await dashRequest({ method: 'POST', path, json });
  assert.equal(answer.status, 200, answer.body);
  assert.ok(!answer.body.includes(PASSWORD), answer.body);
  return answer.json;
}

let target, events, proxy, qv, refused;

before(async () => {
  target = await new FakeService().route('/page', () => ({ status: 200, body: 'target page' })).listen();
  events = await new FakeService().route('/send_event_internal', () => ({})).listen();
  refused = await closedPort();
  // The proxy reaches "intranet.test" and the refused port at the target.
  proxy = await new FakeProxy({
    auth: { user: 'pu', password: PASSWORD },
    route: (host, port) => (host === 'intranet.test' || port === refused ? { host: '127.0.0.1', port: target.port } : { host, port }),
  }).listen();
  // The service keeps the tunnel request waiting: no repeater is needed here.
  const svc = await new FakeService().route('/proxy/get_forks', () => ({ forks: 1 })).route('/proxy/port', () => 'hang').listen();
  cleanups.push(() => target.close(), () => events.close(), () => proxy.close(), () => svc.close());
  const inst = install({ quorvane_server: svc.host, event_host: events.host });
  cleanups.push(() => inst.cleanup());
  qv = startQv(inst, ['--key', 'dashproxykey1', '--disable-proxy-discovery', '--proxy-host', '127.0.0.1', '--proxy-port', String(proxy.port), '--proxy-user', 'pu', '--proxy-pass', PASSWORD], { env: NO_PROXY_ENV });
  cleanups.push(() => qv.stop());
  await qv.waitFor(STARTED);
});

after(() => {
  for (const text of [qv.stdout, qv.stderr, JSON.stringify(events.requests.map((r) => r.body))]) assert.ok(!text.includes(PASSWORD), 'the proxy password was shown');
});

test('asked to, the client fetches through its proxy, with the whole address and without the query string', async () => {
  const record = await post('/debug/vanilla-http-request', { url: 'http://intranet.test/page?q=1', debugConfig: { forceProxy: true } });
  assert.equal(record.error_code, null, JSON.stringify(record));
  assert.equal(record.requested_resolver, 'binary via proxy');
  assert.equal(record.resolver, 'binary via proxy');
  assert.equal(record.response, 'target page');
  const seen = proxy.requests.filter((r) => r.target.startsWith('http://intranet.test'));
  assert.equal(seen.length, 1);
  assert.equal(seen[0].target, 'http://intranet.test/page');
  assert.ok(seen[0].headers['proxy-authorization']);
});

test('not asked to, it goes directly, and through the proxy once when the direct way fails', async () => {
  const direct = await post('/debug/vanilla-http-request', { url: `127.0.0.1:${target.port}/page`, debugConfig: { forceProxy: false } });
  assert.equal(direct.resolver, 'binary');
  assert.equal(direct.response, 'target page');
  assert.ok(!proxy.requests.some((r) => r.target.includes(`:${target.port}/page`)), 'the direct fetch went through the proxy');

  const fallback = await post('/debug/vanilla-http-request', { url: `http://127.0.0.2:${refused}/page`, debugConfig: { forceProxy: false } });
  assert.equal(fallback.error_code, null, JSON.stringify(fallback));
  assert.equal(fallback.requested_resolver, 'binary');
  assert.equal(fallback.resolver, 'binary via proxy');
  assert.equal(fallback.response, 'target page');
  assert.equal(proxy.requests.at(-1).target, `http://127.0.0.2:${refused}/page`);
});

test('a failure through the proxy is reported with its code, and as an event without the password', async () => {
  // The proxy takes the tunnel, but what answers behind it speaks no TLS.
  const record = await post('/debug/vanilla-http-request', { url: 'https://intranet.test/page', debugConfig: { forceProxy: true } });
  assert.equal(typeof record.error_code, 'string', JSON.stringify(record));
  assert.equal(record.resolver, 'binary via proxy');
  const event = await until(() => events.requestsTo('/send_event_internal').find((r) => r.body?.event_name === 'KAVREL_DEBUG_UTILITY'), { what: 'the DEBUG_UTILITY event' });
  assert.equal(event.body.data.resolver, 'binary via proxy');
});

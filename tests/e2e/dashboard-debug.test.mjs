// The dashboard's debug requests on a running client whose tunnel is open to
// a fake repeater: the probes on request (directly and through a proxy named
// in the query), the client's own fetch of a URL, the fetch through the
// repeater with the repeater's record, a local fetch the repeater asks for,
// the time-out of the repeater's answer, no connected repeater, and that no
// proxy password shows anywhere.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { CODES } from './fakes/frames.mjs';
import { FakeProxy } from './fakes/proxy.mjs';
import { FakeService } from './fakes/service.mjs';
import { UrlFetchRepeater } from './fakes/urlfetch-repeater.mjs';
import { allocationFor, cleanups } from './lib/fixtures.mjs';
import { STARTED, dashRequest } from './lib/dashboard.mjs';
import { install, startQv, until } from './lib/qv.mjs';

const PASSWORD = 'dash-Pr0xy-secret';
const NO_PROXY_ENV = { HTTP_PROXY: undefined, http_proxy: undefined, HTTPS_PROXY: undefined, https_proxy: undefined };
const FETCHED = ['error_code', 'error_message', 'requested_resolver', 'resolver', 'time_taken', 'response_headers', 'response_http_status', 'response'];

// One request to the dashboard, as its own page sends it; the answer's body
// parsed as JSON.
async function dashboard(method, path, json) {
  const answer = await dashRequest({ method, path, json });
  return { status: answer.status, text: answer.body, body: answer.json };
}
const post = async (path, json) => {
  const answer = await dashboard('POST', path, json);
  assert.equal(answer.status, 200, answer.text);
  return answer.body;
};

let svc, events, target, rep, proxy, qv;
// What the fake repeater answers to the next URL fetch (null: nothing).
let repeaterAnswer = null;

before(async () => {
  // The page every fetch reaches, and a service that also answers the probes.
  target = await new FakeService().route('/page', () => ({ status: 203, headers: { 'x-from': 'target' }, body: 'target page' })).listen(0, '0.0.0.0');
  events = await new FakeService().route('/send_event_internal', () => ({})).listen();
  rep = await new UrlFetchRepeater({ answerUrlFetch: (request) => repeaterAnswer?.(request) }).listen();
  cleanups.push(() => rep.close());
  svc = new FakeService()
    .route('/proxy/get_forks', () => ({ forks: 1 }))
    .route('/proxy/port', () => allocationFor(rep))
    .route('/local-debug/http', () => ({ probe: 'http' }));
  await svc.listen();
  proxy = await new FakeProxy({ auth: { user: 'pu', password: PASSWORD } }).listen();
  cleanups.push(() => target.close(), () => events.close(), () => svc.close(), () => proxy.close());
  const inst = install({ quorvane_server: svc.host, event_host: events.host, debug_repeater_wait_ms: 400, repeater_retry_interval_ms: 100 });
  cleanups.push(() => inst.cleanup());
  qv = startQv(inst, ['--key', 'dashdebugkey1', '--disable-proxy-discovery'], { env: NO_PROXY_ENV });
  cleanups.push(() => qv.stop());
  await qv.waitFor(STARTED);
  await rep.waitForConnection(1);
  await qv.waitFor('Press Ctrl-C to exit');
});

after(() => {
  // Whatever ran, no proxy password reached the console.
  assert.ok(!qv.stdout.includes(PASSWORD) && !qv.stderr.includes(PASSWORD), 'a proxy password was printed');
});

function debugEvents() {
  return events.requestsTo('/send_event_internal').map((r) => r.body).filter((b) => b?.event_name === 'KAVREL_DEBUG_UTILITY');
}

test('bodies without a URL or a debug configuration are refused with their codes', async () => {
  for (const path of ['/debug/vanilla-http-request', '/debug/repeater-http-request']) {
    assert.deepEqual(await post(path, {}), { error_code: 'InvalidInput', error_message: 'Please give a valid debug config in `debugConfig`', ...(path.includes('repeater') ? { requested_resolver: 'repeater' } : {}) });
    const noUrl = await post(path, { debugConfig: {} });
    assert.equal(noUrl.error_code, 'InvalidUrl');
    assert.equal(noUrl.error_message, 'Please give a valid HTTP(s) URL in `url`');
  }
  // A URL that names no host is no URL either.
  const bad = await post('/debug/vanilla-http-request', { url: 'http:///nohost', debugConfig: {} });
  assert.equal(bad.error_code, 'InvalidUrl');
});

test('the client fetches a URL itself, without its query string; without a proxy it cannot force one', async () => {
  const url = `127.0.0.1:${target.port}/page?q=1`;
  const record = await post('/debug/vanilla-http-request', { url, debugConfig: { forceProxy: false } });
  assert.deepEqual(Object.keys(record), FETCHED);
  assert.equal(record.error_code, null);
  assert.equal(record.requested_resolver, 'binary');
  assert.equal(record.resolver, 'binary');
  assert.equal(record.response_http_status, 203);
  assert.equal(record.response_headers['x-from'], 'target');
  assert.equal(record.response, 'target page');
  assert.equal(target.requestsTo('/page').at(-1).rawQuery, '');

  const forced = await post('/debug/vanilla-http-request', { url, debugConfig: { forceProxy: true } });
  assert.deepEqual(forced, { error_code: 'ProxyNotAvailable', error_message: 'Proxy not available', requested_resolver: 'binary via proxy', resolver: 'binary via proxy' });
  assert.equal(target.requestsTo('/page').length, 1);
  const event = await until(() => debugEvents().find((e) => e.data.error_code === 'ProxyNotAvailable'), { what: 'the DEBUG_UTILITY event' });
  assert.equal(event.data.event_name, 'KAVREL_DEBUG_UTILITY');
  assert.equal(event.data.resolver, 'binary via proxy');
});

function waitForDebugEvents(n) {
  return until(() => debugEvents().length >= n && debugEvents(), { what: `${n} DEBUG_UTILITY events` });
}

test('the repeater fetches a URL under its uuid; its record comes back with success first and no uuid', async () => {
  const seen = [];
  repeaterAnswer = (request) => {
    seen.push(request);
    return { response_http_status: 200, response: 'fetched by the service', success: true };
  };
  const record = await post('/debug/repeater-http-request', { url: 'intranet.test/x?q=1', debugConfig: {} });
  assert.deepEqual(record, { success: true, response_http_status: 200, response: 'fetched by the service' });
  assert.equal(seen.length, 1);
  assert.deepEqual(Object.keys(seen[0]), ['url', 'uuid']);
  assert.equal(seen[0].url, 'http://intranet.test/x?q=1');
  assert.match(seen[0].uuid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const frame = rep.connections[0].frames.find((f) => f.ref === 0 && f.code === CODES.URL_FETCH);
  assert.ok(frame);

  // An answer to some other request first is not taken for this one's.
  repeaterAnswer = (request) => {
    rep.connections[0].sendRaw(Buffer.concat([Buffer.from([0, 0, 0, 17, 0, 0]), Buffer.from(JSON.stringify({ uuid: 'someone-else', response: 'wrong' }))]));
    return { uuid: request.uuid, response: 'right' };
  };
  assert.deepEqual(await post('/debug/repeater-http-request', { url: 'intranet.test', debugConfig: {} }), { success: true, response: 'right' });
});

test('a repeater that asks for the private name gets the client\'s own fetch in its record', async () => {
  repeaterAnswer = () => ({ private_dns: true, note: 'resolve it yourself' });
  // 127.0.0.2 is this machine too, without a name that keeps a URL off the repeaters.
  const record = await post('/debug/repeater-http-request', { url: `http://127.0.0.2:${target.port}/page`, debugConfig: {} });
  assert.deepEqual(Object.keys(record), ['success', 'private_dns', 'note', 'resolver', 'time_taken', 'response_headers', 'response_http_status', 'response']);
  assert.equal(record.resolver, 'binary');
  assert.equal(record.response, 'target page');
});

test('URLs of this machine are fetched by the client and never sent to a repeater', async () => {
  const before = rep.connections[0].frames.filter((f) => f.code === CODES.URL_FETCH).length;
  repeaterAnswer = () => ({ response: 'must not be asked' });
  const record = await post('/debug/repeater-http-request', { url: `localhost:${target.port}/page`, debugConfig: {} });
  assert.deepEqual(Object.keys(record), FETCHED);
  assert.equal(record.requested_resolver, 'repeater');
  assert.equal(record.response, 'target page');
  assert.equal(rep.connections[0].frames.filter((f) => f.code === CODES.URL_FETCH).length, before);
});

test('a repeater that never answers: the request times out by its setting, and a late answer changes nothing', async () => {
  let late;
  repeaterAnswer = (request) => {
    late = request;
    return null;
  };
  const events0 = debugEvents().length;
  const started = Date.now();
  const record = await post('/debug/repeater-http-request', { url: 'intranet.test/slow', debugConfig: {} });
  assert.ok(Date.now() - started >= 350, 'answered before the wait was over');
  assert.deepEqual(record, { error_code: 'TimedOutOnWsResp', error_message: 'Timed out on waiting for response from Quorvane', requested_resolver: 'repeater' });
  const all = await waitForDebugEvents(events0 + 1);
  assert.equal(all.at(-1).data.error_code, 'TimedOutOnWsResp');
  rep.connections[0].sendRaw(Buffer.concat([Buffer.from([0, 0, 0, 17, 0, 0]), Buffer.from(JSON.stringify({ uuid: late.uuid }))]));
  // The client stays up and answers the next request as usual.
  assert.equal((await dashboard('GET', '/debug-url')).body.message, 'Please provide a valid url');
});

test('the probes run on request: the service host, a URL, and through a proxy named in the query', async () => {
  const direct = await dashboard('GET', '/debug-connection');
  assert.equal(direct.status, 200);
  assert.equal(direct.body.length, 2);
  assert.deepEqual(Object.keys(direct.body[0]), ['info', 'debugMessage', 'startTime', 'endTime', 'status']);
  assert.match(direct.body[0].info, /over HTTP - without proxy$/);
  assert.equal(direct.body[0].status.statusCode, 200);

  assert.deepEqual((await dashboard('GET', '/debug-url')).body, { message: 'Please provide a valid url' });
  const url = await dashboard('GET', `/debug-url?url=${encodeURIComponent(`127.0.0.1:${target.port}/page`)}`);
  assert.equal(url.body.length, 1);
  assert.equal(url.body[0].info, 'Connecting to debugURL - without proxy');
  assert.equal(url.body[0].debugMessage, `Accessing http://127.0.0.1:${target.port}/page`);
  assert.equal(url.body[0].status.statusCode, 203);

  const query = `proxyHost=127.0.0.1&proxyPort=${proxy.port}&proxyUser=pu&proxyPass=${PASSWORD}`;
  const via = await dashboard('GET', `/debug-connection?${query}`);
  assert.equal(via.body.length, 4, via.text);
  assert.ok(via.body.every((r) => r.debugMessage.includes(` via 127.0.0.1:${proxy.port}`)), via.text);
  assert.equal(via.body[0].status.statusCode, 200, via.text);
  const viaUrl = await dashboard('GET', `/debug-url?url=${encodeURIComponent(`http://127.0.0.1:${target.port}/page`)}&${query}`);
  assert.equal(viaUrl.body.length, 1);
  assert.equal(viaUrl.body[0].status.statusCode, 203, viaUrl.text);
  // The proxy got the credentials; nothing shows them.
  assert.ok(proxy.requests.length >= 4);
  for (const text of [via.text, viaUrl.text, qv.stdout, qv.stderr]) assert.ok(!text.includes(PASSWORD), text);
  assert.ok(qv.stdout.includes(`via 127.0.0.1:${proxy.port}`));
});

test('without a connected repeater the repeater fetch answers at once', async () => {
  rep.refuse = 503;
  rep.connections[0].ws.terminate();
  await rep.waitUntil(() => rep.refused.length > 0, { what: 'a refused reconnect' });
  repeaterAnswer = () => ({ response: 'nobody asks' });
  const record = await post('/debug/repeater-http-request', { url: 'intranet.test', debugConfig: {} });
  assert.deepEqual(record, { error_code: 'NoConnectedRepeaters', error_message: 'Connection to Quorvane is broken.', requested_resolver: 'repeater' });
});

// The periodic health report of a worker: a tunnel event posted over HTTPS
// to the event service at the interval the tunnel allocation gives, with a
// "start" report at once when the allocation asks for it, carrying the
// counters of the tunnelled connections.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { CODES, encodeSignal, socksConnect } from './fakes/frames.mjs';
import { FakeService } from './fakes/service.mjs';
import { echoServer } from './fakes/targets.mjs';
import { install, startQv } from './lib/qv.mjs';
import { allocationFor, cleanups, running, startRepeater } from './lib/fixtures.mjs';
import { refData, waitRefFrames } from './lib/tunnel.mjs';

const { DATA } = CODES;

let dir;
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-analytics-'));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  // The event service is always reached over HTTPS: a private CA and a
  // certificate for its address.
  const ssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  ssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Quorvane Analytics Test CA');
  ssl('req', ...ec, '-keyout', 'events.key', '-out', 'events.csr', '-subj', '/CN=events.test');
  fs.writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.2\n');
  ssl('x509', '-req', '-in', 'events.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'events.pem', '-days', '2', '-extfile', 'ext.cnf');
});

async function started(server) {
  cleanups.push(() => server.close());
  return server;
}

// A worker whose allocation carries `analytics`; resolves with the
// repeater, the event service and the service.
async function run(analytics) {
  const rep = await startRepeater();
  const tls = { key: fs.readFileSync(path.join(dir, 'events.key')), cert: fs.readFileSync(path.join(dir, 'events.pem')) };
  const events = await started(await new FakeService({ tls }).route('/send_event_internal', () => ({})).listen(0, '127.0.0.2'));
  const svc = await started(
    await new FakeService()
      .route('/proxy/get_forks', () => ({ forks: 1 }))
      .route('/proxy/port', () => allocationFor(rep, { group_id: 5, ...analytics }))
      .listen(),
  );
  const inst = install({ quorvane_server: svc.host, event_host: events.host });
  cleanups.push(() => inst.cleanup());
  const qv = startQv(inst, ['--key', 'abc123', '--disable-dashboard', '--disable-proxy-discovery', '--use-ca-certificate', path.join(dir, 'ca.pem')]);
  running.push(qv);
  return { rep, events, svc, qv };
}

// The health reports received so far, in order.
function reports(events) {
  return events
    .requestsTo('/send_event_internal')
    .filter((r) => r.body?.event_type === 'local_tunnel_events' && r.body.event_name === 'POSTBACK_ANALYTICS')
    .map((r) => ({ ...r.body, at: r.at, headers: r.headers }));
}

async function waitReport(events, n, pred = () => true, timeout = 15000) {
  const start = Date.now();
  for (;;) {
    const found = reports(events).filter(pred);
    if (found.length >= n) return found[n - 1];
    if (Date.now() - start > timeout) throw new Error(`timed out waiting for report #${n}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe('periodic analytics', () => {
  test('a "start" report at once, then one every interval; its fields in order and the counters of a relayed connection', async () => {
    const { rep, events } = await run({ analytic_interval_time: 1, send_analytic_init: true });
    const first = await waitReport(events, 1);
    assert.equal(first.headers['content-type'], 'text/json');
    assert.deepEqual(Object.keys(first).filter((k) => !['at', 'headers'].includes(k)), ['data', 'product', 'event_type', 'event_name']);
    assert.equal(first.product, 'local');
    const { data } = first;
    assert.deepEqual(Object.keys(data), ['local_tunnel_info_id', 'event_type', 'event_name', 'timestamp', 'event_json', 'event_source', 'product', 'team']);
    assert.equal(data.local_tunnel_info_id, 'lti-1');
    assert.equal(data.event_type, 'local_tunnel_events');
    assert.equal(data.event_name, 'POSTBACK_ANALYTICS');
    assert.match(data.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.deepEqual([data.event_source, data.product, data.team], ['binary', 'local', 'local']);

    const p = data.event_json;
    assert.deepEqual(Object.keys(p), [
      'memoryUsage', 'activeForksCount', 'cpuUsage', 'successfullyResolvedSocketCount', 'failedSocketCount',
      'activeSocketCount', 'isFork', 'connectedRepeatersCount', 'binaryDataTransfer', 'resolutionTimePerSocket',
      'repeatersHealthConnection', 'isApp', 'ltiId', 'systemParams', 'appVersion', 'semanticBinaryVersion',
      'userId', 'groupId', 'occurrence',
    ]);
    assert.deepEqual(Object.keys(p.memoryUsage), ['rss', 'heapTotal', 'heapUsed', 'external']);
    assert.ok(p.memoryUsage.rss > 1024 * 1024);
    assert.deepEqual(Object.keys(p.systemParams), ['type', 'platform', 'arch', 'release']);
    assert.deepEqual(
      {
        ...p,
        memoryUsage: undefined,
        systemParams: undefined,
      },
      {
        memoryUsage: undefined,
        activeForksCount: 0,
        cpuUsage: null,
        successfullyResolvedSocketCount: 0,
        failedSocketCount: 0,
        activeSocketCount: 0,
        isFork: false,
        connectedRepeatersCount: 1,
        binaryDataTransfer: { totalUpstream: 0, totalDownstream: 0 },
        resolutionTimePerSocket: { max: null, min: null, avg: null, p50: null, p90: null },
        repeatersHealthConnection: {},
        isApp: false,
        ltiId: 'lti-1',
        systemParams: undefined,
        appVersion: 8.9,
        semanticBinaryVersion: '8.9.3',
        userId: 77,
        groupId: 5,
        occurrence: 'start',
      },
    );

    // One tunnelled connection, relayed and closed by the repeater.
    const echo = await echoServer();
    cleanups.push(() => echo.close());
    const conn = await rep.waitForConnection(1);
    conn.send(40, DATA, socksConnect('127.0.0.1', echo.port));
    await waitRefFrames(rep, conn, 40, 1);
    conn.send(40, DATA, Buffer.from('twelve bytes'));
    await rep.waitUntil(() => refData(conn, 40).length === 12);
    conn.sendRaw(encodeSignal(CODES.CLOSE, 40));
    await waitRefFrames(rep, conn, 40, 4);

    const counted = await waitReport(events, 1, (r) => r.data.event_json.successfullyResolvedSocketCount === 1);
    const q = counted.data.event_json;
    assert.equal(q.occurrence, 'intermediate');
    assert.equal(q.failedSocketCount, 0);
    assert.deepEqual(q.binaryDataTransfer, { totalUpstream: 12, totalDownstream: 12 });
    const t = q.resolutionTimePerSocket;
    assert.ok(Number.isInteger(t.max) && t.max >= 0, JSON.stringify(t));
    assert.deepEqual(t, { max: t.max, min: t.max, avg: t.max, p50: t.max, p90: t.max });

    // The reports that follow the start come one interval apart.
    const seen = reports(events).length;
    const a = await waitReport(events, seen + 1);
    const b = await waitReport(events, seen + 2);
    assert.ok(b.at - a.at > 800 && b.at - a.at < 2500, `reports ${b.at - a.at} ms apart`);
  });

  test('without the initial report the first one comes an interval after the allocation', async () => {
    const { events, svc } = await run({ analytic_interval_time: 1 });
    const first = await waitReport(events, 1);
    const allocated = svc.requestsTo('/proxy/port')[0].at;
    assert.ok(first.at - allocated >= 900, `the first report came ${first.at - allocated} ms after the allocation`);
    assert.equal(first.data.event_json.occurrence, 'intermediate');
  });
});

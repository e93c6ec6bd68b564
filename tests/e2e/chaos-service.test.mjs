// The service fails while the client depends on it: answers 500 or never
// answers during the allocation, a later allocation and the report of
// repeaters that gave up. Each failure ends as the session says (or is
// shrugged off), and nothing reported before a fatal exit is lost.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { describe, test } from 'node:test';
import { CODES } from './fakes/frames.mjs';
import { blackholeServer } from './fakes/targets.mjs';
import {
  allocation,
  assertEchoed,
  echoTarget,
  echoedLength,
  frameCodes,
  openRef,
  pump,
  repeater,
  service,
  startClient,
} from './lib/chaos.mjs';
import { cleanups } from './lib/fixtures.mjs';
import { delay, plain, until } from './lib/qv.mjs';

const MB = 1024 * 1024;
const FAST = { repeater_retry_interval_ms: 200, service_request_timeout_ms: 500 };

// Events by name, with when each was answered.
function eventLog() {
  const log = { events: [], records: [] };
  log.named = (name) => log.events.filter((e) => e.body?.data?.event_name === name);
  log.kind = (kind) => log.records.filter((r) => r.query.kind === kind);
  return log;
}

// A service whose event route and log-collection route answer after
// `eventDelay` and `recordDelay` (or never, with 'hang'); the failure report
// of a fatal exit is answered at once, so that only waiting for the others
// can hold the process.
async function telemetryService(routes, { eventDelay = 0, recordDelay = 0 } = {}) {
  const log = eventLog();
  const answerAfter = (wait, list) => async (r) => {
    list.push(r);
    const ms = r.body?.data?.event_name === 'binary_startup_fail' ? 0 : wait;
    if (ms === 'hang') return 'hang';
    if (ms) await delay(ms);
    r.answeredAt = Date.now();
    return {};
  };
  const svc = await service({
    '/proxy/get_forks': () => ({ forks: 1 }),
    '/send_event_internal': answerAfter(eventDelay, log.events),
    '/collect': answerAfter(recordDelay, log.records),
    ...routes,
  });
  return { svc, log };
}

function withLogEndpoint(svc, alloc) {
  return { ...alloc, wexim_log_url: `${svc.host}/collect` };
}

describe('nothing reported before a fatal exit is lost', () => {
  const cases = [
    { name: 'slow telemetry is waited for', recordDelay: 1500, waited: true },
    { name: 'telemetry that never answers holds the exit no longer than the report would', recordDelay: 'hang', waited: false },
  ];
  for (const c of cases) {
    test(`a repeater that refuses every attempt: ${c.name}`, async () => {
      const rep = await repeater({ refuse: 503 });
      let blockedAt = 0;
      const { svc, log } = await telemetryService(
        {
          '/proxy/port': () => withLogEndpoint(svc, allocation(rep.port)),
          '/proxy/block_from_qv_session': () => {
            blockedAt = Date.now();
            return { action: 'stop' };
          },
        },
        { eventDelay: c.waited ? 1500 : 0, recordDelay: c.recordDelay },
      );
      const { qv } = await startClient(svc, { settings: FAST });
      const status = await qv.waitExit(30000);
      const endedAt = Date.now();
      assert.equal(status.code, 1, qv.stdout + qv.stderr);
      assert.ok(plain(qv.stdout).includes('The connection to Quorvane failed 10 attempts'), qv.stdout);
      assert.equal(rep.refused.length, 11);
      assert.ok(blockedAt > 0, 'the block report was sent');

      const [given] = log.named('zazavaRezivu-notConnected');
      assert.equal(given?.body.data.message, 'Connection not established after 10 tries');
      const [record] = log.kind('zazavaRezivu-notConnected');
      assert.ok(record, 'the give-up record reached the log endpoint');
      assert.equal(record.query.device, '127.0.0.1');
      assert.equal(record.query.ual, 'true');
      assert.equal(record.query.type, 'analytics_log');
      assert.equal(JSON.parse(record.query.json_data).message, 'Connection not established after 10 tries');
      const [report] = log.named('binary_startup_fail');
      assert.equal(report?.body.data.qvErrorCode, 4003);
      if (c.waited) {
        for (const r of [given, record, report]) assert.ok(r.answeredAt && r.answeredAt <= endedAt, 'the process ended before an answer');
      } else {
        // Bounded by the fatal report's 3 s.
        assert.ok(endedAt - blockedAt < 6000, `ended ${endedAt - blockedAt} ms after the block report`);
      }
    });
  }

  test('log records of local forwarding reach the log endpoint: corrupt data, connect time-out', async () => {
    const rep = await repeater();
    const { svc, log } = await telemetryService({ '/proxy/port': () => withLogEndpoint(svc, allocation(rep.port)) });
    const hole = await blackholeServer();
    cleanups.push(() => hole.close());
    await startClient(svc, { args: ['--connect-timeout', '1'] });
    const conn = await rep.waitForConnection(1);
    const bind = Buffer.from([5, 2, 0, 1, 127, 0, 0, 1, 0, 80]);
    conn.send(700, CODES.DATA, bind);
    conn.send(701, CODES.DATA, Buffer.from([5, 1, 0, 1, 127, 0, 0, 1, hole.port >> 8, hole.port & 255]));
    const [corrupt] = await until(() => log.kind('zazavaRezivu-corruptData').length && log.kind('zazavaRezivu-corruptData'));
    assert.equal(corrupt.query.error, `ref=700, bytes=${bind.toString('latin1')}`);
    assert.equal(corrupt.query.ual, 'true');
    const [timedOut] = await until(() => log.kind('zazavaRezivu-connectTimeout').length && log.kind('zazavaRezivu-connectTimeout'));
    assert.equal(JSON.parse(timedOut.query.json_data).message, `Closing connection to 127.0.0.1:${hole.port}. Could not connect within 1s.`);
    await rep.waitUntil(() => frameCodes(conn, 701).includes(CODES.FAILED), { what: 'the failed connect answered' });
  });
});

describe('the service fails during the allocation or the block report', () => {
  const cases = [
    { name: 'the allocation answers 500', port: () => ({ status: 500, body: {} }), exit: 127, code: 3002, out: (h) => `Could not connect to ${h}! Response Code : 500` },
    { name: 'the allocation never answers', port: () => 'hang', exit: 1, code: 4002, out: () => 'Could not reach the Quorvane cloud' },
    { name: 'the block report answers 500', refuse: true, block: () => ({ status: 500, body: {} }), exit: 1, code: 4003, out: () => 'failed 10 attempts' },
    { name: 'the block report never answers', refuse: true, block: () => 'hang', exit: 1, code: 4002, out: () => 'Could not reach the Quorvane cloud' },
  ];
  for (const c of cases) {
    test(`${c.name}: the process ends with ${c.code}, its report and what came before delivered`, async () => {
      const rep = await repeater(c.refuse ? { refuse: 503 } : {});
      const { svc, log } = await telemetryService({
        '/proxy/port': c.port || (() => allocation(rep.port)),
        '/proxy/block_from_qv_session': c.block || (() => ({ action: 'stop' })),
      });
      const { qv } = await startClient(svc, { settings: FAST });
      const status = await qv.waitExit(30000);
      assert.equal(status.signal, null);
      assert.equal(status.code, c.exit, qv.stdout + qv.stderr);
      assert.ok(plain(qv.stdout + qv.stderr).includes(c.out(svc.host)), qv.stdout + qv.stderr);
      const [report] = log.named('binary_startup_fail');
      assert.equal(report?.body.data.qvErrorCode, c.code);
      // Reported before the allocation was asked for.
      assert.ok(log.events.some((e) => e.body.data.message === 'Proxy-Port Request Sent'));
      if (c.refuse) assert.equal(log.named('zazavaRezivu-notConnected').length, 1);
    });
  }
});

describe('a later allocation fails while data flows', () => {
  const cases = [
    { name: 'answers 500: the session goes on and so does the data', reset: () => ({ status: 500, body: {} }), survives: true },
    { name: 'never answers: the process ends with 4002, the data with it', reset: () => 'hang', survives: false },
  ];
  for (const c of cases) {
    test(`the request for further repeaters ${c.name}`, async () => {
      const rep = await repeater();
      const { svc } = await telemetryService({
        '/proxy/port': (r) => (r.body?.resetConnection ? c.reset() : allocation(rep.port)),
      });
      const { qv } = await startClient(svc, { settings: FAST });
      const conn = await rep.waitForConnection(1);
      const target = await echoTarget();
      // The only repeater drops its connection: the client reconnects and
      // asks for further repeaters.
      conn.ws.terminate();
      const conn2 = await rep.waitForConnection(2);
      await svc.waitForRequest('/proxy/port', { count: 2 });
      const bytes = crypto.randomBytes(8 * MB);
      await openRef(rep, conn2, 800, target.port);
      if (c.survives) {
        await pump(conn2, 800, bytes);
        await assertEchoed(rep, conn2, 800, bytes);
        assert.equal(qv.exitStatus, undefined);
        return;
      }
      pump(conn2, 800, bytes);
      const status = await qv.waitExit(15000);
      assert.equal(status.code, 1);
      assert.ok(plain(qv.stderr).includes('Could not reach the Quorvane cloud'), qv.stderr);
      await until(() => target.ended >= 1, { what: 'the local connection ended with the process' });
      assert.ok(echoedLength(conn2, 800) < bytes.length || conn2.closed);
    });
  }
});

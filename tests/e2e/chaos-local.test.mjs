// Local targets that misbehave while data flows: one stops reading while the
// repeater keeps sending, one resets its connection; and a repeater that
// sends data right behind its CONNECT. What survives keeps every byte in
// order, memory stays bounded, and the worker goes back to its memory and
// descriptors once the connections are gone.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { describe, test } from 'node:test';
import { CODES, encodeSignal, socksConnect } from './fakes/frames.mjs';
import {
  allocation,
  assertEchoed,
  assertPrefix,
  backToBaseline,
  echoTarget,
  frameCodes,
  openRef,
  pump,
  repeater,
  resources,
  sanitized,
  service,
  startClient,
  summaries,
} from './lib/chaos.mjs';
import { FakeProxy } from './fakes/proxy.mjs';
import { cleanups } from './lib/fixtures.mjs';
import { until } from './lib/qv.mjs';

const MB = 1024 * 1024;
const { DATA, END, FAILED, SOCKET_SUMMARY } = CODES;

async function tunnel(args = []) {
  const rep = await repeater();
  const svc = await service({
    '/proxy/get_forks': () => ({ forks: 1 }),
    '/proxy/port': () => allocation(rep.port),
    '/send_event_internal': () => ({}),
  });
  const { qv, worker } = await startClient(svc, { args });
  const conn = await rep.waitForConnection(1);
  // Warmed up: buffers and pools in place before the baseline is taken.
  const warm = await echoTarget();
  await openRef(rep, conn, 90, warm.port);
  const bytes = crypto.randomBytes(2 * MB);
  await pump(conn, 90, bytes);
  await assertEchoed(rep, conn, 90, bytes);
  conn.sendRaw(encodeSignal(CODES.CLOSE, 90));
  await until(() => warm.ended >= 1, { what: 'the warm-up connection closed' });
  await new Promise((r) => setTimeout(r, 200));
  return { rep, conn, qv, worker, baseline: resources(worker) };
}

describe('local targets that fail while data flows', () => {
  test('one stops reading while the repeater keeps sending: memory stays bounded, and every byte arrives once it reads again', async () => {
    const { rep, conn, worker, baseline } = await tunnel();
    const target = await echoTarget({ held: true });
    await openRef(rep, conn, 100, target.port);
    const sent = crypto.randomBytes(96 * MB);
    // The repeater sends everything at once, whatever the client takes.
    const pumping = pump(conn, 100, sent, { queued: Infinity });
    await new Promise((r) => setTimeout(r, 2000));
    const held = resources(worker);
    if (!sanitized(worker)) {
      const grew = held.peakKiB - baseline.rssKiB;
      assert.ok(grew < 48 * 1024, `grew by ${grew} KiB while the target read nothing`);
    }
    assert.ok(target.bytes < sent.length / 2, `${target.bytes} bytes reached a target that reads nothing`);
    target.release();
    await pumping;
    await assertEchoed(rep, conn, 100, sent, { timeout: 120000 });
    assert.ok(target.receivedBytes().equals(sent));
    conn.sendRaw(encodeSignal(CODES.CLOSE, 100));
    await until(() => target.ended >= 1, { what: 'the connection closed' });
    await backToBaseline(worker, baseline);
  });

  test('one resets its connection: that ref ends with the socket error, another on the same repeater goes on whole', async () => {
    const { rep, conn, worker, baseline } = await tunnel();
    const resetting = await echoTarget({ resetAfter: 1 * MB });
    const echo = await echoTarget();
    await openRef(rep, conn, 200, resetting.port);
    await openRef(rep, conn, 201, echo.port);
    const toReset = crypto.randomBytes(8 * MB);
    const toEcho = crypto.randomBytes(16 * MB);
    const ended = () => frameCodes(conn, 200).includes(END);
    await Promise.all([pump(conn, 200, toReset, { until: ended }), pump(conn, 201, toEcho)]);
    await rep.waitUntil(() => summaries(conn, 200).length >= 1, { what: 'the summary of the reset ref' });
    const codes = frameCodes(conn, 200);
    assert.deepEqual(codes.slice(codes.indexOf(END), codes.indexOf(END) + 2), [END, SOCKET_SUMMARY]);
    const [summary] = summaries(conn, 200);
    assert.equal(summary.connectionStatus, 'error');
    assert.ok(['ECONNRESET', 'EPIPE'].includes(summary.error.code), JSON.stringify(summary.error));
    assertPrefix(resetting.receivedBytes(), toReset, 'the reset ref');
    await assertEchoed(rep, conn, 201, toEcho);

    conn.sendRaw(encodeSignal(CODES.CLOSE, 200));
    conn.sendRaw(encodeSignal(CODES.CLOSE, 201));
    await until(() => echo.ended >= 1, { what: 'the surviving connection closed' });
    await backToBaseline(worker, baseline);
  });
});

describe('a repeater that does not wait for the reply', () => {
  test('data right behind the CONNECT reaches the target in order once it is connected, also while a proxy takes its time', async () => {
    const proxy = await new FakeProxy({ answerDelay: 300 }).listen();
    cleanups.push(() => proxy.close());
    const target = await echoTarget();
    const ways = [
      { name: 'direct', args: [] },
      { name: 'through a slow proxy', args: ['--force-proxy', '--proxy-host', '127.0.0.1', '--proxy-port', String(proxy.port)] },
    ];
    for (const [i, way] of ways.entries()) {
      const { rep, conn, qv } = await tunnel(way.args);
      const ref = 300 + i;
      const chunks = Array.from({ length: 50 }, () => crypto.randomBytes(1024));
      conn.send(ref, DATA, socksConnect('127.0.0.1', target.port));
      for (const c of chunks) conn.send(ref, DATA, c);
      await assertEchoed(rep, conn, ref, Buffer.concat(chunks));
      assert.ok(!frameCodes(conn, ref).includes(FAILED), way.name);
      assert.equal(frameCodes(conn, ref)[0], DATA, way.name);
      // The next way's instance needs the control ports.
      await qv.stop();
    }
    assert.equal(proxy.connects.filter((r) => r.target === `127.0.0.1:${target.port}`).length, 1);
  });
});

// Repeaters that misbehave while data flows: one drops its WebSocket, one
// goes silent without closing, one restarts, one keeps sending reconnect
// signals. What survives keeps every byte in order; what cannot ends with its
// error; the worker goes back to its memory and descriptors once the
// connections are gone.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { describe, test } from 'node:test';
import { CODES, encodeFrame, encodeSignal } from './fakes/frames.mjs';
import { FakeRepeater } from './fakes/repeater.mjs';
import {
  allocation,
  assertEchoed,
  assertPrefix,
  backToBaseline,
  echoTarget,
  echoedLength,
  openRef,
  pump,
  repeater,
  resources,
  service,
  startClient,
  summaries,
} from './lib/chaos.mjs';
import { cleanups } from './lib/fixtures.mjs';
import { until } from './lib/qv.mjs';

const MB = 1024 * 1024;

// A service that gives `alloc` to every allocation request (resets too).
function serviceFor(alloc) {
  return service({
    '/proxy/get_forks': () => ({ forks: 1 }),
    '/proxy/port': () => alloc,
    '/proxy/block_from_qv_session': () => ({ action: 'stop' }),
    '/send_event_internal': () => ({}),
  });
}

// The worker's resources once the tunnel is up and has carried a little.
async function warmBaseline(rep, conn, worker, target, ref) {
  await openRef(rep, conn, ref, target.port);
  const bytes = crypto.randomBytes(2 * MB);
  await pump(conn, ref, bytes);
  await assertEchoed(rep, conn, ref, bytes);
  conn.sendRaw(encodeSignal(CODES.CLOSE, ref));
  await until(() => target.ended >= 1, { what: 'the warm-up connection closed' });
  await new Promise((r) => setTimeout(r, 200));
  return resources(worker);
}

// Asks the repeater's connection for the kept summary of a ref.
async function keptSummary(rep, conn, ref) {
  conn.sendRaw(encodeSignal(CODES.SOCKET_REF_INFO, 0, JSON.stringify({ refIds: [ref] })));
  const answer = await rep.waitUntil(() => conn.frames.find((f) => f.ref === 0 && f.code === CODES.SOCKET_REF_INFO), {
    what: 'the summaries answer',
  });
  return JSON.parse(answer.payload).socketSummaries[0];
}

describe('a repeater that fails while data flows', () => {
  test('drops its WebSocket: its transfer ends, the other repeater\'s completes, and a new connection carries new work', async () => {
    const a = await repeater();
    const b = await repeater({}, a.port, '127.0.0.2');
    const svc = await serviceFor(allocation(a.port, ['127.0.0.1', '127.0.0.2']));
    const { worker } = await startClient(svc, { settings: { repeater_retry_interval_ms: 300 } });
    const [connA, connB] = await Promise.all([a.waitForConnection(1), b.waitForConnection(1)]);
    const target = await echoTarget();
    const baseline = await warmBaseline(a, connA, worker, target, 90);

    const toA = crypto.randomBytes(24 * MB);
    const toB = crypto.randomBytes(24 * MB);
    const lostTarget = await echoTarget();
    await openRef(a, connA, 100, lostTarget.port);
    await openRef(b, connB, 200, target.port);
    const pumpB = pump(connB, 200, toB);
    const pumpA = pump(connA, 100, toA);
    await a.waitUntil(() => echoedLength(connA, 100) >= 4 * MB, { timeout: 30000, what: '4 MB back from A' });
    connA.ws.terminate();
    await pumpA;

    // B's transfer survives whole.
    await pumpB;
    await assertEchoed(b, connB, 200, toB);
    // A's new connection (no reconnect flag: the old one was lost) carries new work.
    const connA2 = await a.waitForConnection(2);
    assert.equal(connA2.request.query.reconnect, 'false');
    const again = crypto.randomBytes(4 * MB);
    await openRef(a, connA2, 101, target.port);
    await pump(connA2, 101, again);
    await assertEchoed(a, connA2, 101, again);
    // The lost ref ended as the repeater's close would have ended it; its
    // target got a prefix of what was sent, in order, then the end.
    const lost = await keptSummary(a, connA2, 100);
    assert.deepEqual(lost.error, { code: 'CODE_CLOSE' });
    assert.equal(lost.refId, 100);
    await until(() => lostTarget.ended >= 1, { what: 'the lost ref ended at its target' });
    assert.ok(lostTarget.receivedBytes().length >= 4 * MB);
    assertPrefix(lostTarget.receivedBytes(), toA, 'the lost ref');

    for (const [conn, ref] of [[connA2, 101], [connB, 200]]) conn.sendRaw(encodeSignal(CODES.CLOSE, ref));
    await until(() => target.ended >= 3, { what: 'every local connection closed' });
    await backToBaseline(worker, baseline);
  });

  test('goes silent without closing: the pong rule replaces the connection and new work flows', async () => {
    const rep = await repeater({ answerPings: true });
    const svc = await serviceFor(allocation(rep.port));
    // Pings far enough apart that a loaded machine does not miss three in a
    // row before the silence.
    const PING_MS = 500;
    const { worker } = await startClient(svc, { settings: { repeater_ping_interval_ms: PING_MS, repeater_retry_interval_ms: 300 } });
    const conn = await rep.waitForConnection(1);
    const warm = await echoTarget();
    const baseline = await warmBaseline(rep, conn, worker, warm, 90);
    // A pong has been heard: the rule is armed.
    await rep.waitUntil(() => conn.frames.some((f) => f.ref === 1 && f.code === CODES.PONG), { what: 'a pong acknowledged' });

    const target = await echoTarget();
    const sent = crypto.randomBytes(16 * MB);
    await openRef(rep, conn, 300, target.port);
    const pumping = pump(conn, 300, sent, { until: () => conn.silent });
    await rep.waitUntil(() => echoedLength(conn, 300) >= 2 * MB, { timeout: 30000, what: '2 MB back' });
    const silencedAt = Date.now();
    conn.silence();
    await pumping;

    const fresh = await rep.waitForConnection(2, { timeout: 10000 });
    // Three ping intervals after the last pong, which came at most one interval before.
    assert.ok(fresh.openedAt - silencedAt >= 2 * PING_MS - 50, `replaced ${fresh.openedAt - silencedAt} ms after the silence`);
    assert.equal(fresh.request.query.reconnect, 'true');
    // The silent connection's ref cannot go on: its target sees the end,
    // having received a prefix of the stream, in order.
    await until(() => target.ended >= 1, { what: 'the lost ref ended at its target' });
    assertPrefix(target.receivedBytes(), sent, 'the silenced ref');

    const again = crypto.randomBytes(4 * MB);
    await openRef(rep, fresh, 301, target.port);
    await pump(fresh, 301, again);
    await assertEchoed(rep, fresh, 301, again);
    assert.deepEqual((await keptSummary(rep, fresh, 300)).error, { code: 'CODE_CLOSE' });
    fresh.sendRaw(encodeSignal(CODES.CLOSE, 301));
    await until(() => target.ended >= 2, { what: 'the new ref closed' });
    // The client let go of the silent connection (its descriptor is gone);
    // once the repeater reads again it sees the close.
    await backToBaseline(worker, baseline);
    conn.ws._socket.resume();
    await rep.waitUntil(() => conn.closed, { what: 'the silent connection closed by the client' });
  });

  test('restarts: the client reconnects to the new one, and new work flows', async () => {
    const first = await repeater();
    const port = first.port;
    const svc = await serviceFor(allocation(port));
    const { qv, worker } = await startClient(svc, { settings: { repeater_retry_interval_ms: 300 } });
    const conn = await first.waitForConnection(1);
    const warm = await echoTarget();
    const baseline = await warmBaseline(first, conn, worker, warm, 90);

    const target = await echoTarget();
    const sent = crypto.randomBytes(16 * MB);
    await openRef(first, conn, 400, target.port);
    const pumping = pump(conn, 400, sent);
    await first.waitUntil(() => echoedLength(conn, 400) >= 2 * MB, { timeout: 30000, what: '2 MB back' });
    await first.close();
    await pumping;
    await until(() => target.ended >= 1, { what: 'the lost ref ended at its target' });
    assertPrefix(target.receivedBytes(), sent, 'the ref of the stopped repeater');

    // Down for a while (refused attempts), then up again on the same port.
    await new Promise((r) => setTimeout(r, 800));
    const second = await new FakeRepeater({ perMessageDeflate: false }).listen(port, '127.0.0.1');
    cleanups.push(() => second.close());
    const conn2 = await second.waitForConnection(1, { timeout: 10000 });
    const again = crypto.randomBytes(4 * MB);
    await openRef(second, conn2, 401, target.port);
    await pump(conn2, 401, again);
    await assertEchoed(second, conn2, 401, again);
    conn2.sendRaw(encodeSignal(CODES.CLOSE, 401));
    await until(() => target.ended >= 2, { what: 'the new ref closed' });
    assert.equal(qv.exitStatus, undefined);
    await backToBaseline(worker, baseline);
  });

  test('keeps sending reconnect signals: replaced connections close once their work is done, and nothing piles up', async () => {
    const rep = await repeater();
    const svc = await serviceFor(allocation(rep.port));
    const { worker } = await startClient(svc);
    let conn = await rep.waitForConnection(1);
    const target = await echoTarget();
    const baseline = await warmBaseline(rep, conn, worker, target, 90);

    // A ref open on the first connection keeps it through the signals.
    await openRef(rep, conn, 500, target.port);
    const keeper = conn;
    for (let i = 0; i < 50; i++) {
      conn.sendRaw(encodeFrame(CODES.RECONNECT, 0));
      conn = await rep.waitForConnection(rep.connections.length + 1);
    }
    const open = () => rep.connections.filter((c) => !c.closed);
    await rep.waitUntil(() => open().length === 2, { timeout: 10000, what: 'all but two replaced connections closed' });
    assert.ok(!keeper.closed, 'the connection with a live ref stays');
    // That ref still carries data both ways on its connection.
    const bytes = crypto.randomBytes(1 * MB);
    await pump(keeper, 500, bytes);
    await assertEchoed(rep, keeper, 500, bytes);
    // Its end closes the connection, after its last frames.
    keeper.sendRaw(encodeSignal(CODES.CLOSE, 500));
    await rep.waitUntil(() => keeper.closed, { what: 'the kept connection closed' });
    assert.equal(summaries(keeper, 500).length, 1);
    assert.deepEqual(open(), [conn]);
    // New work goes to the newest connection.
    await openRef(rep, conn, 501, target.port);
    await pump(conn, 501, bytes);
    await assertEchoed(rep, conn, 501, bytes);
    conn.sendRaw(encodeSignal(CODES.CLOSE, 501));
    await backToBaseline(worker, baseline);
  });
});

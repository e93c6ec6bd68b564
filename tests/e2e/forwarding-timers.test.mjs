// The time-outs of local connections, with the shortest socket time-out an
// allocation can give (1 s): nothing from the tunnel after the connect,
// no answer after a write, no traffic at all, and a connect that never
// completes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { CODES, socksConnect } from './fakes/frames.mjs';
import { blackholeServer, echoServer, silentServer } from './fakes/targets.mjs';
import { cleanups } from './lib/fixtures.mjs';
import { openTunnel, refData, refSummaries, waitRefFrames } from './lib/tunnel.mjs';

const { DATA, END, FAILED, SOCKET_SUMMARY } = CODES;

const tunnel = (args = []) =>
  openTunnel({ args: ['--verbose', '2', ...args], allocation: { custom_socket_timeout: 1 } });

async function server(make) {
  const s = await make();
  cleanups.push(() => s.close());
  return s;
}

describe('time-outs of a connected local socket', () => {
  test('nothing from the tunnel after the connect ends the connection with NO_DATA_WRITTEN', async () => {
    const echo = await server(echoServer);
    const { rep, client, conn } = await tunnel();
    conn.send(20, DATA, socksConnect('127.0.0.1', echo.port));
    const started = Date.now();
    const codes = await waitRefFrames(rep, conn, 20, 4);
    assert.ok(Date.now() - started >= 900);
    assert.deepEqual(codes, [DATA, END, SOCKET_SUMMARY, END]);
    const [summary] = refSummaries(conn, 20);
    assert.deepEqual(summary.error, { code: 'NO_DATA_WRITTEN' });
    assert.equal(summary.connectionStatus, 'error');
    await client.waitFor(`Closing connection to 127.0.0.1:${echo.port}. No data received after connect in last 100 seconds.`);
    await client.waitFor(`Socket write timeout reached for 127.0.0.1:${echo.port}`);
  });

  test('no answer after a write ends the connection with NO_DATA_RECEIVED', async () => {
    const silent = await server(silentServer);
    const { rep, client, conn } = await tunnel();
    conn.send(21, DATA, socksConnect('127.0.0.1', silent.port));
    await waitRefFrames(rep, conn, 21, 1);
    conn.send(21, DATA, Buffer.from('GET /slow HTTP/1.1\r\n\r\n'));
    const codes = await waitRefFrames(rep, conn, 21, 4);
    assert.deepEqual(codes, [DATA, END, SOCKET_SUMMARY, END]);
    const [summary] = refSummaries(conn, 21);
    assert.deepEqual(summary.error, { code: 'NO_DATA_RECEIVED' });
    assert.equal(summary.connectionStatus, 'error');
    assert.equal(summary.bandwidth.upstream, 22);
    await client.waitFor(`Closing connection to 127.0.0.1:${silent.port}. No data received after write in last 1000 ms. for ref 21`);
  });

  test('no traffic either way for the socket time-out plus 20 s ends the connection with INACTIVITY', async () => {
    const echo = await server(echoServer);
    const { rep, client, conn } = await tunnel();
    conn.send(22, DATA, socksConnect('127.0.0.1', echo.port));
    await waitRefFrames(rep, conn, 22, 1);
    // The answer clears the no-answer timer, the write the other one.
    conn.send(22, DATA, Buffer.from('once'));
    await rep.waitUntil(() => refData(conn, 22).toString() === 'once');
    const quietSince = Date.now();
    const codes = await waitRefFrames(rep, conn, 22, 5, { timeout: 40000 });
    assert.ok(Date.now() - quietSince >= 20000, 'ended before the idle limit');
    assert.deepEqual(codes, [DATA, DATA, END, SOCKET_SUMMARY, END]);
    const [summary] = refSummaries(conn, 22);
    assert.deepEqual(summary.error, { code: 'INACTIVITY' });
    assert.equal(summary.connectionStatus, 'success');
    await client.waitFor(`Closing connection to 127.0.0.1:${echo.port} due to inactivity.`);
    await client.waitFor(`Socket timeout reached for 127.0.0.1:${echo.port}`);
  });
});

describe('the connect time-out', () => {
  test('"--connect-timeout 1" gives up after a second: the log record, the summary, the reply and FAILED', async () => {
    const hole = await server(blackholeServer);
    const { rep, client, conn } = await tunnel(['--connect-timeout', '1']);
    const started = Date.now();
    conn.send(30, DATA, socksConnect('127.0.0.1', hole.port));
    const codes = await waitRefFrames(rep, conn, 30, 3);
    const took = Date.now() - started;
    assert.ok(took >= 900, `gave up after ${took} ms`);
    assert.deepEqual(codes, [SOCKET_SUMMARY, DATA, FAILED]);
    const [summary] = refSummaries(conn, 30);
    assert.deepEqual(summary.error, { code: 'TIMEOUT_CONNECTING' });
    assert.equal(summary.connectionStatus, 'error');
    const record = await client.waitSeam('postLogsToMurlox', (s) => s.kind === 'zazavaRezivu-connectTimeout');
    assert.deepEqual(record, {
      record: { message: `Closing connection to 127.0.0.1:${hole.port}. Could not connect within 1s.` },
      type: 'analytics_log',
      kind: 'zazavaRezivu-connectTimeout',
      ual: true,
    });
  });

  test('a connect time-out without a leading number fires at once', async () => {
    const hole = await server(blackholeServer);
    const { rep, conn } = await tunnel(['--connect-timeout', 'soon']);
    conn.send(31, DATA, socksConnect('127.0.0.1', hole.port));
    const codes = await waitRefFrames(rep, conn, 31, 3, { timeout: 10000 });
    assert.deepEqual(codes, [SOCKET_SUMMARY, DATA, FAILED]);
    assert.deepEqual(refSummaries(conn, 31)[0].error, { code: 'TIMEOUT_CONNECTING' });
  });
});

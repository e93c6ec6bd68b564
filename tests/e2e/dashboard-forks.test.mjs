// The dashboard of a run with forks hears of the forks' tunnelled
// connections through the main worker; and what happens when the dashboard
// cannot be opened in a browser.
import assert from 'node:assert/strict';
import net from 'node:net';
import { describe, test } from 'node:test';
import { FakeService } from './fakes/service.mjs';
import { socksConnect } from './fakes/frames.mjs';
import { allocationFor, cleanups, startRepeater } from './lib/fixtures.mjs';
import { install, plain, startQv, until } from './lib/qv.mjs';
import { DASH_URL, STARTED, browserStub, dashRequest, joinNetworkLog } from './lib/dashboard.mjs';

const DATA = 3;

function keylessInstall(settings = {}) {
  const inst = install(settings);
  cleanups.push(() => inst.cleanup());
  return inst;
}

describe('forks', () => {
  test("a fork's tunnelled connections reach the dashboard's browsers with the same four members", async () => {
    const rep = await startRepeater();
    const svc = new FakeService()
      .route('/proxy/port', () => allocationFor(rep))
      .route('/user/disconnect_tunnel', () => ({}));
    await svc.listen();
    cleanups.push(() => svc.close());
    const target = net.createServer((s) => s.end('hi'));
    await new Promise((r) => target.listen(0, '127.0.0.1', r));
    cleanups.push(() => new Promise((r) => target.close(r)));
    const stub = browserStub(0);
    cleanups.push(() => stub.cleanup());
    const inst = keylessInstall({ qv_host: svc.host, quorvane_server: svc.host });
    // Eleven parallel runs: the main worker and one fork.
    const qv = startQv(inst, ['--key', 'forkdashkey', '--parallel-runs', '11', '--disable-proxy-discovery'], { env: stub.env });
    cleanups.push(() => qv.stop());
    await qv.waitFor(STARTED);
    await rep.waitForConnection(2);
    const { token } = (await until(async () => {
      const s = (await dashRequest()).json;
      return s.token && s;
    }, { what: 'a session token' }));
    const browser = await joinNetworkLog(token);
    cleanups.push(() => browser.ws.terminate());

    const forkConn = await rep.waitUntil(() => rep.connections.find((c) => c.request.url.includes('quorvane-fork-0')), { what: "the fork's connection" });
    forkConn.send(77, DATA, socksConnect('127.0.0.1', target.address().port));
    const open = await browser.waitFor((m) => m.ref === 77 && m.msg.connectionStatus === 'open');
    assert.deepEqual(Object.keys(open), ['state', 'msg', 'ref', 'code']);
    assert.deepEqual(Object.keys(open.msg), ['host', 'port', 'ref', 'connectionStatus']);
    assert.deepEqual([open.state, open.code, open.msg.host], [2, 'kavrel', '127.0.0.1']);
    const end = await browser.waitFor((m) => m.ref === 77 && m.msg.connectionStatus !== 'open');
    assert.deepEqual(Object.keys(end.msg), ['error', 'refId', 'host', 'port', 'createdAt', 'aliveTime', 'connectTime', 'remoteAddress', 'bandwidth', 'isPublic', 'connectionStatus']);
    assert.deepEqual(Object.keys(end.msg.bandwidth), ['upstream', 'downstream']);
    // A key was given: the browser is not opened.
    assert.deepEqual(stub.opened(), []);
    // The next tests need the program's ports.
    await qv.stop();
  });
});

describe('opening the browser', () => {
  test('when every opener fails, the process says why and ends with the code of the missing key', async () => {
    const stub = browserStub(3);
    cleanups.push(() => stub.cleanup());
    const qv = startQv(keylessInstall(), ['--disable-proxy-discovery'], { env: stub.env });
    cleanups.push(() => qv.stop());
    const status = await qv.waitExit();
    assert.equal(status.code, 2, qv.stdout + qv.stderr);
    // The default opener, then once more (BROWSER is not set).
    assert.deepEqual(stub.opened(), [DASH_URL, DASH_URL]);
    assert.match(plain(qv.stdout + qv.stderr), /Could not open the dashboard http:\/\/localhost:45454\/ in a browser: xdg-open ended with code 3/);
  });

  test('when the default opener fails, the one BROWSER names is tried; the dashboard then waits for a key', async () => {
    const stub = browserStub(1);
    cleanups.push(() => stub.cleanup());
    const qv = startQv(keylessInstall(), ['--disable-proxy-discovery'], { env: { ...stub.env, BROWSER: stub.otherBrowser } });
    cleanups.push(() => qv.stop());
    await qv.waitFor(STARTED);
    await until(() => stub.opened().length === 2, { what: 'both openers' });
    assert.equal((await dashRequest()).status, 200);
    assert.equal(qv.exitStatus, undefined);
    qv.kill('SIGINT');
    assert.equal((await qv.waitExit()).code, 0);
  });

  test('a port of the dashboard held by another program: one warning, no dashboard; without a key the start ends with 2', async () => {
    const holder = net.createServer();
    await new Promise((r) => holder.listen(45954, '127.0.0.1', r));
    cleanups.push(() => new Promise((r) => holder.close(r)));
    const stub = browserStub(0);
    cleanups.push(() => stub.cleanup());
    const qv = startQv(keylessInstall(), ['--disable-proxy-discovery'], { env: stub.env });
    assert.equal((await qv.waitExit()).code, 2);
    const out = plain(qv.stdout + qv.stderr);
    assert.match(out, /Skipping initialisation of configuration console because: port 45954 already in use by another Binary/);
    assert.ok(!out.includes(STARTED));
    assert.deepEqual(stub.opened(), []);
    await new Promise((r) => holder.close(r));
  });

  test('with the dashboard switched off, a start without a key ends with 2 and opens nothing', async () => {
    const stub = browserStub(0);
    cleanups.push(() => stub.cleanup());
    const qv = startQv(keylessInstall(), ['--disable-dashboard', '--disable-proxy-discovery'], { env: stub.env });
    assert.equal((await qv.waitExit()).code, 2);
    assert.deepEqual(stub.opened(), []);
    assert.ok(!plain(qv.stdout).includes(STARTED));
  });
});

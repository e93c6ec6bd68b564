// The dashboard's settings form and configure request against a running
// client: the form for both subsets with a setting the account enforces,
// a proxy and an uploaded PAC file that tunnelled connections then take, a
// log file, a command-line text that forks started afterwards get, bad
// values, and a second request while the first is connecting.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { FakeProxy } from './fakes/proxy.mjs';
import { FakeService } from './fakes/service.mjs';
import { socksConnect } from './fakes/frames.mjs';
import { allocationFor, cleanups, startRepeater } from './lib/fixtures.mjs';
import { install, startQv, until } from './lib/qv.mjs';
import { STARTED, browserStub, dashRequest } from './lib/dashboard.mjs';

const KEY = 'confkey0123456789abc';
// The mask of log lines and events.
const MASK = 'i!$?l-htzulmcv-nkc';
// What an older web UI sent back for a key it was shown masked: the key stays.
const UI_MASKED_KEY = 'i!$?l';
// What the form shows of the key: its own first and last characters.
const SHOWN_KEY = `c${'•'.repeat(6)}abc`;
const DATA = 3;
const REQUEST_TIMEOUT_MS = 4000;

let rep;
let svc;
let qv;
let target;
let home;
let forks = 1;
let hangAllocation = false;

before(async () => {
  rep = await startRepeater();
  svc = new FakeService()
    .route('/proxy/get_forks', () => ({ forks }))
    .route('/proxy/port', () => (hangAllocation ? 'hang' : allocationFor(rep, { global_settings_applied: { force_local: 'true' } })))
    .route('/user/disconnect_tunnel', () => ({}))
    .route('/send_event_internal', () => ({}));
  await svc.listen();
  cleanups.push(() => svc.close());
  target = net.createServer((s) => s.end('hi'));
  await new Promise((r) => target.listen(0, '127.0.0.1', r));
  cleanups.push(() => new Promise((r) => target.close(r)));
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-home-'));
  cleanups.push(() => fs.rmSync(home, { recursive: true, force: true }));
  const stub = browserStub(0);
  cleanups.push(() => stub.cleanup());
  const inst = install({
    qv_host: svc.host,
    quorvane_server: svc.host,
    event_host: svc.host,
    dashboard_request_timeout_ms: REQUEST_TIMEOUT_MS,
  });
  cleanups.push(() => inst.cleanup());
  qv = startQv(inst, ['--key', KEY, '--disable-proxy-discovery'], { env: { ...stub.env, HOME: home } });
  await qv.waitFor(STARTED);
  await rep.waitForConnection(1);
});
after(() => qv?.stop());

const dashboardEvents = (name) =>
  svc
    .requestsTo('/send_event_internal')
    .map((r) => r.body)
    .filter((b) => b && b.event_name === `KAVREL_${name}`);
const allocations = () => svc.requestsTo('/proxy/port');
const configure = (json) => dashRequest({ method: 'POST', path: '/configure', json });
const form = (subset) => dashRequest({ path: `/configure${subset === undefined ? '' : `?subset=${subset}`}` });
const itemOf = (answer, name) => answer.json.response.find((i) => i.name === name);

// A configure request that reconnects: its answer, and the new repeater
// connection it led to.
async function reconfigure(json) {
  const before = rep.connections.length;
  const r = await configure(json);
  assert.deepEqual([r.status, r.json], [200, { status: true }], r.body);
  await rep.waitForConnection(before + 1);
  return rep.connections[rep.connections.length - 1];
}

describe('the settings form', () => {
  test('the dashboard subset: every item by rank, secrets masked, the enforced setting locked', async () => {
    const r = await form();
    assert.equal(r.status, 200);
    assert.deepEqual(
      r.json.response.map((i) => i.name),
      ['key', 'forceLocal', 'proxyHost', 'proxyPort', 'proxyUser', 'proxyPass', 'forceProxy', 'verbose', 'logFile', 'only',
        'pacFile', 'proxyType', 'includeHosts', 'excludeHosts', 'localFolderPath'],
    );
    assert.equal(itemOf(r, 'key').value, SHOWN_KEY);
    assert.ok(!r.body.includes(KEY));
    assert.deepEqual([itemOf(r, 'forceLocal').value, itemOf(r, 'forceLocal').disabled], [true, 'disabled']);
    assert.equal(itemOf(r, 'forceProxy').disabled, false);
    assert.deepEqual(r.json.user, { fullName: null, userId: 77, localIdentifier: '', groupId: 0 });
    assert.deepEqual(r.json.tunnelInfo, { source: 'binary', version: '8.9', platform: 'linux' });
    assert.equal(r.json.host, svc.host);
  });

  test('the proxy subset: seven items, all visible; an unknown subset is refused', async () => {
    const r = await form('proxy');
    assert.deepEqual(
      r.json.response.map((i) => [i.argument, i.isVisible]),
      [['Access Key', true], ['Proxy Details', true], ['Proxy Port', true], ['Proxy Username', true],
        ['Proxy Password', true], ['Force Proxy', true], ['MITM Proxy', true]],
    );
    const bad = await form('other');
    assert.deepEqual([bad.status, bad.json], [400, {
      status: false,
      msg: 'Incorrect Subset of config inputs requested [other]. Allowed values (proxy, dashboard).',
    }]);
  });
});

describe('configure', () => {
  let proxy;
  before(async () => {
    proxy = await new FakeProxy({
      route: (host, port) => (host === 'pac-target.test' ? { host: '127.0.0.1', port: target.address().port } : { host, port }),
    }).listen();
    cleanups.push(() => proxy.close());
  });

  test('a proxy: the untouched key is kept, the service and tunnelled connections go through the proxy', async () => {
    const before = allocations().length;
    // The form sends no key when the user left it alone.
    const conn = await reconfigure({
      proxyHost: '127.0.0.1',
      proxyPort: String(proxy.port),
      proxyUser: 'puser',
      proxyPass: 'ppass',
      forceProxy: true,
      authenticationSource: 'update',
    });
    const allocation = allocations()[before];
    assert.equal(allocation.body.key, KEY);
    // The service was asked through the proxy.
    assert.ok(proxy.requests.some((r) => r.target.includes('/proxy/port')), JSON.stringify(proxy.requests.map((r) => r.target)));
    conn.send(51, DATA, socksConnect('127.0.0.1', target.address().port));
    const [connect] = await proxy.waitForRequests({ filter: (r) => r.method === 'CONNECT' && r.target === `127.0.0.1:${target.address().port}` });
    assert.match(connect.text, /Proxy-Authorization: Basic /);
    await until(() => dashboardEvents('SUCCESS_DASHBOARD_CONNECT').some((e) => e.data.authenticationSource === 'update'));
    // The password is shown as one bullet per character.
    const shown = await form('proxy');
    assert.equal(itemOf(shown, 'proxyPass').value, '•••••');
    assert.ok(!shown.body.includes('ppass'));
  });

  test('the command line with the secrets is handed to the dashboard page only, never kept', async () => {
    const command = (headers = {}, origin = undefined) =>
      dashRequest({ method: 'POST', path: '/cli-command', json: { shell: 'posix' }, headers, origin });
    const own = await command({ 'sec-fetch-site': 'same-origin' });
    assert.equal(own.status, 200);
    assert.equal(own.headers['cache-control'], 'no-store, max-age=0');
    assert.equal(
      own.json.command,
      `./QuorvaneLocal --key ${KEY} --force-local --proxy-host 127.0.0.1 --proxy-port ${proxy.port} --proxy-user puser --proxy-pass ppass --force-proxy`,
    );
    for (const [headers, origin] of [
      [{ 'sec-fetch-site': 'cross-site' }, undefined],
      [{ 'sec-fetch-site': 'same-site' }, 'http://localhost:3000'],
      [{}, `https://www.quorvane.com`],
      [{}, null],
      // A request that names two origins, whichever comes first.
      [{}, ['http://localhost:45454', 'https://evil.test']],
      [{}, ['https://evil.test', 'http://localhost:45454']],
      [{ 'sec-fetch-site': 'same-origin' }, ['http://localhost:45454', 'http://localhost:45454']],
    ]) {
      const r = await command(headers, origin);
      assert.deepEqual([r.status, r.json], [400, { status: false, msg: 'Unauthorized' }], JSON.stringify([headers, origin]));
      assert.ok(!r.body.includes(KEY), JSON.stringify([headers, origin]));
    }
    // A GET of the same path is no way around it.
    assert.equal((await dashRequest({ path: '/cli-command' })).status, 404);
    // A shell that is no text is the caller's error.
    const listed = await dashRequest({ method: 'POST', path: '/cli-command', json: { shell: ['posix'] } });
    assert.deepEqual([listed.status, listed.json], [400, { status: false, msg: 'Invalid value for shell: a text is expected' }]);
    assert.doesNotMatch(qv.stdout + qv.stderr, /Error in Dashboard API/);
  });

  test('an uploaded PAC file is kept for its owner only and chooses the route of tunnelled connections', async () => {
    const script = `function FindProxyForURL(url, host) { return host == "pac-target.test" ? "PROXY 127.0.0.1:${proxy.port}" : "DIRECT"; }`;
    const conn = await reconfigure({
      key: SHOWN_KEY,
      pacFileData: `data:application/x-ns-proxy-autoconfig;base64,${Buffer.from(script).toString('base64')}`,
    });
    const kept = path.join(home, '.quorvane', 'pacfile.pac');
    assert.equal(fs.readFileSync(kept, 'utf8'), script);
    assert.equal(fs.statSync(path.dirname(kept)).mode & 0o777, 0o700);
    const [mime] = await until(() => dashboardEvents('PAC_FILE_DATA_MIME').length && dashboardEvents('PAC_FILE_DATA_MIME'));
    assert.deepEqual([mime.data.prefix, mime.data.mimeType, mime.data.errors], ['base64', 'application/x-ns-proxy-autoconfig', []]);
    const pacItem = itemOf(await form(), 'pacFile');
    assert.equal(pacItem.value, kept);
    conn.send(52, DATA, socksConnect('pac-target.test', 80));
    await proxy.waitForRequests({ filter: (r) => r.method === 'CONNECT' && r.target === 'pac-target.test:80' });
  });

  test('a log file takes the output; without one it goes back to the console', async () => {
    const logFile = path.join(home, 'out.log');
    await reconfigure({ key: UI_MASKED_KEY, logFile });
    await until(() => fs.existsSync(logFile) && / -- /.test(fs.readFileSync(logFile, 'utf8')), { what: 'a line in the log file' });
    const consoleBefore = qv.stdout.length;
    await reconfigure({ key: UI_MASKED_KEY });
    const fileAfter = fs.readFileSync(logFile, 'utf8').length;
    await until(() => / -- /.test(qv.stdout.slice(consoleBefore)), { what: 'a console line again' });
    assert.equal(fs.readFileSync(logFile, 'utf8').length, fileAfter);
  });

  test('a command-line text: the service gets its hosts, and forks started afterwards get it too', async () => {
    forks = 2;
    const before = allocations().length;
    const connections = rep.connections.length;
    await reconfigure({ key: UI_MASKED_KEY, cliArgs: '--include-hosts a.example b.example --verbose 1' });
    const [init] = dashboardEvents('CLI_ARGS_INIT');
    assert.equal(init.data.args, '--include-hosts a.example b.example --verbose 1');
    // The main worker's and the fork's requests for a tunnel.
    const requests = await until(() => allocations().length >= before + 2 && allocations().slice(before), { what: 'the fork\'s allocation' });
    for (const r of requests) {
      assert.deepEqual(r.body.include_hosts, ['a.example', 'b.example']);
      assert.ok(r.body.key.startsWith(KEY), r.body.key);
    }
    // The main worker's new connection and the fork's.
    await rep.waitForConnection(connections + 2);
    forks = 1;
  });

  test('bad values are answered 400 with their texts and change nothing', async () => {
    const settingsBefore = (await form()).body;
    const allocationsBefore = allocations().length;
    const cases = [
      [{ key: UI_MASKED_KEY, proxyHost: 'p' }, 'Proxy Port is missing.'],
      [{ key: UI_MASKED_KEY, proxyPort: '80' }, 'Proxy Host is missing.'],
      [{ key: UI_MASKED_KEY, proxyHost: 'p', proxyPort: '70000' }, 'Invalid value for --proxy-port param'],
      [{ key: UI_MASKED_KEY, proxyHost: 'p', proxyPort: '80', proxyUser: 'u' }, 'No Proxy password supplied'],
      [{ key: UI_MASKED_KEY, pacFile: '/no/such.pac' }, '/no/such.pac does not exist'],
      [{ key: UI_MASKED_KEY, only: 'localhost,80' }, 'Invalid value for host_port param'],
      [{ key: UI_MASKED_KEY, logFile: '/no/such/dir/x.log' }, 'The path specified for --log-file doesn\'t exist. Please specify a valid path.'],
      [{ key: UI_MASKED_KEY, localFolderPath: '/no/such/folder' }, 'Folder at given path doesn\'t exist'],
      [{ key: KEY, cliArgs: '--proxy-host p' }, 'Invalid value for --proxy-port param'],
      [{ key: KEY, cliArgs: '--key bad-key' }, 'Auth Token must be alphanumeric'],
      // A member of the wrong type is the caller's error too, named.
      [{ key: UI_MASKED_KEY, proxyHost: ['a'], proxyPort: '80' }, 'Invalid value for proxyHost: a text is expected'],
      [{ key: UI_MASKED_KEY, includeHosts: { a: 1 } }, 'Invalid value for includeHosts: a text is expected'],
      [{ key: UI_MASKED_KEY, httpsPorts: 8443 }, 'Invalid value for httpsPorts: a text is expected'],
    ];
    for (const [body, msg] of cases) {
      const r = await configure(body);
      assert.equal(r.status, 400, JSON.stringify(body));
      assert.equal(r.json.status, false);
      assert.ok(r.json.msg.startsWith(msg), `${r.json.msg} for ${JSON.stringify(body)}`);
    }
    const error = await until(() => dashboardEvents('CLI_ARGS_ERROR').find((e) => e.data.args === `--key ${MASK}`), {
      what: 'the masked command-line error event',
    });
    assert.deepEqual(error.data.errors, [{ code: 3001, status: 400 }]);
    assert.ok(!JSON.stringify(svc.requestsTo('/send_event_internal').map((r) => r.body)).includes('bad-key'));
    // The running session and every setting stay as they were.
    assert.equal((await form()).body, settingsBefore);
    assert.equal(allocations().length, allocationsBefore);
    assert.doesNotMatch(qv.stdout + qv.stderr, /Error in Dashboard API/);
  });

  test('a second request while the first is connecting is not answered', async () => {
    hangAllocation = true;
    const count = allocations().length;
    const first = configure({ key: KEY });
    await svc.waitForRequest('/proxy/port', { count: count + 1 });
    assert.equal((await dashRequest()).json.msg, 'connecting');
    const second = await configure({ key: KEY, authenticationSource: 'browser-persistence' });
    assert.deepEqual([second.status, second.json], [408, { status: false, msg: 'Request has timed out.' }]);
    const [conflict] = await until(() => dashboardEvents('CONFIGURE_REQUEST_CONFLICT').length && dashboardEvents('CONFIGURE_REQUEST_CONFLICT'));
    assert.equal(conflict.data.newSource, 'browser-persistence');
    assert.equal((await first).status, 408);
  });
});

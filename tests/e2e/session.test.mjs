// The session with the service: the requests for forks and for the tunnel
// allocation, the tunnel coming up on the repeaters the allocation names,
// the account's settings, refusals, back-off, time-outs, reset requests and
// reports of repeaters that gave up.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { CODES } from './fakes/frames.mjs';
import { FakeService } from './fakes/service.mjs';
import { install, plain, startQv, until } from './lib/qv.mjs';
import { allocationFor, cleanups, running, startRepeater } from './lib/fixtures.mjs';


const SECRET_MASK = 'i!$?l-htzulmcv-nkc';
const QUIET = ['--disable-dashboard', '--disable-proxy-discovery'];
const CONNECTED = 'You can now access your local server(s) in our remote browser';
const PRESS = 'Press Ctrl-C to exit';

async function service(routes = {}, listenHost = '127.0.0.1', opts) {
  const s = new FakeService(opts);
  for (const [p, h] of Object.entries(routes)) s.route(p, h);
  await s.listen(0, listenHost);
  cleanups.push(() => s.close());
  return s;
}


function run(svc, args, settings = {}, env = {}) {
  const inst = install({ qv_host: svc.host ?? svc, ...settings });
  cleanups.push(() => inst.cleanup());
  const qv = startQv(inst, args, { env: { QUORVANE_USER: undefined, QUORVANE_USERNAME: undefined, ...env } });
  running.push(qv);
  return { inst, qv };
}

function count(text, needle) {
  return plain(text).split(needle).length - 1;
}

describe('the tunnel comes up', () => {
  test('forks and allocation requests carry their parameters; the user token opens the repeater; the user is told', async () => {
    const rep = await startRepeater();
    const svc = await service({
      '/proxy/get_forks': () => ({ forks: 1, user_id: 77 }),
      '/proxy/port': () => allocationFor(rep, { user_token: 'tok-999' }),
    });
    const args = ['--key', 'abc123', '--local-identifier', 'ident', ...QUIET];
    const { inst, qv } = run(svc, args, {}, { QUORVANE_USER: 'alice' });

    const forks = await svc.waitForRequest('/proxy/get_forks');
    assert.equal(forks.method, 'GET');
    assert.equal(forks.headers['content-type'], 'application/json');
    const { numCPU, ...query } = forks.query;
    assert.match(numCPU, /^[1-9]\d*$/);
    assert.deepEqual(query, {
      username: 'alice',
      version: '8.9',
      tunnel: 'node',
      consistent_version: '2',
      localServer: '0',
      proxy_type: 'privoxy',
      force_local: 'false',
      forceProxy: 'false',
      host_only: 'false',
      include_hosts: 'undefined',
      exclude_hosts: 'undefined',
      binaryInstances: '0',
      totalInstances: '0',
    });
    assert.ok(forks.rawQuery.startsWith('?username=alice&version=8.9&tunnel=node&'), forks.rawQuery);
    assert.deepEqual(forks.body, { key: 'abc123-ident', auth_token: 'abc123-ident' });

    const port = await svc.waitForRequest('/proxy/port');
    assert.equal(port.method, 'POST');
    assert.equal(port.headers['content-type'], 'application/json');
    assert.equal(port.rawQuery, '');
    assert.deepEqual(port.body, {
      username: 'alice',
      key: 'abc123-ident',
      version: 8.9,
      auth_token: 'abc123-ident',
      tunnel: 'node',
      consistent_version: 2,
      localServer: 0,
      proxy_type: 'privoxy',
      force_local: 'false',
      forceProxy: false,
      host_only: false,
      hostports: '*,*,0',
      infoJson: {
        cmdLineArgs: [inst.exe, '--key', SECRET_MASK, ...args.slice(2)].join(' '),
        source: 'binary',
        authenticationSource: 'binary',
        action: 'user',
      },
      semanticVersion: '8.9.3',
    });
    assert.ok(!port.raw.toString().includes('abc123"'), 'the key is never reported as typed');

    const conn = await rep.waitForConnection(1);
    assert.equal(conn.request.url, '/ws/tok-999/8.9/10.22.1/77?reconnect=false');
    await qv.waitFor(PRESS);
    const out = plain(qv.stdout);
    assert.match(out, new RegExp(`\\[SUCCESS\\] ${CONNECTED.replace(/[()]/g, '\\$&')}\\n`));
    assert.ok(out.indexOf(CONNECTED) < out.indexOf(PRESS), out);
    assert.match(out, / -- Press Ctrl-C to exit\n\n/);
    // Nothing was announced: neither force-local nor a host list.
    assert.equal(conn.frames.filter((f) => f.ref === 0).length, 0);

    qv.kill('SIGINT');
    assert.equal((await qv.waitExit()).code, 0);
  });

  test('account settings are printed and applied; a non-numeric --parallel-runs falls back to the service\'s count', async () => {
    const rep = await startRepeater();
    const settings = { force_local: 'true', include_hosts: 'a.test,b.test', proxy_host: 'proxy.corp', custom: '{"x":1}' };
    const svc = await service({
      '/proxy/get_forks': () => ({ forks: 2 }),
      '/proxy/port': () => allocationFor(rep, { global_settings_applied: settings }),
    });
    const { qv } = run(svc, ['--key', 'abc123', '--parallel-runs', 'many', ...QUIET]);
    const conn = await rep.waitForConnection(1);
    // Force-local came from the account: every host is announced.
    const announced = await rep.waitForFrame(conn, (f) => f.ref === 0);
    assert.equal(announced.code, CODES.CONTROL);
    assert.equal(announced.payload.toString(), '*.*');
    await qv.waitFor(PRESS);
    const out = plain(qv.stdout);
    assert.match(out, / -- \[WARNING\] "parallel-runs" only supports numeric inputs\n.* -- \[WARNING\] Falling back to default \(2\) value for "--parallel-runs"\n/);
    assert.ok(
      out.includes(
        ' -- [INFO] Based on your account configuration, your updated configuration is:\n' +
          '* --force-local true\n' +
          '* --include-hosts a.test,b.test\n' +
          'Please contact your administrator or Quorvane support in case you see any discrepancies.\n\n',
      ),
      out,
    );
    assert.ok(!out.includes('proxy.corp'), 'a proxy host without its port is neither stored nor shown');
  });

  test('set_force_local: the allocation is asked again with force-local, and the organisation\'s rule is told once', async () => {
    const rep = await startRepeater();
    let asked = 0;
    const svc = await service({
      '/proxy/port': () => (++asked === 1 ? { status: 403, body: { set_force_local: 'true' } } : allocationFor(rep)),
    });
    // A usable --parallel-runs decides the process count itself.
    const { qv } = run(svc, ['--key', 'abc123', '--parallel-runs', '5', ...QUIET]);
    const second = await svc.waitForRequest('/proxy/port', { count: 2 });
    assert.equal(second.body.force_local, 'true');
    assert.equal(second.body.hostports, '*,*,0');
    assert.equal(svc.requestsTo('/proxy/get_forks').length, 0);
    const conn = await rep.waitForConnection(1);
    const announced = await rep.waitForFrame(conn, (f) => f.ref === 0);
    assert.equal(announced.payload.toString(), '*.*');
    await qv.waitFor(PRESS);
    assert.equal(
      count(qv.stdout, 'Your organization has mandated the use of "--force-local", so it has been automatically applied to your connection'),
      1,
    );
  });
});

describe('the repeater pool', () => {
  test('a remote close asks once for further repeaters; the answer adds only the new one', async () => {
    const rep = await startRepeater();
    // A second repeater on another loopback address, same port.
    const rep2 = await startRepeater({}, rep.port, '127.0.0.2');
    const svc = await service({
      '/proxy/get_forks': () => ({ forks: 1 }),
      '/proxy/port': (r) =>
        r.body.resetConnection ? { tunnelHostServers: ['127.0.0.1', '127.0.0.2'], backupRepeaters: [false, false] } : allocationFor(rep),
    });
    const { qv } = run(svc, ['--key', 'abc123', '--verbose', ...QUIET]);
    const first = await rep.waitForConnection(1);
    await qv.waitFor(PRESS);
    first.ws.close();
    const reset = await svc.waitForRequest('/proxy/port', { count: 2 });
    assert.equal(reset.body.resetConnection, true);
    assert.equal(reset.body.key, 'abc123');
    await qv.waitFor('0 repeaters connected out of 1');
    await qv.waitFor(/Resetting connection for \d+ as connected repeaters count is below threshold\./);
    // The known repeater reopened by itself; only the new one was added.
    await rep.waitForConnection(2);
    const added = await rep2.waitForConnection(1);
    await until(() => count(qv.stdout, PRESS) === 2, { what: 'the second completion' });

    // Losing both under the same allocation asks for nothing more.
    rep.connections[1].ws.close();
    added.ws.close();
    await rep.waitForConnection(3);
    await rep2.waitForConnection(2);
    await until(() => count(qv.stdout, PRESS) === 3, { what: 'the third completion' });
    assert.equal(svc.requestsTo('/proxy/port').length, 2);
    assert.equal(rep.connections.length, 3);
    assert.equal(rep2.connections.length, 2);
  });

  const blocks = [
    { name: 'a block report answered "retry" asks for new allocations, three times in all, then gives up', answer: { action: 'retry' }, allocations: 4 },
    { name: 'a block report answered otherwise ends the session', answer: { action: 'stop' }, allocations: 1 },
  ];
  for (const c of blocks) {
    test(c.name, async () => {
      const rep = await startRepeater({ refuse: 503 });
      const svc = await service({
        '/proxy/get_forks': () => ({ forks: 1 }),
        '/proxy/port': () => allocationFor(rep),
        '/proxy/block_from_qv_session': () => c.answer,
      });
      // Retries a little slower than a connection's clean-up, so that each one
      // is a real attempt.
      const { qv } = run(svc, ['--key', 'abc123', ...QUIET], { repeater_retry_interval_ms: 150 });
      const { code } = await qv.waitExit(60000);
      assert.equal(code, 1);
      assert.equal(svc.requestsTo('/proxy/port').length, c.allocations);
      const blocked = svc.requestsTo('/proxy/block_from_qv_session');
      assert.equal(blocked.length, c.allocations);
      for (const b of blocked) {
        assert.equal(b.method, 'POST');
        assert.equal(b.body.hosts, '127.0.0.1');
        assert.equal(b.body.key, 'abc123');
      }
      assert.match(plain(qv.stdout), / \*\*\* Error: The connection to Quorvane failed 10 attempts\. Please try again\./);
    });
  }
});

describe('refusals and failures', () => {
  const cases = [
    {
      name: 'an invalid key',
      answer: { status: 403, body: { quorvane_message: 'Invalid key', is_invalid_key: true } },
      exit: 127,
      err: [/\[ERROR\] Please provide a valid key, available here: \S+\n/, /\[ERROR\] DATA_INCORRECT:3001 \S+\/3001\n/],
      noErrorLine: true,
    },
    { name: 'no repeaters allotted', answer: { status: 403, body: { quorvane_message: 'No repeaters', no_repeaters_alloted: 1 } }, exit: 1, out: ' *** Error: No repeaters\n' },
    { name: 'a refusal with a message', answer: { status: 403, body: { quorvane_message: 'Plan expired' } }, exit: 127, out: ' *** Error: Plan expired\n' },
    { name: 'a deprecated client', answer: { status: 403, body: { deprecation_message: 'Too old' } }, exit: 126, out: ' *** ERROR: Too old\n' },
    { name: 'another status', answer: { status: 500, body: {} }, exit: 127, out: (h) => ` *** Error: Could not connect to ${h}! Response Code : 500\n` },
    { name: 'an empty answer', answer: { status: 200, body: 'null' }, exit: 1, out: (h) => ` *** Error: Could not connect to ${h}.\n` },
    {
      name: 'an answer that is no JSON',
      answer: { status: 200, body: '<html>' },
      exit: 1,
      out: (h) => ` *** Error: Could not connect to ${h} due to Network issues. Please check your internet connection or if you are behind proxy please use our proxy options. For more details https://www.quorvane.com/local-testing#modifiers\n`,
    },
    { name: 'an allocation without a port', answer: { tunnelHostServers: [], backupRepeaters: [] }, exit: 1, out: (h) => ` *** Error: Could not connect to ${h} due to Network issues.` },
  ];
  for (const c of cases) {
    test(`${c.name} ends the process with exit code ${c.exit}`, async () => {
      const svc = await service({ '/proxy/get_forks': () => ({ forks: 1 }), '/proxy/port': () => c.answer });
      const { qv } = run(svc, ['--key', 'abc123', ...QUIET]);
      const { code } = await qv.waitExit();
      assert.equal(code, c.exit);
      const out = plain(qv.stdout);
      const err = plain(qv.stderr);
      if (c.out) assert.ok(out.includes(typeof c.out === 'function' ? c.out(svc.host) : c.out), out);
      for (const re of c.err || []) assert.match(err, re);
      if (c.noErrorLine) assert.ok(!out.includes(' *** Error'), out);
    });
  }

  test('a refused forks request ends the same way', async () => {
    const svc = await service({ '/proxy/get_forks': () => ({ status: 502, body: {} }) });
    const { qv } = run(svc, ['--key', 'abc123', ...QUIET]);
    assert.equal((await qv.waitExit()).code, 127);
    assert.ok(plain(qv.stdout).includes(` *** Error: Could not connect to ${svc.host}! Response Code : 502\n`));
    assert.equal(svc.requestsTo('/proxy/port').length, 0);
  });

  test('a service that cannot be reached', async () => {
    // A port nobody listens on.
    const probe = await service();
    const host = probe.host;
    await probe.close();
    const { qv } = run(host, ['--key', 'abc123', ...QUIET]);
    assert.equal((await qv.waitExit()).code, 1);
    assert.ok(plain(qv.stdout).includes(` *** Error: Could not connect to ${host} due to Network issues.`));
  });

  test('a service certificate that does not verify is taken for SSL inspection', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-session-tls-'));
    cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'k.pem', '-out', 'c.pem', '-days', '2', '-subj', '/CN=127.0.0.2', '-addext', 'subjectAltName=IP:127.0.0.2'], { cwd: dir, stdio: 'pipe' });
    const tls = { key: fs.readFileSync(path.join(dir, 'k.pem')), cert: fs.readFileSync(path.join(dir, 'c.pem')) };
    // Not a loopback name the client speaks plain HTTP to: HTTPS it is.
    const svc = await service({}, '127.0.0.2', { tls });
    const { qv } = run(svc, ['--key', 'abc123', '--verbose', ...QUIET]);
    assert.equal((await qv.waitExit()).code, 1);
    const out = plain(qv.stdout);
    assert.match(out, /Certificate validation failed with DEPTH_ZERO_SELF_SIGNED_CERT: /);
    assert.ok(
      out.includes(
        ' *** Error: Looks like you have SSL inspection enabled. You can either bypass *.quorvane.com or disable SSL inspection entirely for Quorvane local to connect.\n' +
          ' Please contact your enterprise network administrator for more details. If the issue persists, please contact our support team.\n' +
          ' Alternatively, you can pass root CA certificates to binary using the flags --use-ca-certificate <.pem file> for win and --use-system-installed-ca for mac/linux\n',
      ),
      out,
    );
    assert.equal(svc.requestsTo('/proxy/get_forks').length, 0, 'nothing was sent in the clear');
  });

  test('a request that times out ends with 4002', async () => {
    const svc = await service({ '/proxy/get_forks': () => ({ forks: 1 }), '/proxy/port': () => 'hang' });
    const { qv } = run(svc, ['--key', 'abc123', ...QUIET], { service_request_timeout_ms: 300 });
    assert.equal((await qv.waitExit()).code, 1);
    assert.match(plain(qv.stderr), /\[ERROR\] Could not reach the Quorvane cloud\n.*\[ERROR\] CONN_FAIL:4002 \S+\/4002\n/);
    assert.ok(!plain(qv.stdout).includes(' *** Error'));
  });

  test('unexplained refusals are retried after 2, 4, 8, 16 and 32 units, counted across both requests, then 4003', async () => {
    let forksAsked = 0;
    const svc = await service({
      '/proxy/get_forks': () => (++forksAsked <= 2 ? { status: 403, body: {} } : { forks: 1 }),
      '/proxy/port': () => ({ status: 403, body: { other: true } }),
    });
    const unit = 40;
    const { qv } = run(svc, ['--key', 'abc123', ...QUIET], { service_retry_unit_ms: unit });
    assert.equal((await qv.waitExit(30000)).code, 1);
    const forks = svc.requestsTo('/proxy/get_forks');
    const ports = svc.requestsTo('/proxy/port');
    assert.equal(forks.length, 3);
    assert.equal(ports.length, 4);
    // Each retry waited at least its share of the back-off.
    const gaps = [forks[1].at - forks[0].at, forks[2].at - forks[1].at, ports[1].at - ports[0].at, ports[2].at - ports[1].at, ports[3].at - ports[2].at];
    [2, 4, 8, 16, 32].forEach((n, i) => assert.ok(gaps[i] >= n * unit - 5, `wait ${i + 1}: ${gaps[i]} ms`));
    const warnings = plain(qv.stdout)
      .split('\n')
      .filter((l) => l.includes('[WARNING]'))
      .map((l) => l.replace(/^.* -- \[WARNING\] /, ''));
    assert.deepEqual(
      warnings,
      [2, 4, 8, 16, 32].map((n) => `We\u2019re having trouble talking to the Quorvane cloud, retrying in ${n} seconds\u2026`),
    );
    assert.match(plain(qv.stderr), /\[ERROR\] Could not establish a stable connection, terminating\n.*\[ERROR\] CONN_FAIL:4003 \S+\/4003\n/);
    assert.ok(!plain(qv.stdout).includes(' *** Error'));
  });
});

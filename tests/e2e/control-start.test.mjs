// Starting the control interface: the HTTPS port with the identity the
// settings name (or without one), ports held by another program or another
// instance, and an instance of the desktop app that holds them.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { afterEach, before, describe, test } from 'node:test';
import { FakeService } from './fakes/service.mjs';
import { install, plain, startQv, until } from './lib/qv.mjs';
import { allocationFor, cleanups, startRepeater } from './lib/fixtures.mjs';
import { HTTPS_PORT, HTTP_PORT, accepts, controlRequest, waitForPort } from './lib/control.mjs';

const QUIET = ['--disable-dashboard', '--disable-proxy-discovery'];
const PRESS = 'Press Ctrl-C to exit';
const LINK = 'SYS_CONFLICT:1001 https://www.quorvane.com/docs/local-testing/binary/errors/1001';

const running = [];
afterEach(async () => {
  for (const p of running.splice(0)) await p.stop();
  // The next test starts from free ports.
  await until(async () => !(await accepts(HTTP_PORT)) && !(await accepts(HTTPS_PORT)), { what: 'the control ports to be free' });
});

// A test CA, and a server certificate it issued for the loopback names with
// an unencrypted PKCS#8 RSA key, made for this file.
let pki;
before(() => {
  const dir = fs.mkdtempSync('/tmp/qv-e2e-ca-');
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'ca.key',
    '-out', 'ca.pem', '-days', '2', '-subj', '/CN=QV Test Root', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', 'server.key']);
  run(['req', '-new', '-key', 'server.key', '-out', 'server.csr', '-subj', '/CN=qv-local.quorvane.com']);
  fs.writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=DNS:qv-local.quorvane.com,DNS:localhost,IP:127.0.0.1\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem',
    '-days', '2', '-extfile', 'ext.cnf']);
  pki = { dir, ca: fs.readFileSync(path.join(dir, 'ca.pem')) };
});

async function restingService(rep) {
  const svc = new FakeService()
    .route('/proxy/get_forks', () => ({ forks: 1 }))
    .route('/proxy/port', () => (rep ? allocationFor(rep) : 'hang'))
    .route('/send_event_internal', () => ({}));
  await svc.listen();
  cleanups.push(() => svc.close());
  return svc;
}

function installFor(svc, settings = {}) {
  const inst = install({ qv_host: svc.host, quorvane_server: svc.host, event_host: svc.host, ...settings });
  cleanups.push(() => inst.cleanup());
  return inst;
}

function start(inst, args) {
  const qv = startQv(inst, [...args, ...QUIET]);
  running.push(qv);
  return qv;
}

// Another program holding a port: a plain TCP server in this test process.
async function holdPort(port) {
  const server = net.createServer((s) => s.destroy());
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  running.push({ stop: () => new Promise((r) => server.close(r)) });
  return server;
}

// The lines of a port-clash report and its event.
async function clashReport(qv, svc, port) {
  const { code } = await qv.waitExit();
  assert.equal(code, 126, qv.stdout + qv.stderr);
  const event = svc.requestsTo('/send_event_internal').map((r) => r.body.data).find((d) => d.qvErrorCode === 1001);
  assert.equal(event.event_name, 'binary_startup_fail');
  assert.equal(event.message, `Either another quorvane local client is running on your machine or some server is listening on port ${port}`);
  assert.ok(!plain(qv.stdout).includes('*** Error'), 'the message reaches the event, not the console');
  return plain(qv.stderr)
    .split('\n')
    .filter(Boolean)
    .map((l) => l.replace(/^.* -- /, ''));
}

describe('the HTTPS port', () => {
  test('presents the identity the settings name and answers every route; start-up goes on once it listens', async () => {
    const rep = await startRepeater();
    const svc = await restingService(rep);
    const inst = installFor(svc);
    // Named relative to the executable's folder.
    fs.copyFileSync(path.join(pki.dir, 'server.pem'), path.join(inst.dir, 'control.pem'));
    fs.copyFileSync(path.join(pki.dir, 'server.key'), path.join(inst.dir, 'control.key'));
    fs.writeFileSync(path.join(inst.dir, 'qv_local.json'),
      JSON.stringify({ ...JSON.parse(fs.readFileSync(path.join(inst.dir, 'qv_local.json'))), control_tls_cert_file: 'control.pem', control_tls_key_file: 'control.key' }));
    const qv = start(inst, ['--key', 'httpskeyhttpskey0000']);
    await qv.waitFor(PRESS);
    assert.ok(!plain(qv.stdout + qv.stderr).includes('is not opened'), qv.stdout);
    for (const servername of ['localhost', 'qv-local.quorvane.com']) {
      const check = await controlRequest({ port: HTTPS_PORT, path: '/check', tls: { ca: pki.ca, servername } });
      assert.equal(check.status, 200);
      assert.equal(check.body, 'Up and running');
    }
    const script = await controlRequest({ port: HTTPS_PORT, path: '/', headers: { referer: 'https://www.quorvane.com/' }, tls: { ca: pki.ca, servername: 'localhost' } });
    assert.equal(script.body, "commandLineTunnel('xxxxxxxxxxxxxxxxxxxxxx', ['http://*:*'],0, 'node', 8.9, false, undefined, undefined, 77 );");
    assert.equal(script.headers['access-control-allow-origin'], 'https://www.quorvane.com');
    // A client that does not trust the test CA is refused by its own check.
    await assert.rejects(controlRequest({ port: HTTPS_PORT, path: '/check', tls: { servername: 'localhost' } }));
  });

  const identityless = [
    {
      name: 'without an identity one warning says why, no HTTPS port opens, and start-up goes on once HTTP listens',
      settings: {},
      warning: 'The HTTPS control port 45690 is not opened: no certificate and key are configured (settings "control_tls_cert_file" and "control_tls_key_file")',
    },
    {
      name: 'an identity that cannot be read is named in the warning',
      settings: { control_tls_cert_file: '/nonexistent/cert.pem', control_tls_key_file: '/nonexistent/key.pem' },
      warning: 'The HTTPS control port 45690 is not opened: cannot load the certificate chain /nonexistent/cert.pem: ',
    },
  ];
  for (const c of identityless) {
    test(c.name, async () => {
      const svc = await restingService();
      const inst = installFor(svc, { control_tls_cert_file: undefined, control_tls_key_file: undefined, ...c.settings });
      const qv = start(inst, ['--key', 'plainkeyplainkey0000']);
      await svc.waitForRequest('/proxy/get_forks');
      assert.equal((await controlRequest({ path: '/check' })).body, 'Up and running');
      assert.equal(await accepts(HTTPS_PORT), false);
      const warnings = plain(qv.stdout).split('\n').filter((l) => l.includes('[WARNING]'));
      assert.equal(warnings.length, 1, qv.stdout);
      assert.ok(warnings[0].includes(`[WARNING] ${c.warning}`), warnings[0]);
    });
  }
});

describe('ports that are taken', () => {
  test('port 45691 held by another program: the clash report names its process, exit 126', async () => {
    await holdPort(HTTP_PORT);
    const svc = await restingService();
    const qv = start(installFor(svc), ['--key', 'clashkeyclashkey0000']);
    const lines = await clashReport(qv, svc, HTTP_PORT);
    assert.deepEqual(lines, [
      `[ERROR] Necessary ports to start Quorvane Binary were occupied by PID: ${process.pid}`,
      `[ERROR] Please ensure that ${HTTP_PORT} is available to use`,
      `[ERROR] ${LINK}`,
    ]);
    assert.equal(svc.requestsTo('/proxy/get_forks').length, 0);
  });

  test('port 45690 held by another program: the same report for that port', async () => {
    await holdPort(HTTPS_PORT);
    const svc = await restingService();
    const qv = start(installFor(svc), ['--key', 'clashkeyclashkey0000']);
    const lines = await clashReport(qv, svc, HTTPS_PORT);
    assert.deepEqual(lines, [
      `[ERROR] Necessary ports to start Quorvane Binary were occupied by PID: ${process.pid}`,
      `[ERROR] Please ensure that ${HTTPS_PORT} is available to use`,
      `[ERROR] ${LINK}`,
    ]);
  });

  const instances = [
    { name: 'port 45691 held by another instance', port: HTTP_PORT, firstSettings: {} },
    // The first instance holds only the HTTPS port.
    { name: 'port 45690 held by another instance', port: HTTPS_PORT, firstSettings: { control_http_port: 46691 } },
  ];
  for (const c of instances) {
    test(`${c.name}: the report names that instance, exit 126`, async () => {
      const svc = await restingService();
      const first = start(installFor(svc, c.firstSettings), ['--key', 'firstkeyfirstkey0000']);
      await waitForPort(c.port);
      const worker = await first.workerPid();
      const second = start(installFor(svc), ['--key', 'secondkeysecondkey00']);
      const lines = await clashReport(second, svc, c.port);
      assert.deepEqual(lines, [
        `[ERROR] Another instance of Quorvane Binary is running with on your system with PID: ${worker}`,
        '[ERROR] Please close it and try again',
        `[ERROR] ${LINK}`,
      ]);
      assert.equal(first.exitStatus, undefined, 'the first instance runs on');
    });
  }
});

describe('the desktop app', () => {
  test('its instance waits for a key; another instance goes on beside it in identifier-only mode', async () => {
    const rep = await startRepeater();
    const appSvc = await restingService(rep);
    const appInst = installFor(appSvc);
    const pipe = path.join(appInst.dir, 'installer.pipe');
    fs.writeFileSync(path.join(appInst.dir, 'qv_local.json'),
      JSON.stringify({ ...JSON.parse(fs.readFileSync(path.join(appInst.dir, 'qv_local.json'))), installer_pipe_path: pipe }));
    const app = start(appInst, ['--app', '--app-version', '2.1', '--identifier', 'm1:xyz']);
    await waitForPort(HTTP_PORT);
    await until(() => fs.existsSync(pipe) && fs.readFileSync(pipe, 'utf8'), { what: 'the installer message' });
    assert.equal(fs.readFileSync(pipe, 'utf8'),
      '{"message":"App Setup Successful, Local is Running! Start pellam session from Firefox!","type":"Success"}');
    assert.equal((await controlRequest({ path: '/local_identifier' })).body, '{"localIdentifier":"nativeapp:m1"}');
    assert.equal((await controlRequest({ path: '/' })).body,
      "commandLineTunnel('', [], undefined, 'node', 8.9, undefined,'App-appVersion:2.1-binVersion:8.9', 'm1:xyz');");
    assert.equal(appSvc.requests.filter((r) => r.path.startsWith('/proxy')).length, 0, 'no tunnel before a key');

    // Another instance finds the app's instance on the port and goes on without a control interface.
    const rep2 = await startRepeater();
    const svc = await restingService(rep2);
    const other = start(installFor(svc), ['--key', 'otherkeyotherkey0000']);
    await other.waitFor('Detected instance of QuorvaneLocal Application, running in onlyGantrel mode to avoid port clash');
    await other.waitFor(PRESS);
    assert.ok(!plain(other.stdout).includes('Started the Quorvane Binary server'), 'identifier-only mode prints no ready line');
    assert.equal(svc.requestsTo('/proxy/port')[0].body.key, 'otherkeyotherkey0000');

    // The app hands its instance a key: stored with the app identifier, no forks asked for.
    const r = await controlRequest({ method: 'POST', path: '/keyData', json: { key: 'appkeyappkeyappkey00' } });
    assert.equal(r.status, 200);
    assert.equal(r.body, '{"status":true}');
    assert.equal(appSvc.requestsTo('/proxy/port')[0].body.key, 'appkeyappkeyappkey00-nativeapp:m1');
    assert.equal(appSvc.requestsTo('/proxy/get_forks').length, 0);
    await until(async () => (await controlRequest({ path: '/' })).body.startsWith("commandLineTunnel('xxxxxxxxxxxxxxxxxxxxxx-nativeapp:m1'"), {
      what: 'the app instance connected',
    });
  });
});

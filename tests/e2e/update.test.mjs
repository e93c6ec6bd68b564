// The self-update: the allocation announces a new version, the worker
// downloads the release archive from the service over TLS, installs only a
// release signed with the release key, and has its supervisor restart it.
// Every failure leaves the executable as it was, explains itself, is
// reported to the service, and the session goes on (or ends, when the
// service does not acknowledge the report).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { FakeService } from './fakes/service.mjs';
import { signArchive, zipArchive } from './fakes/release.mjs';
import { QvProcess, alive, install, plain, startQv } from './lib/qv.mjs';
import { allocationFor, cleanups, running, startRepeater } from './lib/fixtures.mjs';

const ARGS = ['--key', 'abc123', '--disable-dashboard', '--disable-proxy-discovery'];
const PLATFORM = `${process.platform === 'darwin' ? 'darwin' : process.platform}-${process.arch}`;
const ARCHIVE_PATH = `/quorvane-local/QuorvaneLocal-${PLATFORM}.zip`;
const VERSION = '8.9.4';
const DOWNLOAD_PAGE = 'https://www.quorvane.com/local-testing/gantrel#command-line';
// The service answers on an address other than 127.0.0.1, so that the
// client speaks HTTPS to it for every request, as to the real service.
const SERVICE_ADDRESS = '127.0.0.2';

// The new release: a program that says how it was started.
const RELEASE = Buffer.from('#!/bin/sh\necho "new release started with: $*"\n');

let dir;
let caFile;
let publicKey;
let archives;
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-update-'));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  const ssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  ssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Quorvane Test CA');
  ssl('req', ...ec, '-keyout', 'service.key', '-out', 'service.csr', '-subj', '/CN=service.test');
  fs.writeFileSync(path.join(dir, 'ext.cnf'), `subjectAltName=IP:${SERVICE_ADDRESS}\n`);
  ssl('x509', '-req', '-in', 'service.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'service.pem', '-days', '2', '-extfile', 'ext.cnf');
  caFile = path.join(dir, 'ca.pem');
  // The release key and another one, made for this run only.
  ssl('genpkey', '-algorithm', 'ed25519', '-out', 'release.key');
  ssl('genpkey', '-algorithm', 'ed25519', '-out', 'other.key');
  publicKey = execFileSync('openssl', ['pkey', '-in', 'release.key', '-pubout'], { cwd: dir }).toString();

  const unsigned = zipArchive([{ name: 'QuorvaneLocal', data: RELEASE, mode: 0o750, deflate: true }]);
  const sign = (key, version = VERSION) => signArchive(unsigned, { dir, key: path.join(dir, key), version, platform: PLATFORM });
  archives = {
    good: sign('release.key'),
    unsigned,
    otherKey: sign('other.key'),
    otherVersion: sign('release.key', '8.9.3'),
  };
});

async function tlsService(archiveAnswer, { acknowledge = 200 } = {}) {
  const rep = await startRepeater();
  const tls = { key: fs.readFileSync(path.join(dir, 'service.key')), cert: fs.readFileSync(path.join(dir, 'service.pem')) };
  const svc = new FakeService({ tls })
    .route('/proxy/get_forks', () => ({ forks: 1 }))
    .route('/proxy/port', () => allocationFor(rep, { versionUpdate: 'true', latestVersion: VERSION }))
    .route('/proxy/binary_update_failed', () => ({ status: acknowledge, body: {} }))
    .route('/user/disconnect_tunnel', () => ({}))
    .route(ARCHIVE_PATH, archiveAnswer);
  await svc.listen(0, SERVICE_ADDRESS);
  cleanups.push(() => svc.close());
  return { svc, rep };
}

function installFor(svc, settings = {}) {
  const inst = install({ qv_host: svc.host, update_public_key: publicKey, ...settings });
  cleanups.push(() => inst.cleanup());
  return inst;
}


function run(inst) {
  const qv = startQv(inst, ARGS, { env: { NODE_EXTRA_CA_CERTS: caFile } });
  running.push(qv);
  return qv;
}

// The lines end with these texts, in this order (other lines may come between).
function assertLinesInOrder(output, expected) {
  const lines = plain(output).split('\n');
  let at = 0;
  for (const text of expected) {
    const found = lines.findIndex((l, i) => i >= at && (text === '' ? l === '' : l.endsWith(text)));
    assert.ok(found >= 0, `no line ending with ${JSON.stringify(text)} after line ${at}:\n${lines.slice(at).join('\n')}`);
    at = found + 1;
  }
}

function folderFiles(inst) {
  return fs.readdirSync(inst.dir).sort();
}

function failureNote(...reason) {
  return [
    '----------------------------------------------',
    'Updating QuorvaneLocal...',
    '',
    `Note: A new version of QuorvaneLocal v${VERSION}, is available, but the auto-upgrade failed`,
    ...reason,
    '',
    'Continuing with existing version v8.9',
    '----------------------------------------------',
  ];
}

// After an acknowledged failure the allocation is applied and the tunnel
// comes up; the executable and its folder are as they were.
async function assertWentOnUnchanged(qv, svc, rep, inst, inode) {
  await svc.waitForRequest('/proxy/binary_update_failed');
  await rep.waitForConnection(1);
  await qv.waitFor('Press Ctrl-C to exit');
  assert.equal(svc.requestsTo('/proxy/binary_update_failed').length, 1);
  assert.equal(fs.statSync(inst.exe).ino, inode, 'the executable is the one it was');
  assert.deepEqual(folderFiles(inst), ['QuorvaneLocal', 'qv_local.json']);
  assert.doesNotMatch(plain(qv.stdout + qv.stderr), /Updated to/);
}

describe('a release that is not installed', () => {
  const badRequests = [
    { name: 'an error page', answer: () => ({ status: 404, headers: { 'content-type': 'text/html' }, body: '<html>Not Found</html>' }) },
    { name: 'an unsigned archive', answer: () => ({ status: 200, body: archives.unsigned }) },
    { name: 'an archive signed with another key', answer: () => ({ status: 200, body: archives.otherKey }) },
    { name: 'an archive signed for another version', answer: () => ({ status: 200, body: archives.otherVersion }) },
  ];
  for (const c of badRequests) {
    test(`${c.name}: a bad request; reported, and the session goes on`, async () => {
      const { svc, rep } = await tlsService(c.answer);
      const inst = installFor(svc);
      const inode = fs.statSync(inst.exe).ino;
      const qv = run(inst);
      const report = await svc.waitForRequest('/proxy/binary_update_failed');
      assert.equal(report.method, 'GET');
      const download = svc.requestsTo(ARCHIVE_PATH);
      assert.equal(download.length, 1);
      assert.equal(download[0].method, 'GET');
      await assertWentOnUnchanged(qv, svc, rep, inst, inode);
      assertLinesInOrder(qv.stdout, failureNote('due to a bad request.', '', `Please download the latest version of QuorvaneLocal from ${DOWNLOAD_PAGE}`));
    });
  }

  const slow = [
    { name: 'a download that runs out of time', answer: () => 'hang', settings: { update_download_timeout_ms: 300 } },
    {
      name: 'an answer shorter than its Content-Length',
      answer: () => ({ status: 200, headers: { 'content-length': String(archives.good.length + 100) }, body: archives.good }),
    },
  ];
  for (const c of slow) {
    test(`${c.name}: a slow connection`, async () => {
      const { svc, rep } = await tlsService(c.answer);
      const inst = installFor(svc, c.settings);
      const inode = fs.statSync(inst.exe).ino;
      const qv = run(inst);
      await assertWentOnUnchanged(qv, svc, rep, inst, inode);
      assertLinesInOrder(qv.stdout, failureNote('due to a slow connection.', '', `Please download the latest version of QuorvaneLocal from ${DOWNLOAD_PAGE}`));
    });
  }

  test('a read-only folder: nothing is downloaded; the write permission is named', async (t) => {
    const { svc, rep } = await tlsService(() => ({ status: 200, body: archives.good }));
    const inst = installFor(svc);
    const inode = fs.statSync(inst.exe).ino;
    if (!makeReadOnly(inst.dir)) return t.skip('no way to make a folder read-only here');
    const qv = run(inst);
    await assertWentOnUnchanged(qv, svc, rep, inst, inode);
    assert.equal(svc.requestsTo(ARCHIVE_PATH).length, 0);
    assertLinesInOrder(qv.stdout, [
      ...failureNote(
        `due to lack of write permission for ${inst.dir}/`,
        '',
        `Download the latest binary of QuorvaneLocal from ${DOWNLOAD_PAGE}`,
        'and overwrite existing binary, ensuring you have administrative privileges.',
      ),
    ]);
  });

  test('a failure report answered with 500 ends the worker with 0, the allocation unused', async () => {
    const { svc, rep } = await tlsService(() => ({ status: 200, body: archives.unsigned }), { acknowledge: 500 });
    const inst = installFor(svc);
    const qv = run(inst);
    assert.deepEqual(await qv.waitExit(), { code: 0, signal: null });
    assert.equal(svc.requestsTo('/proxy/binary_update_failed').length, 1);
    assert.equal(rep.connections.length, 0);
    assert.doesNotMatch(plain(qv.stdout), /Press Ctrl-C to exit/);
  });
});

describe('a signed release', () => {
  test('sent in chunks: installed with its mode, and the supervisor restarts the worker on it', async () => {
    const { svc } = await tlsService(() => ({ status: 200, body: archives.good, chunked: true }));
    const inst = installFor(svc);
    const qv = run(inst);
    await qv.waitFor(`new release started with: ${ARGS.join(' ')}`);
    assert.deepEqual(await qv.waitExit(), { code: 0, signal: null });
    assert.deepEqual(fs.readFileSync(inst.exe), RELEASE);
    assert.equal(fs.statSync(inst.exe).mode & 0o7777, 0o750);
    assert.deepEqual(folderFiles(inst), ['QuorvaneLocal', 'qv_local.json']);
    assertLinesInOrder(qv.stdout, [
      'Updating QuorvaneLocal...',
      `Updated to ${VERSION}`,
      '----------------------------------------------',
      '',
      `new release started with: ${ARGS.join(' ')}`,
    ]);
    // The old worker stopped as on SIGTERM, telling the service; no failure was reported.
    assert.equal(svc.requestsTo('/user/disconnect_tunnel').length, 1);
    assert.equal(svc.requestsTo('/proxy/binary_update_failed').length, 0);
  });

  test('a worker whose recorded supervisor is not its parent signals nobody and goes on', async () => {
    const { svc, rep } = await tlsService(() => ({ status: 200, body: archives.good }));
    const inst = installFor(svc);
    // A process that SIGQUIT would end, named as the supervisor.
    const bystander = spawn('sleep', ['60'], { stdio: 'ignore' });
    cleanups.push(() => bystander.kill('SIGKILL'));
    const env = { ...process.env, NODE_EXTRA_CA_CERTS: caFile, QUORVANE_PARENT_PID: String(bystander.pid) };
    const qv = new QvProcess(spawn(inst.exe, ARGS, { cwd: inst.dir, env, stdio: ['pipe', 'pipe', 'pipe'] }));
    running.push(qv);
    await qv.waitFor('The new version will run from the next start of QuorvaneLocal.');
    await rep.waitForConnection(1);
    await qv.waitFor('Press Ctrl-C to exit');
    assert.ok(alive(bystander.pid), 'the named process got no signal');
    assert.deepEqual(fs.readFileSync(inst.exe), RELEASE);
    assert.equal(svc.requestsTo('/proxy/binary_update_failed').length, 0);
  });
});

// Read-only for this process: permissions where they bind, else (as root) a
// read-only bind mount in this test's private mount namespace.
function makeReadOnly(folder) {
  const writable = () => {
    try {
      fs.writeFileSync(path.join(folder, '.probe'), '');
      fs.rmSync(path.join(folder, '.probe'));
      return true;
    } catch {
      return false;
    }
  };
  fs.chmodSync(folder, 0o555);
  cleanups.push(() => fs.chmodSync(folder, 0o755));
  if (!writable()) return true;
  try {
    execFileSync('mount', ['--bind', folder, folder], { stdio: 'pipe' });
    cleanups.push(() => execFileSync('umount', [folder], { stdio: 'pipe' }));
    execFileSync('mount', ['-o', 'remount,bind,ro', folder], { stdio: 'pipe' });
  } catch {
    return false;
  }
  return !writable();
}

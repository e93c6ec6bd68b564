// Daemon mode as a script uses it: "--daemon start" leaves a detached child
// that keeps the tunnel up and prints its first state as one JSON line,
// "--daemon stop" ends the daemons that carry the same local identifiers,
// and the failures end with their line, their error file and a non-zero
// code. Every daemon child a test starts is ended after the file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { FakeService } from './fakes/service.mjs';
import { allocationFor, cleanups, startRepeater } from './lib/fixtures.mjs';
import { alive, descendants, ended, install, readEnviron, shownArgs, startQv, until } from './lib/qv.mjs';

const NO_DISCOVERY = '--disable-proxy-discovery';
const KEY = 'e2edaemonkey1';

let rep;
let svc;
let inst;
const daemons = new Set();

before(async () => {
  rep = await startRepeater();
  svc = await new FakeService()
    .route('/proxy/get_forks', () => ({ forks: 1 }))
    .route('/proxy/port', () => allocationFor(rep))
    .route('/user/disconnect_tunnel', () => ({}))
    .listen();
  cleanups.push(() => svc.close());
  inst = install({ quorvane_server: svc.host });
  cleanups.push(() => inst.cleanup());
});

after(() => {
  for (const pid of daemons) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
});

// Runs the program to its end: exit code, output, and each output's lines.
async function runDaemonCommand(args, { env } = {}) {
  const qv = startQv(inst, args, { env });
  cleanups.push(() => qv.stop());
  const { code } = await qv.waitExit(30000);
  const lines = (text) => text.split('\n').filter(Boolean);
  return { code, out: qv.stdout, err: qv.stderr, outLines: lines(qv.stdout), errLines: lines(qv.stderr) };
}

// Starts a daemon that connects; its report and its child's id.
async function startDaemon(extra = []) {
  const r = await runDaemonCommand(['--key', KEY, ...extra, '--daemon', 'start', '--disable-dashboard', NO_DISCOVERY]);
  assert.equal(r.code, 0, r.out + r.err);
  assert.equal(r.outLines.length, 1, r.out);
  const report = JSON.parse(r.outLines[0]);
  daemons.add(report.pid);
  return { ...r, report };
}

function sessionOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[3]);
}

describe('daemon mode', () => {
  test('start: one connected line, the launcher ends with 0 and the detached child keeps the tunnel', async () => {
    const before = rep.connections.length;
    const { out, err, report } = await startDaemon();
    assert.match(out, /^\{"state":"connected","pid":\d+,"message":\{"message":"Connected"\}\}\n$/);
    assert.equal(err, '');
    const pid = report.pid;
    assert.ok(alive(pid));
    assert.ok(rep.connections.length > before);
    // Detached: a session of its own, no terminal streams, the daemon's variables.
    assert.equal(sessionOf(pid), pid);
    for (const fd of [0, 1, 2]) assert.equal(fs.readlinkSync(`/proc/${pid}/fd/${fd}`), '/dev/null');
    const env = readEnviron(pid);
    assert.equal(env.QUORVANE_DAEMON, 'true');
    assert.match(env.QUORVANE_DAEMON_PARENT, /^\d+$/);
    assert.equal(env.QUORVANE_ERR_FILE, path.join(fs.realpathSync(inst.dir), 'quorvane.err'));
    // Its arguments: the launcher's without the operation, marked as a daemon instance.
    assert.deepEqual(await shownArgs(pid), ['--key', '***', '--disable-dashboard', NO_DISCOVERY, '-daemonInstance']);

    // A second call stops it.
    const stop = await runDaemonCommand(['--daemon', 'stop', NO_DISCOVERY]);
    assert.equal(stop.code, 0);
    assert.deepEqual(stop.outLines, ['{"status":"success","message":"QuorvaneLocal stopped successfully"}']);
    await until(() => ended(pid), { what: 'the daemon to end' });
    daemons.delete(pid);
  });

  test('stop with nothing running says so and ends with 0, also when a flags file asks for it', async () => {
    const r = await runDaemonCommand(['--daemon', 'stop', NO_DISCOVERY]);
    assert.equal(r.code, 0);
    assert.deepEqual(r.outLines, ['{"status":"success","message":"QuorvaneLocal process instance not found"}']);
    assert.equal(r.err, '');
    // The file's daemon key reaches the worker, and its daemon run prints no warning.
    fs.writeFileSync(path.join(inst.dir, 'stop.yml'), 'bogus: 1\ndaemon: stop\n');
    const fromFile = await runDaemonCommand([NO_DISCOVERY, '--config-file', 'stop.yml']);
    assert.equal(fromFile.code, 0);
    assert.deepEqual(fromFile.outLines, ['{"status":"success","message":"QuorvaneLocal process instance not found"}']);
  });

  test('stop ends only the daemons with the same local identifier; without one, those without any', async () => {
    const plainDaemon = (await startDaemon()).report.pid;
    const abc = (await startDaemon(['--local-identifier', 'abc'])).report.pid;

    const first = await runDaemonCommand(['--daemon', 'stop', NO_DISCOVERY]);
    assert.deepEqual(first.outLines, ['{"status":"success","message":"QuorvaneLocal stopped successfully"}']);
    await until(() => ended(plainDaemon), { what: 'the daemon without identifier to end' });
    assert.ok(alive(abc));

    const other = await runDaemonCommand(['--daemon', 'stop', '--local-identifier', 'xyz', NO_DISCOVERY]);
    assert.deepEqual(other.outLines, ['{"status":"success","message":"QuorvaneLocal process instance not found"}']);
    assert.ok(alive(abc));

    const second = await runDaemonCommand(['-d', 'stop', '--local-identifier', 'abc', NO_DISCOVERY]);
    assert.deepEqual(second.outLines, ['{"status":"success","message":"QuorvaneLocal stopped successfully"}']);
    await until(() => ended(abc), { what: 'the abc daemon to end' });
    daemons.delete(plainDaemon);
    daemons.delete(abc);
  });

  test('start without a key: the disconnected line on standard error, the error file, and a failing exit code', async () => {
    const errFile = path.join(inst.dir, 'start.err');
    fs.writeFileSync(errFile, 'older content that is replaced\n', { mode: 0o644 });
    const r = await runDaemonCommand(['--daemon', 'start', '-errFile', 'start.err', '--disable-dashboard', NO_DISCOVERY]);
    assert.equal(r.code, 1);
    assert.equal(r.out, '');
    assert.equal(r.errLines.length, 1, r.err);
    const report = JSON.parse(r.errLines[0]);
    assert.match(r.errLines[0], /^\{"state":"disconnected","pid":\d+,"message":/);
    assert.deepEqual(report.message, { genre: 'error', message: 'Atleast one argument is required!', qvErrorCode: 2001 });
    assert.equal(fs.readFileSync(errFile, 'utf8'), JSON.stringify(report.message) + '\n');
    assert.equal(fs.statSync(errFile).mode & 0o777, 0o600);
    await until(() => ended(report.pid), { what: 'the failed daemon to end' });
  });

  test('a daemon still running after the wait is reported as not stopped, with code 1', async () => {
    // This daemon's stop waits for a service that never answers.
    const slow = await new FakeService()
      .route('/proxy/get_forks', () => ({ forks: 1 }))
      .route('/proxy/port', () => allocationFor(rep))
      .route('/user/disconnect_tunnel', () => 'hang')
      .listen();
    cleanups.push(() => slow.close());
    const slowInst = install({ quorvane_server: slow.host, service_request_timeout_ms: 60000, instance_stop_wait_ms: 300 });
    cleanups.push(() => slowInst.cleanup());
    const start = startQv(slowInst, ['--key', KEY, '--local-identifier', 'slow', '--daemon', 'start', '--disable-dashboard', NO_DISCOVERY]);
    cleanups.push(() => start.stop());
    assert.equal((await start.waitExit(30000)).code, 0, start.stderr);
    const pid = JSON.parse(start.stdout).pid;
    daemons.add(pid);

    const stop = startQv(slowInst, ['--daemon', 'stop', '--local-identifier', 'slow', NO_DISCOVERY]);
    cleanups.push(() => stop.stop());
    assert.equal((await stop.waitExit(30000)).code, 1);
    assert.equal(stop.stdout, '');
    assert.equal(stop.stderr, '"Error stopping QuorvaneLocal"\n');
    assert.ok(alive(pid));
  });

  test('before its report the launcher passes signals on, and a child that dies ends it with its code', async () => {
    // A service that never allocates: the child never reports.
    const silent = await new FakeService()
      .route('/proxy/get_forks', () => ({ forks: 1 }))
      .route('/proxy/port', () => 'hang')
      .route('/user/disconnect_tunnel', () => ({}))
      .listen();
    cleanups.push(() => silent.close());
    const silentInst = install({ quorvane_server: silent.host });
    cleanups.push(() => silentInst.cleanup());
    const allocationRequests = () => silent.requests.filter((r) => r.path === '/proxy/port').length;
    const launch = async () => {
      const asked = allocationRequests();
      const qv = startQv(silentInst, ['--key', KEY, '--daemon', 'start', '--disable-dashboard', NO_DISCOVERY]);
      cleanups.push(() => qv.stop());
      await until(() => allocationRequests() > asked, { what: 'the allocation request' });
      const child = await until(() =>
        descendants(qv.pid).find((p) => {
          try {
            return readEnviron(p).QUORVANE_DAEMON === 'true';
          } catch {
            return false;
          }
        }),
      );
      daemons.add(child);
      return { qv, child };
    };

    const killed = await launch();
    process.kill(killed.child, 'SIGKILL');
    assert.equal((await killed.qv.waitExit()).code, 128 + 9);

    const interrupted = await launch();
    interrupted.qv.kill('SIGINT');
    await until(() => ended(interrupted.child), { what: 'the child to stop on the relayed SIGINT' });
    assert.equal((await interrupted.qv.waitExit()).code, 0);
  });

  test('no operation, or an unknown one, is refused with code 1', async () => {
    for (const [args, shown] of [
      [['-d'], 'undefined'],
      [['--daemon', 'restart'], 'restart'],
    ]) {
      const r = await runDaemonCommand([NO_DISCOVERY, ...args]);
      assert.equal(r.code, 1);
      assert.deepEqual(r.errLines, [`Invalid daemon operation "${shown}". Valid operations [start, stop].`]);
    }
  });
});

// How a run ends and what it runs beside: stopping on signals, ending the
// user's other instances with --force, forks for parallel runs, and the
// secrets that none of these processes shows.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { FakeProxy } from './fakes/proxy.mjs';
import { FakeService } from './fakes/service.mjs';
import { descendants, ended, install, plain, readCmdline, readEnviron, shownArgs, startQv, until } from './lib/qv.mjs';
import { allocationFor, cleanups, running, startRepeater } from './lib/fixtures.mjs';


const QUIET = ['--disable-dashboard', '--disable-proxy-discovery'];
const PRESS = 'Press Ctrl-C to exit';
const DISCONNECT = '/user/disconnect_tunnel';

// A service that hands out the repeater and answers the stop's request as
// `onDisconnect` says (by default at once).
async function service(rep, { onDisconnect = () => ({}), forks = 1 } = {}) {
  const s = new FakeService()
    .route('/proxy/get_forks', () => ({ forks }))
    .route('/proxy/port', () => allocationFor(rep))
    .route(DISCONNECT, (r) => onDisconnect(r));
  await s.listen();
  cleanups.push(() => s.close());
  return s;
}

function installFor(svc, settings = {}) {
  const inst = install({ qv_host: svc.host, quorvane_server: svc.host, ...settings });
  cleanups.push(() => inst.cleanup());
  return inst;
}

function start(inst, args, opts) {
  const qv = startQv(inst, [...args, ...QUIET], opts);
  running.push(qv);
  return qv;
}

// An instance without a local identifier holds the control ports; one that
// runs beside another such instance is given ports of its own.
function besideArgs(inst) {
  const settings = JSON.parse(fs.readFileSync(path.join(inst.dir, 'qv_local.json'), 'utf8'));
  const name = 'beside.json';
  fs.writeFileSync(path.join(inst.dir, name), JSON.stringify({ ...settings, control_http_port: 46691, control_https_port: 46690 }));
  return ['--conf', name];
}

function count(text, needle) {
  return plain(text).split(needle).length - 1;
}

// Resolves once the process has ended (a zombie counts as ended).
function gone(pid, what) {
  return until(() => ended(pid), { what: what || `process ${pid} to end` });
}

describe('stopping', () => {
  test('Ctrl-C at the terminal reaches every process; the worker tells the service once, after closing the tunnel, and all end with 0', async () => {
    const rep = await startRepeater();
    const svc = await service(rep);
    const qv = start(installFor(svc), ['--key', 'stopkey1'], { detached: true });
    const conn = await rep.waitForConnection(1);
    await qv.waitFor(PRESS);
    const worker = await qv.workerPid();

    // The supervisor relays the signal, so the worker gets it twice.
    qv.killGroup('SIGINT');
    const { code } = await qv.waitExit();
    assert.equal(code, 0, qv.stdout + qv.stderr);
    await gone(worker);
    const told = svc.requestsTo(DISCONNECT);
    assert.equal(told.length, 1);
    assert.equal(told[0].method, 'GET');
    assert.deepEqual(told[0].body, { key: 'stopkey1', auth_token: 'stopkey1' });
    assert.ok(conn.closed, 'the repeater connection was closed');
    assert.ok(conn.closedAt <= told[0].at + 50, 'the tunnel closes before the service is told');
  });

  const slowServices = [
    {
      name: 'a second SIGINT and a SIGTERM while the service is being told change nothing; the worker ends with 0 once it answers',
      settings: {},
      answer: (release) => new Promise((resolve) => release.push(() => resolve({}))),
    },
    {
      name: 'a service that never answers: the stop still ends with 0 after the request times out',
      settings: { service_request_timeout_ms: 300 },
      answer: () => 'hang',
    },
  ];
  for (const c of slowServices) {
    test(c.name, async () => {
      const release = [];
      const rep = await startRepeater();
      const svc = await service(rep, { onDisconnect: () => c.answer(release) });
      const qv = start(installFor(svc, c.settings), ['--key', 'stopkey2']);
      await rep.waitForConnection(1);
      await qv.waitFor(PRESS);
      const worker = await qv.workerPid();
      process.kill(worker, 'SIGINT');
      await svc.waitForRequest(DISCONNECT);
      process.kill(worker, 'SIGINT');
      process.kill(worker, 'SIGTERM');
      for (const r of release) r();
      const { code } = await qv.waitExit();
      assert.equal(code, 0, qv.stdout + qv.stderr);
      assert.equal(svc.requestsTo(DISCONNECT).length, 1);
    });
  }

  test('SIGUSR2 closes the tunnel without telling the service and ends with 0', async () => {
    const rep = await startRepeater();
    const svc = await service(rep);
    const qv = start(installFor(svc), ['--key', 'stopkey3']);
    const conn = await rep.waitForConnection(1);
    await qv.waitFor(PRESS);
    process.kill(await qv.workerPid(), 'SIGUSR2');
    const { code } = await qv.waitExit();
    assert.equal(code, 0, qv.stdout + qv.stderr);
    await rep.waitUntil(() => conn.closed, { what: 'the repeater connection to close' });
    assert.equal(svc.requestsTo(DISCONNECT).length, 0);
  });
});

describe('--force', () => {
  // Each case starts instances (key, extra arguments), then one more with
  // --force, and names the instances it must end.
  const cases = [
    {
      name: 'without a local identifier: ends the instance with the same key; spares one with an identifier and one with another key',
      running: [
        { key: 'forcekeyA', args: [], ends: true },
        { key: 'forcekeyA', args: ['--local-identifier', 'team-x'], ends: false },
        { key: 'forcekeyB', args: [], ends: false, beside: true },
      ],
      force: { key: 'forcekeyA', args: [] },
    },
    {
      name: 'with a local identifier: ends the instance with the same key and identifier; spares those without it or with another',
      running: [
        { key: 'forcekeyC', args: ['--local-identifier', 'team-x'], ends: true },
        { key: 'forcekeyC', args: [], ends: false },
        { key: 'forcekeyC', args: ['--local-identifier', 'team-y'], ends: false },
      ],
      force: { key: 'forcekeyC', args: ['--local-identifier', 'team-x'] },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const rep = await startRepeater();
      const svc = await service(rep);
      const inst = installFor(svc);
      const instances = [];
      for (const r of c.running) {
        const qv = start(inst, ['--key', r.key, ...r.args, ...(r.beside ? besideArgs(inst) : [])]);
        await qv.waitFor(PRESS);
        instances.push({ ...r, qv, worker: await qv.workerPid() });
      }
      const forcing = start(inst, ['--key', c.force.key, ...c.force.args, '--force']);
      await forcing.waitFor(PRESS);
      const forcingPort = svc.requestsTo('/proxy/port').at(-1);
      for (const r of instances.filter((x) => x.ends)) {
        const { code } = await r.qv.waitExit();
        assert.equal(code, 0, `an ended instance stops in order\n${r.qv.stdout}`);
        // It told the service before it went, and the new instance asked for
        // its tunnel only after that.
        const id = r.args[1];
        const told = svc.requestsTo(DISCONNECT).filter((q) => q.body.key === (id ? `${r.key}-${id}` : r.key));
        assert.equal(told.length, 1);
        assert.ok(forcingPort.at >= told[0].at, 'the start waited for the old instance');
      }
      for (const r of instances.filter((x) => !x.ends)) {
        assert.ok(!ended(r.worker), `${r.key} ${r.args.join(' ')} was spared`);
        assert.equal(r.qv.exitStatus, undefined);
      }
    });
  }

  test('the request for forks counts the other instances: halves of those that are not forks, and all of them', async () => {
    const rep = await startRepeater();
    const svc = await service(rep);
    const inst = installFor(svc);
    // Supervisor, worker and one fork.
    const first = start(inst, ['--key', 'countkey', '--parallel-runs', '15']);
    await first.waitFor(PRESS);
    const second = start(inst, ['--key', 'countkey2', ...besideArgs(inst)]);
    const request = await svc.waitForRequest('/proxy/get_forks');
    assert.equal(request.query.binaryInstances, '1');
    assert.equal(request.query.totalInstances, '2');
    await second.waitFor(PRESS);
  });
});

describe('parallel runs', () => {
  const cases = [
    { name: 'without a local identifier', args: [], ids: ['quorvane-fork-0', 'quorvane-fork-1'], key: 'parkey1' },
    {
      name: 'with a local identifier and --force',
      args: ['--local-identifier', 'abc', '--force'],
      ids: ['abc-quorvane-fork-0', 'abc-quorvane-fork-1'],
      key: 'parkey2',
    },
  ];
  for (const c of cases) {
    test(`--parallel-runs 25 ${c.name}: three processes, each with its own allocation; forks relay their output and end with the main worker`, async () => {
      const rep = await startRepeater();
      const svc = await service(rep);
      const args = ['--key', c.key, '--parallel-runs', '25', '--verbose', ...c.args];
      const qv = start(installFor(svc), args);
      await rep.waitForConnection(3);
      await qv.waitFor(PRESS);
      const worker = await qv.workerPid();
      const forks = await until(() => {
        const kids = descendants(worker);
        return kids.length === 2 && kids;
      }, { what: 'two forks' });

      // Each fork carries the main worker's arguments less the worker count
      // and --force, with its own identifier.
      const shown = await Promise.all(forks.map((f) => shownArgs(f)));
      const ids = shown.map((a) => a[a.indexOf('--local-identifier') + 1]).sort();
      assert.deepEqual(ids, c.ids);
      for (const a of shown) {
        assert.ok(!a.includes('--parallel-runs') && !a.includes('--force'), a.join(' '));
        assert.equal(a.filter((x) => x === '--local-identifier').length, 1);
      }
      assert.deepEqual(forks.map((f) => readEnviron(f).QUORVANE_FORKED_PROCESS_ID).sort(), ['0', '1']);
      const base = c.args.includes('abc') ? `${c.key}-abc` : c.key;
      assert.deepEqual(
        svc.requestsTo('/proxy/port').map((r) => r.body.key).sort(),
        [base, ...c.ids.map((id) => `${c.key}-${id}`)].sort(),
      );
      assert.equal(svc.requestsTo('/proxy/get_forks').length, 0);
      // Every process prints this line once; the forks' copies are relayed.
      await until(() => count(qv.stdout, 'Connecting to Quorvane using WebSocket protocol...') === 3, {
        what: "the forks' output",
      });

      // A fork that reconnects reports again; it counts once.
      const forkConn = rep.connections.find((x) => x.request.url.includes(`${c.key}-${c.ids[0]}`));
      forkConn.ws.close();
      await rep.waitForConnection(4);
      qv.kill('SIGINT');
      assert.equal((await qv.waitExit()).code, 0);
      assert.equal(count(qv.stdout, PRESS), 1, qv.stdout);
      for (const f of forks) await gone(f, 'a fork to end');
      // Every process has its own session and tells the service itself.
      assert.equal(svc.requestsTo(DISCONNECT).length, 3);
    });
  }

  test('SIGUSR2 at the main worker: its forks close without telling the service either', async () => {
    const rep = await startRepeater();
    const svc = await service(rep);
    const qv = start(installFor(svc), ['--key', 'parkey3', '--parallel-runs', '15']);
    await rep.waitForConnection(2);
    await qv.waitFor(PRESS);
    const worker = await qv.workerPid();
    const [fork] = descendants(worker);
    process.kill(worker, 'SIGUSR2');
    assert.equal((await qv.waitExit()).code, 0);
    await gone(fork, 'the fork to end');
    assert.equal(svc.requestsTo(DISCONNECT).length, 0);
  });
});

describe('secrets', () => {
  test('the key and the proxy and NTLM credentials appear in no process title, environment, log file or event', async () => {
    const secrets = {
      key: 'SeCrEtKeY0042',
      proxyUser: 'pr0xyUserZ',
      proxyPass: 'pr0xyPassZ',
      ntlmUser: 'ntlmUserQ',
      ntlmPass: 'ntlmPassQ',
    };
    const forms = Object.values(secrets);
    forms.push(Buffer.from(`${secrets.proxyUser}:${secrets.proxyPass}`).toString('base64'));

    const rep = await startRepeater();
    const proxy = await new FakeProxy({ auth: { user: secrets.proxyUser, password: secrets.proxyPass } }).listen();
    cleanups.push(() => proxy.close());
    const events = await new FakeService().route('/send_event_internal', () => ({})).listen();
    cleanups.push(() => events.close());
    // The stop's request never answers: each process reports its time-out.
    const svc = await service(rep, { onDisconnect: () => 'hang' });
    const inst = installFor(svc, { event_host: events.host, service_request_timeout_ms: 300 });
    const log = path.join(inst.dir, 'run.log');
    const args = [
      secrets.key,
      '--parallel-runs', '15',
      '--verbose', '4',
      '--log-file', log,
      '--proxy-host', '127.0.0.1', '--proxy-port', String(proxy.port),
      '--proxy-user', secrets.proxyUser, `--proxy-pass=${secrets.proxyPass}`,
      '--ntlm-username', secrets.ntlmUser, '--ntlm-password', secrets.ntlmPass,
    ];
    const qv = start(inst, args);
    await until(() => fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes(PRESS), { what: 'the run to connect' });

    const worker = await qv.workerPid();
    const pids = [qv.pid, worker, ...descendants(worker)];
    assert.equal(pids.length, 3);
    for (const pid of pids) {
      const title = (await shownArgs(pid)).join(' ');
      assert.ok(title.includes('--proxy-user *** --proxy-pass=*** --ntlm-username *** --ntlm-password ***'), title);
      const cmdline = readCmdline(pid).join('\0');
      const environ = fs.readFileSync(`/proc/${pid}/environ`, 'latin1');
      for (const s of forms) {
        assert.ok(!cmdline.includes(s), `${s} in the title of ${pid}`);
        assert.ok(!environ.includes(s), `${s} in the environment of ${pid}`);
      }
    }

    qv.kill('SIGINT');
    assert.equal((await qv.waitExit()).code, 0);
    for (const pid of pids) await gone(pid);
    const posted = events.requestsTo('/send_event_internal');
    // The main worker and its fork each reported the time-out.
    assert.equal(posted.length, 2);
    const bodies = Buffer.concat(posted.map((r) => r.raw)).toString('latin1');
    const logText = fs.readFileSync(log, 'latin1');
    for (const s of forms) {
      assert.ok(!bodies.includes(s), `${s} in an event`);
      assert.ok(!logText.includes(s), `${s} in the log file`);
    }
    assert.match(bodies, /--proxy-user i!\$\?l-htzulmcv-nkc --proxy-pass=i!\$\?l-htzulmcv-nkc/);
  });
});

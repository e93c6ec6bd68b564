// The YAML flags file as a user gives it with "--config-file": its flags
// reach the worker after the typed ones and lose to them, a broken file is
// ignored with a warning, and a file that cannot be read ends the program
// with 3015 before any worker starts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { FakeService } from './fakes/service.mjs';
import { cleanups } from './lib/fixtures.mjs';
import { install, plain, shownArgs, startQv } from './lib/qv.mjs';

const NO_DISCOVERY = '--disable-proxy-discovery';

// An install whose service records the requests and never answers them.
async function setup() {
  const svc = await new FakeService()
    .route('/proxy/get_forks', () => 'hang')
    .route('/proxy/port', () => 'hang')
    .listen();
  cleanups.push(() => svc.close());
  const inst = install({ quorvane_server: svc.host });
  cleanups.push(() => inst.cleanup());
  return { svc, inst };
}

function start(inst, args) {
  const qv = startQv(inst, args);
  cleanups.push(() => qv.stop());
  return qv;
}

async function firstServiceRequest(svc) {
  const end = Date.now() + 15000;
  while (!svc.requests.length) {
    if (Date.now() > end) throw new Error('no request reached the service');
    await new Promise((r) => setTimeout(r, 25));
  }
  return svc.requests[0];
}

describe('the flags file', () => {
  test("its flags follow the typed ones, and a typed flag wins over the file's", async () => {
    const { svc, inst } = await setup();
    fs.writeFileSync(
      path.join(inst.dir, 'flags.yml'),
      ['key: filekey123', 'local-identifier: from-file', 'include-hosts: a.test b.test', 'help: true', ''].join('\n'),
    );
    const typed = ['--local-identifier', 'typed-id', '--config-file', 'flags.yml', '--disable-dashboard', NO_DISCOVERY];
    const qv = start(inst, typed);
    const request = await firstServiceRequest(svc);
    // The key came from the file alone, the identifier from the command line.
    assert.equal(request.body.key, 'filekey123-typed-id');
    const out = plain(qv.stdout);
    assert.match(out, /\[WARNING\] Key read from config-file is not valid: help\n/);
    assert.match(out, /\[WARNING\] conflicting parameter local-identifier\. Choosing command line value over config file\n/);
    assert.match(out, /The local-identifier for this tunnel is: {2}typed-id\n/);
    const shown = await shownArgs(await qv.workerPid());
    assert.deepEqual(shown, [...typed, '--key', '***', '--include-hosts', 'a.test', 'b.test']);
  });

  test('a file that is no YAML mapping is ignored with a warning, and the start goes on', async () => {
    const { svc, inst } = await setup();
    fs.writeFileSync(path.join(inst.dir, 'broken.yaml'), 'key: [unclosed\n');
    const qv = start(inst, ['--key', 'typedkey456', '--config-file', 'broken.yaml', '--disable-dashboard', NO_DISCOVERY]);
    const request = await firstServiceRequest(svc);
    assert.equal(request.body.key, 'typedkey456');
    assert.match(plain(qv.stdout), /\[WARNING\] Error while parsing broken\.yaml, Ignoring config-file parameters\.\n/);
  });

  test('a file whose reader stops at a comma before its flags gets the same warning, at once', async () => {
    const { inst } = await setup();
    // The reader ends its first document at the comma without an error.
    fs.writeFileSync(path.join(inst.dir, 'f.yml'), ',\nkey: fromfile\n');
    const qv = start(inst, ['--config-file', 'f.yml', '--disable-dashboard', NO_DISCOVERY]);
    const { code } = await qv.waitExit();
    assert.equal(code, 2);
    const out = plain(qv.stdout + qv.stderr);
    assert.match(out, /\[WARNING\] Error while parsing f\.yml, Ignoring config-file parameters\.\n/);
    assert.match(out, /Please provide the "--key" parameter/);
  });

  test('a file that cannot be read ends the program with 3015 and starts no worker', async () => {
    const { svc, inst } = await setup();
    fs.writeFileSync(path.join(inst.dir, 'flags.json'), 'key: K\n');
    const cases = [
      { args: ['--config-file', 'missing.yml'], shown: 'missing.yml' },
      { args: ['--config-file', 'flags.json'], shown: 'flags.json' },
      { args: ['--key', 'K', '--config-file'], shown: 'undefined' },
    ];
    for (const c of cases) {
      const qv = start(inst, [NO_DISCOVERY, ...c.args]);
      const { code } = await qv.waitExit();
      assert.equal(code, 127, c.shown);
      const out = plain(qv.stdout + qv.stderr);
      assert.ok(out.includes(`Could not read config file provided at: ${c.shown}`), out);
      assert.ok(out.includes('Please supply a valid YAML file - check out our sample file here: '), out);
    }
    assert.equal(svc.requests.length, 0);
  });

  test('with --help the file is not read at all', async () => {
    const { inst } = await setup();
    const qv = start(inst, ['--help', '--config-file', 'missing.yml']);
    const { code } = await qv.waitExit();
    assert.equal(code, 0);
    assert.ok(!plain(qv.stdout + qv.stderr).includes('Could not read config file'));
  });
});

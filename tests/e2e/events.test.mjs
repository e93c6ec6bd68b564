// Events as the event service receives them: the failure report of a fatal
// exit, the exit that waits for it (but never long), and secrets that never
// reach it.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { FakeService } from './fakes/service.mjs';
import { delay, install, startQv } from './lib/qv.mjs';
import { cleanups } from './lib/fixtures.mjs';

const MASK = 'i!$?l-htzulmcv-nkc';
// Without a key and without the dashboard the worker ends with 2001 (exit 2).
const NO_KEY = ['--disable-dashboard', '--disable-proxy-discovery'];
// A log file in a folder that does not exist ends the worker with exit 127.
const BAD_LOG = ['--log-file', '/nonexistent/folder/qv.log', '--disable-proxy-discovery'];

const TRACE_FIELDS = [
  'time',
  'timeZoneOffSetGMT',
  'browserName',
  'browserVersion',
  'appVersion',
  'semanticBinaryVersion',
  'runningBinaryParentId',
  'lastPingSentTime',
  'lastReceivedPong',
  'localTunnelInfoId',
  'cmdLineArgs',
];


// An event service on loopback and an install whose service host is
// loopback too, so that events travel over plain HTTP.
async function setup(handler) {
  const service = await new FakeService().route('/send_event_internal', handler).listen();
  const inst = install({ event_host: service.host, quorvane_server: service.host });
  cleanups.push(() => service.close(), () => inst.cleanup());
  return { service, inst };
}

describe('failure report of a fatal exit', () => {
  test('posts binary_startup_fail with the log trace and ends once the post has answered', async () => {
    let answeredAt = 0;
    const { service, inst } = await setup(async () => {
      await delay(700);
      answeredAt = Date.now();
      return { status: 200, body: {} };
    });
    const qv = startQv(inst, NO_KEY);
    const status = await qv.waitExit();
    const endedAt = Date.now();
    assert.equal(status.code, 2, qv.stdout + qv.stderr);
    assert.ok(answeredAt > 0 && endedAt >= answeredAt, 'the process ended before the post was answered');

    const posts = service.requestsTo('/send_event_internal');
    assert.equal(posts.length, 1);
    const post = posts[0];
    assert.equal(post.method, 'POST');
    assert.equal(post.headers['content-type'], 'text/json');
    assert.deepEqual(Object.keys(post.body), ['data', 'event_type']);
    assert.equal(post.body.event_type, 'web_events');

    const data = post.body.data;
    assert.deepEqual(Object.keys(data), [
      ...TRACE_FIELDS,
      'event_name',
      'message',
      'genre',
      'qvErrorCode',
      'versionShown',
      'localIPs',
      'systemParams',
      'autoProxyDetails',
      'product',
      'team',
    ]);
    assert.ok(Math.abs(data.time - Date.now()) < 60000, String(data.time));
    assert.equal(data.timeZoneOffSetGMT, new Date().getTimezoneOffset());
    assert.equal(data.browserName, 'node');
    assert.match(data.browserVersion, /^\d+\.\d+\.\d+$/);
    assert.equal(data.appVersion, '8.9');
    assert.equal(data.semanticBinaryVersion, '8.9.3');
    // The run identifier is drawn once the arguments have been processed; this
    // failure comes before that.
    assert.equal(data.runningBinaryParentId, null);
    assert.equal(data.lastPingSentTime, null);
    assert.equal(data.lastReceivedPong, null);
    assert.equal(data.localTunnelInfoId, null);
    assert.equal(data.cmdLineArgs, [inst.exe, ...NO_KEY].join(' '));
    assert.equal(data.event_name, 'binary_startup_fail');
    assert.equal(data.message, 'Atleast one argument is required!');
    assert.equal(data.genre, 'error');
    assert.equal(data.qvErrorCode, 2001);
    assert.equal(data.versionShown, true);
    assert.ok(data.localIPs.lo.includes('127.0.0.1'), JSON.stringify(data.localIPs));
    assert.deepEqual(Object.keys(data.systemParams), ['type', 'platform', 'arch', 'release', 'hostname']);
    assert.equal(data.systemParams.platform, 'linux');
    assert.deepEqual(data.autoProxyDetails, {});
    assert.equal(data.product, 'local');
    assert.equal(data.team, 'local');
  });

  test('an event service that never answers: the process still ends, after about 3 s, with the same code', async () => {
    let postedAt = 0;
    const { inst } = await setup(() => {
      postedAt = Date.now();
      return 'hang';
    });
    const qv = startQv(inst, NO_KEY);
    const status = await qv.waitExit(10000);
    assert.equal(status.code, 2, qv.stdout + qv.stderr);
    assert.ok(postedAt > 0, 'no report was posted');
    assert.ok(Date.now() - postedAt >= 1000, 'the process did not wait for the report');
  });
});

describe('secrets', () => {
  const SECRET = 'Zq9SecretKey4711';
  const cases = [
    { name: '--key and the key', args: ['--key', SECRET, ...BAD_LOG], code: 127, shown: `--key ${MASK}` },
    { name: '-k and the key', args: ['-k', SECRET, ...BAD_LOG], code: 127, shown: `-k ${MASK}` },
    { name: 'the "=" form of --key', args: [`--key=${SECRET}`, ...BAD_LOG], code: 127, shown: `--key=${MASK}` },
    { name: 'the key as first argument', args: [SECRET, '--disable-dashboard', ...BAD_LOG], code: 127, shown: `${MASK} --disable-dashboard` },
  ];
  for (const c of cases) {
    test(`${c.name}: nowhere in the event body`, async () => {
      const { service, inst } = await setup(() => ({ status: 200, body: {} }));
      const qv = startQv(inst, c.args);
      const status = await qv.waitExit();
      assert.equal(status.code, c.code, qv.stdout + qv.stderr);
      const posts = service.requestsTo('/send_event_internal');
      assert.ok(posts.length >= 1);
      for (const post of posts) {
        assert.equal(post.raw.indexOf(SECRET), -1, post.raw.toString());
        assert.ok(post.body.data.cmdLineArgs.includes(c.shown), post.body.data.cmdLineArgs);
      }
    });
  }
});

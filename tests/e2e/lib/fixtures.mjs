// What a test file starts and must stop once it has run. Each start helper
// registers its own stop; after the file everything is stopped, last started
// first.
import net from 'node:net';
import { after, afterEach } from 'node:test';
import { FakeRepeater } from '../fakes/repeater.mjs';
import { FakeService } from '../fakes/service.mjs';

export const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

// Instances pushed here are stopped after each test: the next test's
// instance needs the fixed local ports (the control interface's).
export const running = [];
afterEach(async () => {
  for (const qv of running.splice(0)) await qv.stop();
});

// A fake repeater on `host`, stopped after the file.
export async function startRepeater(opts = {}, port = 0, host = '127.0.0.1') {
  const r = await new FakeRepeater(opts).listen(port, host);
  cleanups.push(() => r.close());
  return r;
}

// The service's "/proxy/port" answer for one ws repeater on loopback.
export function allocationFor(rep, extra = {}) {
  return {
    tunnelHostServers: ['127.0.0.1'],
    backupRepeaters: [false],
    port: [rep.port],
    wsPort: rep.port,
    protocolSequence: ['ws'],
    name: 'acct',
    user_id: 77,
    lti_id: 'lti-1',
    ...extra,
  };
}

// A fake service that hands out one tunnel to `rep` (no forks) and takes
// the tunnel's disconnect; stopped after the file.
export async function serviceFor(rep) {
  const svc = await new FakeService()
    .route('/proxy/get_forks', () => ({ forks: 1 }))
    .route('/proxy/port', () => allocationFor(rep))
    .route('/user/disconnect_tunnel', () => ({}))
    .listen();
  cleanups.push(() => svc.close());
  return svc;
}

// A loopback port nothing listens on (it was free a moment ago).
export async function closedPort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

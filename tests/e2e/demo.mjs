// A short demonstration of the executable on loopback: the test fakes stand
// in for the service and one repeater, the client asks for its tunnel,
// connects, carries one request of a "remote browser" to a local web server
// and back, and is stopped with Ctrl-C.
import { CODES, socksConnect } from './fakes/frames.mjs';
import { FakeRepeater } from './fakes/repeater.mjs';
import { FakeService } from './fakes/service.mjs';
import { httpServer } from './fakes/targets.mjs';
import { delay, install, startQv } from './lib/qv.mjs';

const repeater = await new FakeRepeater().listen(0);
const site = await httpServer('Hello from a private server\n');
const service = new FakeService()
  .route('/proxy/get_forks', () => ({ forks: 1 }))
  .route('/proxy/port', () => ({
    tunnelHostServers: ['127.0.0.1'],
    backupRepeaters: [false],
    port: [repeater.port],
    wsPort: repeater.port,
    protocolSequence: ['ws'],
    name: 'demo',
    user_id: 1,
  }));
await service.listen();
console.log(`demo: fake service on ${service.host}, fake repeater on 127.0.0.1:${repeater.port}`);

const inst = install({ qv_host: service.host });
const args = ['--key', 'demokey', '--disable-dashboard', '--disable-proxy-discovery'];
console.log(`demo: running ${inst.exe} ${args.join(' ')}\n`);
const qv = startQv(inst, args);
qv.child.stdout.pipe(process.stdout);
qv.child.stderr.pipe(process.stderr);

let status = 0;
try {
  await qv.waitFor('Press Ctrl-C to exit', { timeout: 20000 });
  const conn = await repeater.waitForConnection(1);
  console.log(`\ndemo: the service was asked ${service.requests.map((r) => `${r.method} ${r.path}`).join(', ')}`);
  console.log(`demo: the repeater accepted ${conn.request.path}`);

  // A remote browser's connection: SOCKS CONNECT on a new ref, then an HTTP
  // request; the answer comes back through the tunnel.
  const ref = 0x80000001;
  const bytesOn = () => Buffer.concat(conn.frames.filter((f) => f.ref === ref && f.code === CODES.DATA).map((f) => f.payload));
  conn.send(ref, CODES.DATA, socksConnect('127.0.0.1', site.port));
  await repeater.waitUntil(() => bytesOn().length >= 10, { what: 'the SOCKS reply' });
  conn.send(ref, CODES.DATA, Buffer.from(`GET /demo HTTP/1.1\r\nHost: 127.0.0.1:${site.port}\r\nConnection: close\r\n\r\n`));
  await repeater.waitUntil(() => bytesOn().includes('Hello from a private server'), { what: 'the answer' });
  const answer = bytesOn().subarray(10).toString();
  console.log(`demo: through the tunnel, GET /demo on 127.0.0.1:${site.port} answered:\n  ${answer.split('\r\n').join('\n  ')}`);
  await delay(Number(process.env.QV_DEMO_SECONDS || 1) * 1000);
  console.log('demo: sending Ctrl-C');
  qv.kill('SIGINT');
  const { code } = await qv.waitExit();
  console.log(`demo: QuorvaneLocal ended with exit code ${code}`);
} catch (e) {
  console.error(`demo: ${e.message}`);
  status = 1;
} finally {
  await qv.stop();
  await repeater.close();
  await site.close();
  await service.close();
  inst.cleanup();
}
process.exit(status);

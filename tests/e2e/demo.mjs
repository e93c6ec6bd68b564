// A short demonstration of the executable on loopback: the test fakes stand
// in for the service and one repeater, the client asks for its tunnel,
// connects, and is stopped with Ctrl-C.
import { FakeRepeater } from './fakes/repeater.mjs';
import { FakeService } from './fakes/service.mjs';
import { delay, install, startQv } from './lib/qv.mjs';

const repeater = await new FakeRepeater().listen(0);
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
  await service.close();
  inst.cleanup();
}
process.exit(status);

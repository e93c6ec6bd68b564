// A short demonstration of the executable on loopback.
import { delay, install, startQv } from './lib/qv.mjs';

const inst = install();
console.log(`demo: running ${inst.exe} --key demokey123 --disable-dashboard\n`);
const qv = startQv(inst, ['--key', 'demokey123', '--disable-dashboard', '--disable-proxy-discovery']);
qv.child.stdout.pipe(process.stdout);
qv.child.stderr.pipe(process.stderr);
await delay(Number(process.env.QV_DEMO_SECONDS || 3) * 1000);
console.log('\ndemo: sending Ctrl-C');
qv.kill('SIGINT');
const { code } = await qv.waitExit();
console.log(`demo: QuorvaneLocal ended with exit code ${code}`);
inst.cleanup();

// Runs every *.test.mjs file of this folder with Node's test runner, each in
// a private network namespace of its own (so the program's fixed ports are
// free and files can run side by side) and, where it can, a process
// namespace of its own (so that the program's search for its other
// instances sees only those of the same file).
//   node run.mjs [file-or-substring ...]
import { spawn, spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const filters = process.argv.slice(2);
const files = readdirSync(here)
  .filter((f) => f.endsWith('.test.mjs'))
  .filter((f) => filters.length === 0 || filters.some((x) => f.includes(path.basename(x))))
  .sort();

function namespaceWrapper() {
  const probe = (args) => spawnSync('unshare', [...args, 'true'], { stdio: 'ignore' }).status === 0;
  // A shell stays the namespace's first process and reaps what is left to it.
  if (probe(['--net', '--pid', '--fork', '--mount-proc'])) return ['unshare', '--net', '--pid', '--fork', '--mount-proc'];
  if (probe(['--net'])) return ['unshare', '--net'];
  if (probe(['--net', '--map-root-user'])) return ['unshare', '--net', '--map-root-user'];
  return null;
}

const wrapper = namespaceWrapper();
if (!wrapper) {
  console.error('e2e: cannot create a private network namespace (unshare --net); run as root or allow user namespaces');
  process.exit(1);
}

// Half the processors this run may use (its CPU affinity, not the machine's
// count): each file starts several processes of its own.
const cpus = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
const concurrency = Math.max(1, Math.min(files.length, Number(process.env.QV_E2E_JOBS) || Math.ceil(cpus / 2)));
const results = [];
let next = 0;

// The namespace's own ephemeral ports start above every fixed port the
// program (45454 to 45954) and these tests (up to 47011) listen on, so that
// no fake listening on port 0 and no outgoing connection takes one of them
// (a connection from a port to itself even succeeds).
const ABOVE_FIXED_PORTS = `{ echo '48000 60999' > /proc/sys/net/ipv4/ip_local_port_range; } 2> /dev/null`;

function runFile(file) {
  return new Promise((resolve) => {
    const started = Date.now();
    const script = `ip link set lo up && node --test --test-reporter=spec --test-timeout=${process.env.QV_E2E_TIMEOUT || 120000} "$0"`;
    const child = spawn(wrapper[0], [...wrapper.slice(1), 'sh', '-c', `${ABOVE_FIXED_PORTS}; ${script}`, path.join(here, file)], {
      cwd: here,
      env: process.env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('close', (code, signal) => {
      resolve({ file, ok: code === 0, code, signal, output, seconds: (Date.now() - started) / 1000 });
    });
  });
}

async function worker() {
  while (next < files.length) {
    const file = files[next++];
    const r = await runFile(file);
    results.push(r);
    process.stdout.write(`\n=== ${r.file} (${r.seconds.toFixed(1)} s) ${r.ok ? 'passed' : 'FAILED'}\n${r.output}`);
  }
}

await Promise.all(Array.from({ length: concurrency }, worker));
const failed = results.filter((r) => !r.ok);
console.log(`\ne2e: ${results.length - failed.length} of ${results.length} files passed`);
for (const f of failed) console.log(`e2e: FAILED ${f.file} (exit ${f.code ?? f.signal})`);
process.exit(failed.length ? 1 : 0);

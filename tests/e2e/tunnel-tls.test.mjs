// Secure repeater connections: the repeater's certificate must chain to a
// trusted root (the system's, or the extra CA file named by
// NODE_EXTRA_CA_CERTS) and name the host that was dialled.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { FakeRepeater } from './fakes/repeater.mjs';
import { startProbe } from './lib/probe.mjs';
import { cleanups } from './lib/fixtures.mjs';


// A private CA and a repeater certificate it signed, for 127.0.0.1 and
// repeater.test only.
let dir;
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-tls-'));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  const ssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  ssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Quorvane Test CA');
  ssl('req', ...ec, '-keyout', 'repeater.key', '-out', 'repeater.csr', '-subj', '/CN=repeater.test');
  fs.writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:repeater.test\n');
  ssl('x509', '-req', '-in', 'repeater.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'repeater.pem', '-days', '2', '-extfile', 'ext.cnf');
});

async function tlsRepeater() {
  const tls = { key: fs.readFileSync(path.join(dir, 'repeater.key')), cert: fs.readFileSync(path.join(dir, 'repeater.pem')) };
  const r = await new FakeRepeater({ tls }).listen(0, '127.0.0.1');
  cleanups.push(() => r.close());
  return r;
}

function probe(rep, host, env) {
  const p = startProbe(['--repeaters', host, '--wss-port', String(rep.port), '--protocols', 'wss', '--verbose', '4'], { env });
  cleanups.push(() => p.stop());
  return p;
}

describe('wss', () => {
  test('opens when the repeater\'s CA is trusted through NODE_EXTRA_CA_CERTS', async () => {
    const rep = await tlsRepeater();
    const p = probe(rep, '127.0.0.1', { NODE_EXTRA_CA_CERTS: path.join(dir, 'ca.pem') });
    const conn = await rep.waitForConnection(1);
    assert.match(conn.request.url, /^\/wss\/probekey\/8\.9\/10\.22\.1\/undefined\?reconnect=false$/);
    await p.waitSeam('onRepeaterConnection');
    conn.send(40, 3, Buffer.from('over tls'));
    const got = await p.waitSeam('gotTerminalData', (d) => d.ref === 40);
    assert.equal(got.detail.payload, 'over tls');
  });

  const refusals = [
    { name: 'an untrusted CA', host: '127.0.0.1', env: { NODE_EXTRA_CA_CERTS: undefined }, reason: /unable to get local issuer certificate/ },
    {
      name: 'an extra CA file that cannot be read',
      host: '127.0.0.1',
      env: { NODE_EXTRA_CA_CERTS: '/nonexistent/ca.pem' },
      reason: /unable to get local issuer certificate/,
      warning: /Ignoring extra certs from `\/nonexistent\/ca\.pem`, load failed/,
    },
    { name: 'a certificate for another name', host: 'localhost', env: () => ({ NODE_EXTRA_CA_CERTS: path.join(dir, 'ca.pem') }), reason: /hostname mismatch/i },
  ];
  for (const c of refusals) {
    test(`is refused with ${c.name}`, async () => {
      const rep = await tlsRepeater();
      const env = typeof c.env === 'function' ? c.env() : c.env;
      const p = probe(rep, c.host, env);
      const line = await p.waitFor(/Error on connection with error ([^\n]*?) (127\.0\.0\.1|localhost) with protocol/);
      assert.match(line[1], c.reason);
      if (c.warning) assert.match(p.stdout + p.stderr, c.warning);
      assert.equal(rep.upgrades.length, 0);
      assert.equal(p.seams('onRepeaterConnection').length, 0);
    });
  }
});

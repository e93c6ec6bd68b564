// Runs the test-only tunnel probe (built next to the executable), which
// drives repeater connection managers on their own and prints each call they
// make into the session, local forwarding, telemetry and the dashboard as
// "SEAM <name> <json>".
import { spawn } from 'node:child_process';
import path from 'node:path';
import { cleanups } from './fixtures.mjs';
import { QV_BIN, SeamProcess } from './qv.mjs';

export const PROBE_BIN = process.env.QV_TUNNEL_PROBE || path.join(path.dirname(QV_BIN), 'qv_tunnel_probe');

export class Probe extends SeamProcess {
  // Every seam call so far, optionally of one name: { name, detail }.
  seams(name) {
    return this.seamRecords(name);
  }

  // Resolves with the first call of `name` (after the first `skip` ones)
  // that satisfies `pred`.
  waitSeam(name, pred, opts) {
    return this.waitSeamRecord(name, pred, opts);
  }

  command(line) {
    this.child.stdin.write(line + '\n');
  }
}

// Starts the probe against fake repeaters listening on `port`.
export function startProbe(args, { env = {} } = {}) {
  const fullEnv = { ...process.env, ...env };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete fullEnv[k];
  const child = spawn(PROBE_BIN, args, { env: fullEnv, stdio: ['pipe', 'pipe', 'pipe'] });
  return new Probe(child);
}

// A probe with only the ws protocol against repeaters on `port`, stopped
// after the test file.
export function startWsProbe(port, extra = [], repeaters = '127.0.0.1') {
  const p = startProbe(['--repeaters', repeaters, '--ws-port', String(port), '--protocols', 'ws', ...extra]);
  cleanups.push(() => p.stop());
  return p;
}

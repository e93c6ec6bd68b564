// Starts a client whose tunnel is connected to the given repeaters, for the
// tests of local forwarding. Every test gets its client from startTunnel()
// alone, so that how the client is started can change in this one place.
//
// The worker runs in a test program built next to the executable
// (qv_tunnel_client): the executable's worker, start sequence, session and
// local forwarding, with the service's answers taken from QV_TEST_ALLOCATION
// (no forks, that allocation), and it prints what goes to the parts not there
// yet (the dashboard's network log, log records) and its counters on request.
// Once those parts exist, this helper can start the executable itself
// against a fake service whose "/proxy/port" answers with the same
// allocation, as one test in forwarding.test.mjs already does.
import path from 'node:path';
import { cleanups, startRepeater } from './fixtures.mjs';
import { QV_BIN, SeamProcess, install, startQv } from './qv.mjs';

export const TUNNEL_CLIENT_BIN = process.env.QV_TUNNEL_CLIENT || path.join(path.dirname(QV_BIN), 'qv_tunnel_client');

export class TunnelClient extends SeamProcess {
  // Calls into parts that are not there yet ("kavrel", "postLogsToMurlox"),
  // and the answers to "stats": their details.
  seams(name) {
    return this.seamRecords(name).map((r) => r.detail);
  }

  async waitSeam(name, pred, opts) {
    return (await this.waitSeamRecord(name, pred, opts)).detail;
  }

  // The counters of local forwarding and the process's memory.
  async stats() {
    const before = this.seams('stats').length;
    this.child.stdin.write('stats\n');
    await this.waitSeam('stats', () => this.seams('stats').length > before);
    return this.seams('stats')[before];
  }

  // Closes every local connection, as the tunnel's disconnect does.
  closeSockets() {
    this.child.stdin.write('closeSockets\n');
  }

  async stop() {
    await super.stop();
    this.installation?.cleanup();
  }
}

// Starts a client connected to the fake repeaters on `repeaterPort` (one
// per host in `hosts`) over plain WebSocket. `args` are the client's command
// line (an access key is added when none is given), `settings` its settings
// file, `allocation` fields of the service's allocation on top of the
// defaults (custom_socket_timeout, name, ...).
export function startTunnel({ repeaterPort, hosts = ['127.0.0.1'], args = [], settings = {}, allocation = {}, env = {} }) {
  const inst = install(settings, { binary: TUNNEL_CLIENT_BIN });
  const fullArgs = [...(args.includes('--key') ? [] : ['--key', 'e2etunnelkey1']), '--disable-dashboard', ...args];
  const alloc = {
    tunnelHostServers: hosts,
    backupRepeaters: hosts.map(() => false),
    port: [repeaterPort],
    wsPort: repeaterPort,
    wssPort: repeaterPort,
    protocolSequence: ['ws'],
    ...allocation,
  };
  const child = startQv(inst, fullArgs, { env: { QV_TEST_ALLOCATION: JSON.stringify(alloc), QV_TEST_SEAMS: '1', ...env } });
  const client = new TunnelClient(child.child);
  client.installation = inst;
  return client;
}

// What a repeater sees of one ref.
export const SOCKS_REPLY = Buffer.from([5, 0, 0, 1, 0, 0, 0, 0, 0, 0]);

export function refFrames(conn, ref) {
  return conn.frames.filter((f) => f.ref === ref);
}

export function refCodes(conn, ref) {
  return refFrames(conn, ref).map((f) => f.code);
}

// Waits until the ref has at least `n` frames; resolves with their codes.
export async function waitRefFrames(rep, conn, ref, n, { timeout = 15000 } = {}) {
  await rep.waitUntil(() => refFrames(conn, ref).length >= n, { timeout, what: `${n} frames on ref ${ref}` });
  return refCodes(conn, ref);
}

// The payload of every data frame after the reply, joined.
export function refData(conn, ref) {
  return Buffer.concat(
    refFrames(conn, ref)
      .filter((f) => f.code === 3)
      .slice(1)
      .map((f) => f.payload),
  );
}

export function refSummaries(conn, ref) {
  return refFrames(conn, ref)
    .filter((f) => f.code === 14)
    .map((f) => JSON.parse(f.payload.toString('utf8')));
}

// A fake repeater and a client whose tunnel is connected to it, both stopped
// after the test file; resolves once the client's connection is open.
export async function openTunnel({ args = [], settings = {}, allocation = {}, repeaterOptions } = {}) {
  const rep = await startRepeater(repeaterOptions);
  const client = startTunnel({ repeaterPort: rep.port, args, settings, allocation });
  cleanups.push(() => client.stop());
  const conn = await rep.waitForConnection(1);
  return { rep, client, conn };
}

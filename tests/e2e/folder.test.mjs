// Folder testing end to end: the executable started with "--folder" serves
// the folder on its folder server, and a remote browser reaches it through
// the tunnel by the folder host name: files byte for byte with their types,
// index files, the redirect of a folder, the 404 page, and nothing outside
// the folder or hidden in it.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { CODES, socksConnect } from './fakes/frames.mjs';
import { cleanups, serviceFor, startRepeater } from './lib/fixtures.mjs';
import { install, startQv } from './lib/qv.mjs';
import { rawExchange } from './lib/dashboard.mjs';
import { refCodes, refData, waitRefFrames } from './lib/tunnel.mjs';

const { DATA, END } = CODES;
const FOLDER_HOST = 'acct.quorvane.test';
const FOLDER_PORT = 45692;

let rep;
let conn;
let qv;
const logo = crypto.randomBytes(300 * 1024 + 7);
let nextRef = 500;

before(async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-folder-'));
  cleanups.push(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const site = path.join(tmp, 'site');
  fs.mkdirSync(path.join(site, 'sub'), { recursive: true });
  fs.mkdirSync(path.join(site, 'plain'));
  fs.writeFileSync(path.join(site, 'index.html'), '<!doctype html><h1>Folder home</h1>');
  fs.writeFileSync(path.join(site, 'app.js'), 'console.log("app");\n');
  fs.writeFileSync(path.join(site, 'logo.png'), logo);
  fs.writeFileSync(path.join(site, 'sub', 'index.htm'), 'sub index');
  fs.writeFileSync(path.join(site, '.env'), 'SECRET=1');
  fs.writeFileSync(path.join(tmp, 'outside.txt'), 'OUTSIDE-THE-FOLDER');
  fs.symlinkSync(path.join(tmp, 'outside.txt'), path.join(site, 'leak.txt'));
  fs.symlinkSync('app.js', path.join(site, 'alias.js'));

  rep = await startRepeater();
  const svc = await serviceFor(rep);
  const inst = install({ quorvane_server: svc.host, service_domain: 'quorvane.test' });
  cleanups.push(() => inst.cleanup());
  qv = startQv(inst, ['--key', 'e2efolderkey1', '--folder', site, '--disable-dashboard', '--disable-proxy-discovery']);
  cleanups.push(() => qv.stop());
  conn = await rep.waitForConnection(1);
  await qv.waitFor(`http://${FOLDER_HOST}`);
});

// One request through the tunnel to the folder host name; the answer as the
// folder server sent it.
async function fetchThroughTunnel(target, { method = 'GET', host = FOLDER_HOST, port = 80, hostHeader = host } = {}) {
  const ref = nextRef++;
  conn.send(ref, DATA, socksConnect(host, port));
  await waitRefFrames(rep, conn, ref, 1);
  conn.send(ref, DATA, Buffer.from(`${method} ${target} HTTP/1.1\r\nHost: ${hostHeader}\r\nConnection: close\r\n\r\n`, 'latin1'));
  await rep.waitUntil(() => refCodes(conn, ref).includes(END), { what: `the end of ref ${ref}` });
  const raw = refData(conn, ref);
  const headEnd = raw.indexOf('\r\n\r\n');
  assert.notEqual(headEnd, -1, `no HTTP head in ${raw.toString('latin1')}`);
  const [statusLine, ...lines] = raw.subarray(0, headEnd).toString('latin1').split('\r\n');
  const headers = {};
  for (const line of lines) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
  }
  return { status: Number(statusLine.split(' ')[1]), headers, body: raw.subarray(headEnd + 4) };
}

describe('the folder through the tunnel', () => {
  test('the start-up names the folder URL', () => {
    assert.match(qv.stdout, /You can now access your local HTML, CSS and JS file\(s\) in our remote browsers:/);
  });

  test('files arrive byte for byte, typed by extension and with their length', async () => {
    const cases = [
      { target: '/', type: 'text/html; charset=UTF-8', body: Buffer.from('<!doctype html><h1>Folder home</h1>') },
      { target: '/app.js?v=2', type: 'application/javascript; charset=UTF-8', body: Buffer.from('console.log("app");\n') },
      { target: '/logo.png', type: 'image/png', body: logo },
      { target: '/sub/', type: 'text/html; charset=UTF-8', body: Buffer.from('sub index') },
      { target: '/alias.js', type: 'application/javascript; charset=UTF-8', body: Buffer.from('console.log("app");\n') },
    ];
    for (const c of cases) {
      const r = await fetchThroughTunnel(c.target);
      assert.equal(r.status, 200, c.target);
      assert.equal(r.headers['content-type'], c.type, c.target);
      assert.equal(Number(r.headers['content-length']), c.body.length, c.target);
      assert.equal(r.headers['x-frame-options'], 'DENY');
      assert.equal(r.headers['cache-control'], 'no-store, max-age=0');
      assert.ok(r.body.equals(c.body), `${c.target}: body differs`);
    }
  });

  test('a folder without its "/" is redirected; a HEAD gets the head alone', async () => {
    const moved = await fetchThroughTunnel('/sub');
    assert.equal(moved.status, 301);
    assert.equal(moved.headers.location, '/sub/');
    const head = await fetchThroughTunnel('/logo.png', { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(Number(head.headers['content-length']), logo.length);
    assert.equal(head.body.length, 0);
  });

  test('missing files, other methods, hidden files and links that lead out get the 404 page', async () => {
    const cases = [
      { target: '/missing.html', text: 'Cannot GET /missing.html' },
      { target: '/plain/', text: 'Cannot GET /plain/' },
      { target: '/app.js', method: 'DELETE', text: 'Cannot DELETE /app.js' },
      { target: '/.env', text: 'Cannot GET /.env' },
      { target: '/leak.txt', text: 'Cannot GET /leak.txt' },
      { target: '/../outside.txt', text: 'Cannot GET /../outside.txt' },
      { target: '/%2e%2e/outside.txt', text: 'Cannot GET /%2e%2e/outside.txt' },
      { target: '/<b>x</b>', text: 'Cannot GET /&lt;b&gt;x&lt;/b&gt;' },
    ];
    for (const c of cases) {
      const r = await fetchThroughTunnel(c.target, { method: c.method });
      assert.equal(r.status, 404, c.target);
      assert.equal(r.headers['content-type'], 'text/html; charset=utf-8');
      assert.equal(r.headers['content-security-policy'], "default-src 'none'");
      assert.equal(r.headers['x-content-type-options'], 'nosniff');
      const body = r.body.toString('utf8');
      assert.ok(body.includes(c.text), `${c.target}: ${body}`);
      assert.ok(!body.includes('OUTSIDE-THE-FOLDER') && !body.includes('SECRET=1'), c.target);
    }
  });
});

describe('the names the folder server answers to', () => {
  test('through the tunnel: the folder host name, the loopback names and the loopback alias names', async () => {
    const cases = [
      { host: FOLDER_HOST, port: 80 },
      { host: FOLDER_HOST, port: 80, hostHeader: `${FOLDER_HOST.toUpperCase()}:80` },
      { host: 'localhost', port: FOLDER_PORT, hostHeader: `localhost:${FOLDER_PORT}` },
      { host: '127.0.0.1', port: FOLDER_PORT, hostHeader: `127.0.0.1:${FOLDER_PORT}` },
      { host: 'qv-local.quorvane.com', port: FOLDER_PORT },
    ];
    for (const c of cases) {
      const r = await fetchThroughTunnel('/app.js', c);
      assert.equal(r.status, 200, `${c.host} ${c.hostHeader ?? ''}`);
    }
    // The folder reached by its name, but the request names another site.
    for (const hostHeader of ['evil.test', `${FOLDER_HOST}:80.evil.test`]) {
      const foreign = await fetchThroughTunnel('/app.js', { hostHeader });
      assert.equal(foreign.status, 400, hostHeader);
      assert.ok(!foreign.body.toString('latin1').includes('console.log'), hostHeader);
    }
  });

  test('from this machine: a page whose own name points here reads nothing', async () => {
    const ask = (hosts) =>
      rawExchange(`GET /app.js HTTP/1.1\r\n${hosts.map((h) => `Host: ${h}\r\n`).join('')}Connection: close\r\n\r\n`, FOLDER_PORT);
    assert.match(await ask([`localhost:${FOLDER_PORT}`]), /^HTTP\/1\.1 200 /);
    const foreign = [
      [`evil.test:${FOLDER_PORT}`],
      ['127.0.0.1.evil.test'],
      // A port that is no port, a name that only ends in localhost.
      [`localhost:${FOLDER_PORT}.evil.test`],
      [`127.0.0.1:${FOLDER_PORT}x`],
      [`evillocalhost:${FOLDER_PORT}`],
      ['notlocalhost'],
      [''],
      [],
      [`localhost:${FOLDER_PORT}`, 'evil.test'],
    ];
    for (const hosts of foreign) assert.match(await ask(hosts), /^HTTP\/1\.1 400 /, hosts.join(' + ') || 'no Host');
  });
});

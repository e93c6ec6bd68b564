// The dashboard's web UI in a real browser (Debian's chromium, headless)
// against the executable, started without a key, with the fake service and
// its survey API, a fake repeater whose tunnelled connections reach a local
// target, and a fake proxy: the key screen and its proxy dialog, the
// diagnostics dialog, the network log, the settings form, the command line,
// the survey, the connect page framed by the service's pages, disconnect and
// the end. Each screen is saved as a screenshot in the build folder
// (QV_SCREENS_DIR to put them elsewhere).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { dualPort } from './fakes/dualport.mjs';
import { CODES, socksConnect } from './fakes/frames.mjs';
import { FakeProxy } from './fakes/proxy.mjs';
import { FakeService } from './fakes/service.mjs';
import { allocationFor, cleanups, startRepeater } from './lib/fixtures.mjs';
import { CONTROL_IDENTITY, QV_BIN, QvProcess, install, startQv, until } from './lib/qv.mjs';
import { screenshots } from './lib/screens.mjs';

const KEY = 'brwskey0123456789abc';
const WRONG_KEY = 'wrongkey0123456789ab';
const FOREIGN_KEY = 'evilkey0123456789abc';
const REFUSAL = 'This access key does not belong to any account';
const DASH = 'http://localhost:45454';
const STARTED = 'Starting configuration console on http://localhost:45454';
// The service's pages live under this domain (the settings say so); the
// browser finds its hosts on loopback.
const WEB_DOMAIN = 'qvtest.test';
const WEB_HOST = `www.${WEB_DOMAIN}`;
const SERVICE_PAGE = `https://app.${WEB_DOMAIN}/`;
const FOREIGN_PAGE = 'https://evil.example/';
// How the form and the command line show the key, which the client never
// hands out but to its own page's copy.
const SHOWN_KEY = `${KEY[0]}${'•'.repeat(6)}${KEY.slice(-3)}`;
const SURVEY_TOKEN = 'csrf-e2e-1';
// A local server that only the proxy can reach by this name.
const INTRANET = 'intranet.corp.internal';

const screensDir = process.env.QV_SCREENS_DIR || path.join(path.dirname(QV_BIN), 'screens', 'dashboard-browser');

let rep;
let svc;
let serviceHost;
let proxy;
let target;
let stub;
let settings;
let qv;
let browser;
let context;
let page;
// The command the command-line builder copied.
let commandLine;
const surveyRequests = [];
// The service drops the tunnel requests while this is set.
let serviceDown = false;
const pageErrors = [];

// A local target that answers every request with a short text.
async function targetServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ url: req.url, headers: req.headers });
    res.writeHead(200, { 'content-type': 'text/plain; charset=utf-8', 'x-target': 'e2e' });
    res.end(`hello from ${req.url}`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, requests, port: server.address().port };
}

// The service's survey API, reached by the page over HTTPS on the service's
// host: it always decides to ask, and takes every answer.
function surveyApi(req, res) {
  const chunks = [];
  req.on('data', (d) => chunks.push(d));
  req.on('end', () => {
    const cors = {
      'access-control-allow-origin': DASH,
      'access-control-allow-headers': 'content-type,x-csrftoken',
      'access-control-allow-methods': 'GET,POST',
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      return res.end();
    }
    const url = new URL(req.url, 'https://x');
    const body = Buffer.concat(chunks).toString('utf8');
    surveyRequests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers, body: body ? JSON.parse(body) : null });
    const answer = url.pathname.endsWith('/submit')
      ? { status: true, msg: 'Saved' }
      : { status: true, probability: 100, authenticity_token: SURVEY_TOKEN };
    res.writeHead(200, { ...cors, 'content-type': 'application/json' });
    res.end(JSON.stringify(answer));
  });
}

// The service's pages (and a foreign one), over HTTPS on the default port as
// the connect page's framing rule expects.
function pagesServer() {
  const tls = { key: fs.readFileSync(CONTROL_IDENTITY.key), cert: fs.readFileSync(CONTROL_IDENTITY.cert) };
  const server = https.createServer(tls, (req, res) => {
    const host = String(req.headers.host).split(':')[0];
    const html =
      host === `app.${WEB_DOMAIN}`
        ? `<!doctype html><title>service page</title><body style="font:16px sans-serif;padding:24px">
            <h3>A service page framing the connect page</h3><pre id="answer">waiting</pre>
            <iframe id="f" src="${DASH}/dashboard_connect" style="width:480px;height:80px;border:1px dashed #999"></iframe>
            <script>
              addEventListener('message', (e) => { document.getElementById('answer').textContent = e.origin + ' ' + e.data; });
              window.connectWith = (authToken, forceLocal) =>
                document.getElementById('f').contentWindow.postMessage({ authToken, forceLocal }, '*');
            </script></body>`
        : `<!doctype html><title>foreign page</title><body><pre id="answer">waiting</pre>
            <script>
              addEventListener('message', (e) => { document.getElementById('answer').textContent = e.origin + ' ' + e.data; });
              let w = null;
              window.openConnect = () => { w = window.open('${DASH}/dashboard_connect', 'connect'); };
              window.connectWith = (authToken, forceLocal) => w.postMessage({ authToken, forceLocal }, '*');
            </script></body>`;
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  return new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(443, '127.0.0.1', () => ok(server));
  });
}

// A folder whose xdg-open records the URL it was asked to open.
function browserOpenerStub() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-opener-'));
  const record = path.join(dir, 'opened');
  fs.writeFileSync(path.join(dir, 'xdg-open'), `#!/bin/sh\necho "$1" >> "${record}"\nexit 0\n`);
  fs.chmodSync(path.join(dir, 'xdg-open'), 0o755);
  return {
    env: { PATH: `${dir}:${process.env.PATH}`, BROWSER: undefined },
    opened: () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : []),
    cleanup: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

before(async () => {
  fs.rmSync(screensDir, { recursive: true, force: true });
  fs.mkdirSync(screensDir, { recursive: true });
  rep = await startRepeater();
  target = await targetServer();
  cleanups.push(() => new Promise((r) => target.server.close(r)));
  svc = new FakeService()
    .route('/proxy/get_forks', () => ({ forks: 1 }))
    .route('/proxy/port', (r) => {
      if (serviceDown) return 'drop';
      return r.body?.key === KEY ? allocationFor(rep) : { status: 403, body: { quorvane_message: REFUSAL, is_invalid_key: true } };
    })
    .route('/user/disconnect_tunnel', () => ({}))
    .route('/send_event_internal', () => ({}));
  const dual = await dualPort({ plain: svc.server, handler: surveyApi, tls: { key: fs.readFileSync(CONTROL_IDENTITY.key), cert: fs.readFileSync(CONTROL_IDENTITY.cert) } });
  serviceHost = dual.host;
  cleanups.push(() => svc.close(), () => dual.close());
  proxy = await new FakeProxy({
    route: (host, port) => (host === INTRANET ? { host: '127.0.0.1', port: target.port } : { host, port }),
  }).listen();
  cleanups.push(() => proxy.close());
  const pages = await pagesServer();
  cleanups.push(() => new Promise((r) => pages.close(r)));
  stub = browserOpenerStub();
  cleanups.push(() => stub.cleanup());
  settings = {
    qv_host: serviceHost,
    quorvane_server: serviceHost,
    event_host: serviceHost,
    web_host: WEB_HOST,
    service_domain: WEB_DOMAIN,
    staging_web_domain: `staging-${WEB_DOMAIN}`,
  };
  const inst = install(settings);
  cleanups.push(() => inst.cleanup());
  qv = startQv(inst, ['--disable-proxy-discovery'], { env: stub.env });
  cleanups.push(() => qv.stop());
  await qv.waitFor(STARTED);

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--ignore-certificate-errors',
      `--host-resolver-rules=MAP *.${WEB_DOMAIN} 127.0.0.1, MAP evil.example 127.0.0.1`,
    ],
  });
  cleanups.push(() => browser.close());
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(15000);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: DASH });
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
});

const screens = screenshots(screensDir);
const shot = (name, p = page) => screens.shot(p, name);
const clippedAt900 = (name) => screens.clippedAt900(page, name);

const allocations = () => svc.requestsTo('/proxy/port');
const lastConnection = () => rep.connections[rep.connections.length - 1];
const refFrames = (conn, ref) => conn.frames.filter((f) => f.ref === ref);
const refText = (conn, ref) =>
  Buffer.concat(refFrames(conn, ref).filter((f) => f.code === CODES.DATA).slice(1).map((f) => f.payload)).toString('utf8');

// A tunnelled connection as a remote browser makes it: CONNECT to the local
// target, one request, its answer; `beforeEnd` runs while it is still open;
// then the repeater ends it.
async function tunnelledRequest(ref, requestPath, { beforeEnd, host = '127.0.0.1', port = target.port } = {}) {
  const conn = lastConnection();
  conn.send(ref, CODES.DATA, socksConnect(host, port));
  await rep.waitUntil(() => refFrames(conn, ref).some((f) => f.code === CODES.DATA), { what: `the reply on ref ${ref}` }).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify({ n: rep.connections.length, closed: rep.connections.map((c) => c.closed), frames: refFrames(conn, ref).map((f) => [f.code, f.payload.toString()]), proxy: proxy.requests.map((r) => r.method + ' ' + r.target), out: qv.stdout.slice(-3000) })}`);
  });
  if (beforeEnd) await beforeEnd();
  conn.send(ref, CODES.DATA, Buffer.from(`GET ${requestPath} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`));
  await rep.waitUntil(() => refText(conn, ref).includes(`hello from ${requestPath}`), { what: `the answer on ref ${ref}` });
  conn.send(ref, CODES.END);
  return conn;
}

describe('the key screen', () => {
  test('opens in the browser with the page settings; a refused key shows the service message', async () => {
    await until(() => stub.opened().includes(`${DASH}/`), { what: 'the dashboard opened in the browser' });
    await page.goto(`${DASH}/`);
    await page.getByText('Welcome to Quorvane Local').waitFor();
    assert.equal(await page.locator('meta[name="qv-web-host"]').getAttribute('content'), WEB_HOST);
    assert.equal(await page.locator('meta[name="qv-web-domain"]').getAttribute('content'), WEB_DOMAIN);
    assert.equal(await page.locator('meta[name="qv-api-host"]').getAttribute('content'), serviceHost);
    assert.match(await page.locator('#documentation-link').getAttribute('href'), new RegExp(`^https://${WEB_HOST}/`));
    await shot('key');

    await page.locator('#access-key-input').fill(WRONG_KEY);
    await page.keyboard.press('Enter');
    await page.locator('.toastr', { hasText: REFUSAL }).waitFor();
    assert.ok(allocations().at(-1).body.key === WRONG_KEY, 'the service was asked with the typed key');
    await shot('key-refused');
  });

  test('the proxy dialog checks the port, then connects through the proxy', async () => {
    await page.locator('#access-key-input').fill(KEY);
    await page.getByRole('button', { name: 'Settings' }).click();
    const dialog = page.locator('#proxy-modal');
    await dialog.getByRole('radio', { name: 'Enter proxy host' }).check();
    await page.locator('#proxy-host-input').fill('127.0.0.1');
    await page.locator('#proxy-port-input').fill('65536');
    await page.getByText('Proxy Port must be a valid port').waitFor();
    await shot('proxy-dialog-bad-port');
    await page.locator('#proxy-port-input').fill(String(proxy.port));
    await dialog.getByRole('button', { name: 'Connect' }).click();
    await page.getByText('Tunnel Settings').waitFor();
    await rep.waitForConnection(1);
    assert.ok(allocations().at(-1).body.key === KEY, 'the service was asked with the typed key');

    // The client's own requests go through the proxy, and a remote browser's
    // connection to a host only the proxy knows reaches it there.
    assert.ok(proxy.requests.some((r) => r.target.endsWith('/proxy/port')));
    const conn = await tunnelledRequest(111, '/through-proxy', { host: INTRANET, port: 80 });
    assert.equal(conn, rep.connections[0]);
    assert.ok(proxy.connects.some((r) => r.target === `${INTRANET}:80`));
  });
});

describe('the dashboard screen', () => {
  test('the diagnostics dialog opens by itself and checks a local URL directly and through the proxy', async () => {
    const dialog = page.locator('#debug-utility-modal .modal-body');
    await dialog.waitFor();
    const url = `http://127.0.0.1:${target.port}/diagnostics`;
    await page.locator('#debug-url-input').fill(url);
    await page.keyboard.press('Enter');
    await dialog.getByText('HTTP Headers').waitFor();
    const headerRow = (name) => dialog.locator('tbody tr', { has: page.locator('td:first-child', { hasText: new RegExp(`^${name}$`) }) });
    assert.equal(await headerRow('x-target').locator('td').nth(1).innerText(), 'e2e');

    // Checked by the client itself: first directly, then through the proxy.
    await dialog.getByRole('button', { name: 'Yes' }).click();
    await dialog.locator('label[for="fancy-check-debugForceLocal"][role="checkbox"]').click();
    const direct = target.requests.length;
    const toTarget = (r) => r.target.includes(`127.0.0.1:${target.port}`);
    await dialog.getByRole('button', { name: 'Debug' }).click();
    await until(() => target.requests.length > direct, { what: 'the direct check' });
    await dialog.getByText('HTTP Headers').waitFor();
    assert.equal(proxy.requests.filter(toTarget).length, 0, 'the direct check went around the proxy');

    await dialog.locator('label[for="fancy-check-debugForceProxy"][role="checkbox"]').click();
    await dialog.getByRole('button', { name: 'Debug' }).click();
    await proxy.waitForRequests({ filter: toTarget });
    await dialog.getByText('HTTP Headers').waitFor();
    await dialog.getByRole('tab', { name: 'Raw HTML' }).click();
    await dialog.getByText('hello from /diagnostics').waitFor();
    await shot("debug-dialog-raw");
    await dialog.getByRole('tab', { name: 'Response' }).click();
    assert.equal(await headerRow('content-type').locator('td').nth(1).innerText(), 'text/plain; charset=utf-8');
    await shot('debug-dialog-proxy');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  test('the network log lists tunnelled connections as they open and end', async () => {
    const rows = page.locator('.log-table tbody tr');
    await tunnelledRequest(121, '/logged', {
      beforeEnd: () => rows.filter({ hasText: 'Open' }).first().waitFor(),
    });
    await page.getByText('Network Logs', { exact: true }).waitFor();
    await until(async () => (await rows.filter({ hasText: 'Open' }).count()) === 0 && (await rows.count()) >= 2, { what: 'the rows to end' });
    const cells = await rows.first().locator('td').allTextContents();
    // Newest first: the connection just made, ended with its byte counts.
    assert.deepEqual(cells.slice(0, 3), ['127.0.0.1', String(target.port), '127.0.0.1']);
    assert.deepEqual([cells[4], cells[5]], ['Success', 'No']);
    assert.ok(Number(cells[6]) > 0 && Number(cells[7]) > 0, `byte counts: ${cells}`);
    // The one before went through the proxy.
    const proxied = rows.filter({ hasText: INTRANET }).first().locator('td');
    const viaProxy = await proxied.allTextContents();
    assert.deepEqual([viaProxy[1], viaProxy[4], viaProxy[5]], ['80', 'Success', `127.0.0.1:${proxy.port}`]);
    // The column is narrow: the whole address shows on hover.
    assert.equal(await proxied.nth(5).getAttribute('title'), `127.0.0.1:${proxy.port}`);
    await shot('network-log');
    assert.deepEqual(await clippedAt900('network-log-900'), []);
  });

  test('a changed setting is sent and the tunnel reconnects with it', async () => {
    const left = page.locator('.left-section');
    const forceLocal = left.locator('label[for="fancy-check-forceLocal"][role="checkbox"]');
    assert.equal(await forceLocal.getAttribute('aria-checked'), 'false');
    const update = left.getByRole('button', { name: 'Update' });
    assert.equal(await update.isDisabled(), true);
    const before = allocations().length;
    const connections = rep.connections.length;
    await forceLocal.click();
    await shot('settings-changed');
    await update.click();
    await page.locator('.toastr', { hasText: 'Updated successfully' }).waitFor();
    const allocation = await svc.waitForRequest('/proxy/port', { count: before + 1 });
    assert.equal(allocation.body.force_local, 'true');
    assert.ok(allocation.body.key === KEY, 'the allocation carries the key');
    await rep.waitForConnection(connections + 1);
    await until(async () => (await forceLocal.getAttribute('aria-checked')) === 'true', { what: 'the form to show the new value' });
  });

  test('the key shows as the client shows it; Edit starts empty and Undo leaves it', async () => {
    const left = page.locator('.left-section');
    await left.getByText(SHOWN_KEY, { exact: true }).waitFor();
    await left.getByText('Edit', { exact: true }).click();
    const field = page.locator('#access-key-id');
    assert.equal(await field.inputValue(), '');
    assert.equal(await field.getAttribute('placeholder'), SHOWN_KEY);
    await field.fill('typedbutundone012345');
    await left.getByRole('button', { name: 'Undo' }).click();
    await field.waitFor({ state: 'detached' });
    await left.getByText(SHOWN_KEY, { exact: true }).waitFor();
  });

  test('the command line shows the key masked; the copied one carries it and everything else', async () => {
    const field = page.getByRole('textbox', { name: 'Command to run tunnel' });
    const shown = await field.inputValue();
    assert.ok(!shown.includes(KEY));
    const settings = `--force-local --proxy-host 127.0.0.1 --proxy-port ${proxy.port}`;
    assert.equal(shown, `./QuorvaneLocal --key ${SHOWN_KEY} ${settings}`);
    await page.locator('.clipboard-copy__btn').click();
    await page.locator('.toastr', { hasText: 'Command Copied' }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.ok(copied === `./QuorvaneLocal --key ${KEY} ${settings}`, 'the copied command holds the key and the settings');
    // Neither the page nor its storage holds the key.
    assert.equal(await field.inputValue(), shown);
    const html = await page.content();
    assert.ok(!html.includes(KEY), 'the key is nowhere on the page');
    const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.ok(!storage.includes(KEY), 'the key is in no web storage');
    await page.locator('.left-section').screenshot({ path: path.join(screensDir, 'cli-builder.png') });
    commandLine = copied;
  });
});

describe('the survey', () => {
  test('appears on the third form answer and submits the rating to the survey API', async () => {
    // The first answer came with the dashboard and the second after Update.
    await page.reload();
    const alert = page.getByRole('dialog', { name: 'Quorvane Survey' });
    await alert.getByText('Are you enjoying the new Quorvane Local experience?').waitFor();
    const ask = surveyRequests.find((r) => r.method === 'GET');
    assert.equal(ask.path, '/survey/api/v1/1');
    assert.match(ask.query.uid, /^[0-9a-f]+$/);
    await shot('survey');
    await alert.getByRole('button', { name: '10', exact: true }).click();
    await alert.getByText('Thank you for your response!').waitFor();
    const submit = await until(() => surveyRequests.find((r) => r.method === 'POST'), { what: 'the survey answer' });
    assert.equal(submit.path, '/survey/api/v1/1/submit');
    assert.equal(submit.headers['x-csrftoken'], SURVEY_TOKEN);
    assert.deepEqual(
      [submit.body.uid, submit.body.score, submit.body.message, submit.body.user_id, submit.body.product],
      [ask.query.uid, 10, '', 77, 'local'],
    );
    await shot('survey-thanks');
    await page.keyboard.press('Escape');
    await alert.waitFor({ state: 'detached' });
  });
});

describe('the settings after the survey', () => {
  test('a refused Update leaves every setting as it was', async () => {
    const left = page.locator('.left-section');
    const port = page.locator('#setting-proxyPort');
    assert.equal(await port.inputValue(), String(proxy.port));
    const before = allocations().length;
    await port.fill('99999');
    await left.getByRole('button', { name: 'Update' }).click();
    await page.locator('.toastr', { hasText: 'Invalid value for --proxy-port param' }).waitFor();
    await shot('update-refused');
    // After a reload the proxy is still there, and the tunnel was left alone.
    await page.reload();
    await page.getByText('Tunnel Settings').waitFor();
    await until(async () => (await page.locator('#setting-proxyPort').inputValue()) === String(proxy.port), { what: 'the proxy port kept' });
    assert.equal(await page.locator('#setting-proxyHost').inputValue(), '127.0.0.1');
    assert.equal(allocations().length, before);
    // A later successful Update keeps the proxy: the service is asked through it.
    const viaProxy = () => proxy.requests.filter((r) => r.target.endsWith('/proxy/port')).length;
    const proxiedBefore = viaProxy();
    const forceLocal = left.locator('label[for="fancy-check-forceLocal"][role="checkbox"]');
    await forceLocal.click();
    await left.getByRole('button', { name: 'Update' }).click();
    await page.locator('.toastr', { hasText: 'Updated successfully' }).waitFor();
    const allocation = await svc.waitForRequest('/proxy/port', { count: before + 1 });
    assert.equal(allocation.body.force_local, 'false');
    assert.ok(viaProxy() > proxiedBefore, 'the allocation went through the proxy');
    await until(async () => (await page.locator('#setting-proxyPort').inputValue()) === String(proxy.port), { what: 'the proxy port after Update' });
    // Back as it was for the tests after this one.
    await until(async () => (await forceLocal.getAttribute('aria-checked')) === 'false', { what: 'force local off' });
    await forceLocal.click();
    await left.getByRole('button', { name: 'Update' }).click();
    await svc.waitForRequest('/proxy/port', { count: before + 2 });
    await until(async () => (await forceLocal.getAttribute('aria-checked')) === 'true', { what: 'force local on again' });
  });
});

describe('the connect page', () => {
  test('takes a key from a service page and ignores a foreign one', async () => {
    const configurePosts = [];
    context.on('request', (r) => {
      if (r.method() === 'POST' && r.url() === `${DASH}/configure`) configurePosts.push(r.postDataJSON());
    });
    const foreign = await context.newPage();
    await foreign.goto(FOREIGN_PAGE);
    const popup = foreign.waitForEvent('popup');
    await foreign.evaluate(() => window.openConnect());
    const connectPage = await popup;
    await connectPage.waitForLoadState();
    // The message does arrive there; the page takes nothing from it.
    await connectPage.evaluate(() => {
      window.received = [];
      addEventListener('message', (e) => window.received.push(e.origin));
    });
    await foreign.evaluate((key) => window.connectWith(key, true), FOREIGN_KEY);
    await connectPage.waitForFunction((origin) => window.received.includes(origin), new URL(FOREIGN_PAGE).origin);

    const service = await context.newPage();
    await service.goto(SERVICE_PAGE);
    await service.frameLocator('#f').locator('body').waitFor({ state: 'attached' });
    const before = allocations().length;
    await service.evaluate((key) => window.connectWith(key, true), KEY);
    await service.locator('#answer', { hasText: `${DASH} {"status":true}` }).waitFor();
    await shot('connect-page', service);
    // Compared without printing the key, should it differ.
    assert.deepEqual(configurePosts.map((b) => ({ ...b, key: b.key === KEY })), [{ key: true, forceLocal: true }]);
    assert.equal(allocations().length, before + 1);
    assert.ok(!svc.requests.some((r) => r.raw.includes(FOREIGN_KEY)), 'the foreign key never reached the service');
    assert.equal(await foreign.locator('#answer').innerText(), 'waiting');
    await foreign.close();
    await service.close();
  });
});

describe('disconnect and stop', () => {
  test('disconnect asks first, then the status shows disconnected', async () => {
    await page.reload();
    await page.getByText('Tunnel Settings').waitFor();
    const before = svc.requestsTo('/user/disconnect_tunnel').length;
    await page.locator('#disconnect').click();
    await page.getByText('You are about to disconnect the Binary tunnel').waitFor();
    await shot('disconnect-confirmation');
    assert.equal(svc.requestsTo('/user/disconnect_tunnel').length, before);
    await page.getByRole('button', { name: 'Disconnect', exact: true }).last().click();
    await page.locator('#disconnect', { hasText: 'Reconnect' }).waitFor();
    await page.locator('.status-card--sticky').getByText('Disconnected').waitFor();
    await svc.waitForRequest('/user/disconnect_tunnel', { count: before + 1 });
    await rep.waitUntil(() => rep.connections.every((c) => c.closed), { what: 'the repeater connections to close' });
    await shot('dashboard-disconnected');
  });

  test('a reconnect that cannot reach the service asks for settings; a successful Update shows the state again', async () => {
    serviceDown = true;
    await page.locator('#disconnect', { hasText: 'Reconnect' }).click();
    await page.getByText('Please configure your binary first').waitFor();
    await shot('dashboard-config-error');
    // The key field starts empty: an Update without a typed key keeps the client's.
    assert.equal(await page.locator('#access-key-id').inputValue(), '');
    serviceDown = false;
    const before = allocations().length;
    const left = page.locator('.left-section');
    await left.locator('label[for="fancy-check-forceLocal"][role="checkbox"]').click();
    await left.getByRole('button', { name: 'Update' }).click();
    await page.locator('.toastr', { hasText: 'Updated successfully' }).waitFor();
    const allocation = await svc.waitForRequest('/proxy/port', { count: before + 1 });
    assert.ok(allocation.body.key === KEY, 'the client kept its key');
    await page.getByText('Please configure your binary first').waitFor({ state: 'detached' });
    await page.locator('.status-card--sticky').getByText('Connected').waitFor();
    await page.locator('#disconnect', { hasText: 'Disconnect' }).waitFor();
    // The network log opens with the new session's token.
    await page.getByText('No logs here').waitFor();
    await shot('dashboard-config-error-cleared');
    // Disconnect reads Idle at once.
    await page.locator('#disconnect').click();
    await page.getByRole('button', { name: 'Disconnect', exact: true }).last().click();
    await page.locator('#disconnect', { hasText: 'Reconnect' }).waitFor();
    assert.equal(await page.locator('.status-column__value').first().innerText(), 'Idle');
  });

  test('stop asks first, then the process ends', async () => {
    await page.locator('#kill-btn').click();
    await page.getByText('You are about to kill the Binary').waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByText('You are about to kill the Binary').waitFor({ state: 'detached' });
    assert.equal(qv.exitStatus, undefined);
    await page.locator('#kill-btn').click();
    await page.getByRole('button', { name: 'Kill', exact: true }).last().click();
    await page.getByText('Binary Killed!').waitFor();
    await shot('killed');
    assert.equal((await qv.waitExit()).code, 0);
    // The page says the client has stopped and offers nothing that needs it.
    await page.keyboard.press('Escape');
    await page.locator('.client-stopped', { hasText: 'QuorvaneLocal has stopped' }).waitFor();
    for (const id of ['#kill-btn', '#disconnect', '#debug-connectivity']) assert.equal(await page.locator(id).isDisabled(), true, id);
    await shot('client-stopped');
    assert.deepEqual(pageErrors, []);
  });
});

describe('the copied command', () => {
  test('pasted as it is, starts a client with the same settings', async () => {
    assert.ok(commandLine, 'a command was copied');
    const command = commandLine;
    const inst = install(settings);
    cleanups.push(() => inst.cleanup());
    const env = { ...process.env, PATH: stub.env.PATH };
    delete env.BROWSER;
    const child = new QvProcess(spawn('sh', ['-c', `exec ${command}`], { cwd: inst.dir, env, stdio: ['pipe', 'pipe', 'pipe'] }));
    cleanups.push(() => child.stop());
    const before = allocations().length;
    const connections = rep.connections.length;
    const allocation = await svc.waitForRequest('/proxy/port', { count: before + 1 });
    assert.ok(allocation.body.key === KEY, 'the allocation carries the key');
    assert.equal(allocation.body.force_local, 'true');
    await rep.waitForConnection(connections + 1);
    const viaProxy = proxy.connects.length;
    await tunnelledRequest(131, '/from-the-copied-command', { host: INTRANET, port: 80 });
    assert.ok(proxy.connects.slice(viaProxy).some((r) => r.target === `${INTRANET}:80`));

    // Its dashboard open in a tab, the client is ended with Ctrl-C: the tab
    // says so.
    const tab = await context.newPage();
    await until(async () => (await fetch(`${DASH}/status`).then((r) => r.ok).catch(() => false)), { what: 'the new dashboard' });
    await tab.goto(`${DASH}/`);
    await tab.locator('.status-card--sticky').getByText('Connected').waitFor();
    child.kill('SIGINT');
    assert.equal((await child.waitExit()).code, 0);
    await tab.locator('.client-stopped', { hasText: 'QuorvaneLocal has stopped' }).waitFor();
    await tab.locator('.status-card').getByText('Stopped').first().waitFor();
    assert.equal(await tab.locator('#disconnect').isDisabled(), true);
    assert.equal(await tab.locator('img:not([src^="data:"])').count(), 0, 'every icon is part of the page');
    await shot('client-stopped-ctrl-c', tab);
    await tab.close();
  });
});

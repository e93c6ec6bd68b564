// The dashboard's web UI (Debian's chromium, headless) against a client
// started with a key and an authenticating proxy while the service refuses
// it: the key screen says why the start failed, its settings dialog starts
// with the proxy the client holds, a connect from it keeps that proxy (the
// service is then reached through it) and Force Local; the settings form
// shows the proxy's credentials; the diagnostics dialog does not show an
// old answer as the new one; and once the client has stopped nothing that
// needs it looks usable. Screenshots at 1280 and 900 px go to the build
// folder (QV_SCREENS_DIR to put them elsewhere).
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { FakeProxy } from './fakes/proxy.mjs';
import { FakeService } from './fakes/service.mjs';
import { STARTED, browserStub } from './lib/dashboard.mjs';
import { allocationFor, cleanups, startRepeater } from './lib/fixtures.mjs';
import { QV_BIN, install, startQv, until } from './lib/qv.mjs';
import { screenshots } from './lib/screens.mjs';

const KEY = 'heldkey0123456789abc';
const PROXY_USER = 'proxyuser';
const PROXY_PASS = 'proxy-secret-7';
const DASH = 'http://localhost:45454';
const screensDir = process.env.QV_SCREENS_DIR || path.join(path.dirname(QV_BIN), 'screens', 'dashboard-held-settings');

let rep;
let svc;
let proxy;
let target;
let qv;
let browser;
let page;
// The service answers the tunnel requests with 500 while this is set.
let refusing = true;
// A request to the target's /slow waits until this is called.
let releaseSlow = null;
// The configure requests the page sent.
const configurePosts = [];
const pageErrors = [];

before(async () => {
  fs.rmSync(screensDir, { recursive: true, force: true });
  fs.mkdirSync(screensDir, { recursive: true });
  rep = await startRepeater();
  svc = new FakeService()
    .route('/proxy/get_forks', () => ({ forks: 1 }))
    .route('/proxy/port', (r) => (refusing ? { status: 500, body: {} } : r.body?.key === KEY ? allocationFor(rep) : { status: 401, body: {} }))
    .route('/user/disconnect_tunnel', () => ({}))
    .route('/send_event_internal', () => ({}));
  await svc.listen();
  cleanups.push(() => svc.close());
  proxy = await new FakeProxy({ auth: { user: PROXY_USER, password: PROXY_PASS } }).listen();
  cleanups.push(() => proxy.close());
  target = http.createServer((req, res) => {
    const answer = () => {
      res.writeHead(200, { 'content-type': 'text/plain', 'x-answer': req.url.slice(1) });
      res.end(`answer of ${req.url}`);
    };
    if (req.url === '/slow') releaseSlow = answer;
    else answer();
  });
  await new Promise((r) => target.listen(0, '127.0.0.1', r));
  cleanups.push(() => new Promise((r) => (target.closeAllConnections(), target.close(r))));
  const stub = browserStub(0);
  cleanups.push(() => stub.cleanup());
  const inst = install({ qv_host: svc.host, quorvane_server: svc.host, event_host: svc.host });
  cleanups.push(() => inst.cleanup());
  qv = startQv(
    inst,
    ['--key', KEY, '--proxy-host', '127.0.0.1', '--proxy-port', String(proxy.port), '--proxy-user', PROXY_USER,
      '--proxy-pass', PROXY_PASS, '--disable-proxy-discovery'],
    { env: stub.env },
  );
  cleanups.push(() => qv.stop());
  await qv.waitFor(STARTED);
  await until(() => stub.opened().includes(`${DASH}/`), { what: 'the dashboard opened for the failed start' });

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  cleanups.push(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(15000);
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url() === `${DASH}/configure`) configurePosts.push(r.postDataJSON());
  });
});

const screens = screenshots(screensDir);
const shot = (name) => screens.shot(page, name);
// The same view half a laptop screen wide: nothing cut off at the right.
async function at900(name) {
  assert.deepEqual(await screens.clippedAt900(page, name), [], `cut off at 900 px in ${name}`);
}

const allocations = () => svc.requestsTo('/proxy/port');
// Allocation requests that went through the proxy, with its credentials.
const viaProxy = () => proxy.requests.filter((r) => r.target.endsWith('/proxy/port') && r.headers['proxy-authorization']).length;
const statusValue = (caption) => page.locator('.status-column', { hasText: caption }).locator('.status-column__value');
const forceLocal = () => page.locator('.left-section label[for="fancy-check-forceLocal"][role="checkbox"]');

async function connectFromKeyScreen() {
  await page.locator('#access-key-input').fill(KEY);
  await page.keyboard.press('Enter');
  await page.getByText('Tunnel Settings').waitFor();
}

describe('a client whose own start failed', () => {
  test('the key screen says why, with its help', async () => {
    await page.goto(`${DASH}/`);
    await page.getByText('Welcome to Quorvane Local').waitFor();
    const reason = `Could not connect to ${svc.host}! Response Code : 500`;
    await page.locator('.key-screen__failure', { hasText: reason }).waitFor();
    await page.getByText('Need help connecting to Local?').waitFor();
    await page.getByText('Is your network restricted by an enterprise firewall or proxy?').waitFor();
    await shot('key-start-failed');
    await at900('key-start-failed-900');
  });

  test('the settings dialog starts with the proxy the client holds, its password only shown', async () => {
    await page.locator('#access-key-input').fill(KEY);
    await page.getByRole('button', { name: 'Settings' }).click();
    const dialog = page.locator('#proxy-modal');
    assert.equal(await dialog.getByRole('radio', { name: 'Enter proxy host' }).isChecked(), true);
    assert.equal(await page.locator('#proxy-host-input').inputValue(), '127.0.0.1');
    assert.equal(await page.locator('#proxy-port-input').inputValue(), String(proxy.port));
    assert.equal(await page.locator('#proxy-user-input').inputValue(), PROXY_USER);
    assert.equal(await page.locator('#proxy-pass-input').inputValue(), '');
    assert.equal(await page.locator('#proxy-pass-input').getAttribute('placeholder'), '•'.repeat(PROXY_PASS.length));
    assert.equal(await dialog.locator('label[for="proxy-auth-visible"][role="checkbox"]').getAttribute('aria-checked'), 'true');
    assert.ok(!(await page.content()).includes(PROXY_PASS), 'the password is nowhere on the page');
    await shot('key-dialog-held-proxy');
    await at900('key-dialog-held-proxy-900');
    await page.keyboard.press('Escape');
    await dialog.locator('.modal-body').waitFor({ state: 'detached' });
  });

  test('a connect with the key keeps the proxy: the service is reached through it', async () => {
    refusing = false;
    const before = viaProxy();
    await connectFromKeyScreen();
    await rep.waitForConnection(1);
    assert.ok(viaProxy() > before, 'the allocation went through the held proxy with its credentials');
    assert.ok(allocations().at(-1).body.key === KEY, 'the service was asked with the typed key');
    const sent = configurePosts.at(-1);
    assert.ok(sent.key === KEY, 'the key typed was sent');
    assert.deepEqual([sent.proxyHost, sent.proxyPort, sent.proxyUser, 'proxyPass' in sent], ['127.0.0.1', String(proxy.port), PROXY_USER, false]);
    assert.ok(!JSON.stringify(configurePosts).includes('•'), 'nothing the page was shown went back');
    // The diagnostics dialog opens by itself on a first visit.
    const debugDialog = page.locator('#debug-utility-modal .modal-body');
    await debugDialog.waitFor();
    await page.keyboard.press('Escape');
    await debugDialog.waitFor({ state: 'detached' });
    await until(async () => (await statusValue('PROXY HOST').innerText()) === '127.0.0.1', { what: 'the proxy host shown' });
  });
});

describe('the dashboard of the client', () => {
  test('"Proxy requires password" is checked and shows the held user', async () => {
    const box = page.locator('.left-section label[for="fancy-check-proxyCredentialsCheck"][role="checkbox"]');
    assert.equal(await box.getAttribute('aria-checked'), 'true');
    assert.equal(await page.locator('#setting-proxyUser').inputValue(), PROXY_USER);
    assert.equal(await page.locator('#setting-proxyPass').inputValue(), '');
    await shot('dashboard-held-credentials');
    await at900('dashboard-held-credentials-900');
  });

  test('Force Local survives a disconnect, a reload and a connect from the key screen', async () => {
    const before = allocations().length;
    await forceLocal().click();
    await page.locator('.left-section').getByRole('button', { name: 'Update' }).click();
    await page.locator('.toastr', { hasText: 'Updated successfully' }).waitFor();
    assert.equal((await svc.waitForRequest('/proxy/port', { count: before + 1 })).body.force_local, 'true');

    await page.locator('#disconnect').click();
    await page.getByRole('button', { name: 'Disconnect', exact: true }).last().click();
    await page.locator('#disconnect', { hasText: 'Reconnect' }).waitFor();
    await page.reload();
    await page.getByText('Welcome to Quorvane Local').waitFor();
    // A stop the user asked for is no failure.
    assert.equal(await page.locator('.key-screen__failure').count(), 0);
    const proxied = viaProxy();
    await connectFromKeyScreen();
    const allocation = await svc.waitForRequest('/proxy/port', { count: before + 2 });
    assert.equal(allocation.body.force_local, 'true');
    assert.ok(viaProxy() > proxied, 'still through the proxy');
    await until(async () => (await forceLocal().getAttribute('aria-checked')) === 'true', { what: 'Force Local shown on' });
    assert.equal(await statusValue('FORCE LOCAL').innerText(), 'ON');
  });

  test('the diagnostics dialog shows no old answer while a new URL is tested', async () => {
    await page.locator('#debug-connectivity').click();
    const dialog = page.locator('#debug-utility-modal .modal-body');
    await page.locator('#debug-url-input').fill(`http://127.0.0.1:${target.address().port}/fast`);
    await page.keyboard.press('Enter');
    await dialog.getByText('x-answer').waitFor();
    await page.locator('#debug-url-input').fill(`http://127.0.0.1:${target.address().port}/slow`);
    await page.keyboard.press('Enter');
    await until(() => releaseSlow, { what: 'the slow request at the target' });
    assert.equal(await dialog.getByText('HTTP Headers').count(), 0, 'the old answer is not shown while the test runs');
    await shot('debug-dialog-testing');
    releaseSlow();
    await dialog.getByText('slow', { exact: true }).waitFor();
    await shot('debug-dialog-new-answer');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });
});

describe('a client that has stopped', () => {
  test('nothing that needs it looks usable', async () => {
    await page.locator('#kill-btn').click();
    await page.getByRole('button', { name: 'Kill', exact: true }).last().click();
    assert.equal((await qv.waitExit()).code, 0);
    await page.keyboard.press('Escape');
    await page.locator('.client-stopped').waitFor();
    const edit = page.locator('.settings-item__edit');
    assert.equal(await edit.getAttribute('aria-disabled'), 'true');
    assert.equal(await edit.evaluate((e) => getComputedStyle(e).cursor), 'not-allowed');
    assert.notEqual(await edit.evaluate((e) => getComputedStyle(e).color), 'rgb(0, 96, 193)', 'not drawn as a link');
    const box = page.locator('.left-section label[for="fancy-check-proxyCredentialsCheck"][role="checkbox"]');
    assert.equal(await box.getAttribute('aria-disabled'), 'true');
    assert.ok(Number(await box.evaluate((e) => getComputedStyle(e).opacity)) < 1, 'drawn as disabled');
    await box.click({ force: true });
    assert.equal(await box.getAttribute('aria-checked'), 'true', 'the box does not change');
    await shot('client-stopped');
    await at900('client-stopped-900');
    assert.deepEqual(pageErrors, []);
  });
});

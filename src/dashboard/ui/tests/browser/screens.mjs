// Drives every screen of the web UI in Debian's chromium and saves one
// screenshot per screen and state.
//
//   node tests/browser/screens.mjs [out-dir]
//
// By default it serves the built UI (QV_UI_DIST, else dist/) from a small
// static server on loopback and answers the dashboard server's API with the
// fixtures of fixtures.mjs. The page reaches the API only through the routes
// below, so pointing QV_DASHBOARD_URL at a running executable's dashboard
// ("http://localhost:45454") and leaving out the fixtures (QV_FIXTURES=0)
// drives the real server with the same steps.
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, readFile, rm, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import * as F from './fixtures.mjs';

const here = new URL('.', import.meta.url).pathname;
const dist = resolve(process.env.QV_UI_DIST || join(here, '../../dist'));
const outDir = resolve(process.argv[2] || join(here, 'screens'));
const useFixtures = process.env.QV_FIXTURES !== '0';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'application/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png', '.jpg': 'image/jpeg',
  '.ico': 'image/x-icon', '.woff2': 'font/woff2', '.txt': 'text/plain; charset=utf-8',
};

// The built files, served as the dashboard server serves them.
function serveDist() {
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const name = path === '/' ? 'index.html' : path === '/dashboard_connect' ? 'dashboard_connect.html' : normalize(path).slice(1);
    try {
      const body = await readFile(join(dist, name));
      res.writeHead(200, { 'Content-Type': TYPES[extname(name)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"status":false,"msg":"Page not found"}');
    }
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

const json = (route, body, status = 200) =>
  route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });

// The dashboard API for one scenario; `api` members override the defaults.
async function mockApi(page, api = {}) {
  const seen = [];
  await page.route(/\/(status|configure|authorize|disconnect|reconnect|kill|send_event)(\?.*)?$/, async (route) => {
    const url = new URL(route.request().url());
    const name = url.pathname.slice(1);
    const method = route.request().method();
    seen.push({ method, name, search: url.search, body: route.request().postData() });
    const handler = api[`${method} /${name}`];
    if (handler) return handler(route, url);
    if (name === 'send_event') return json(route, { status: true });
    if (name === 'status') return json(route, F.status.connected);
    if (name === 'configure' && method === 'GET')
      return json(route, url.searchParams.get('subset') === 'proxy' ? F.proxyForm : F.dashboardForm);
    return json(route, { status: true });
  });
  await page.routeWebSocket(/:45954\//, (ws) => {
    if (api.ws) api.ws(ws);
  });
  return seen;
}

async function main() {
  await stat(join(dist, 'index.html')).catch(() => {
    throw new Error(`no built UI in ${dist}: run "npm run build" (or set QV_UI_DIST)`);
  });
  await rm(outDir, { recursive: true, force: true });
  await mkdir(outDir, { recursive: true });
  const server = useFixtures ? await serveDist() : null;
  const base = process.env.QV_DASHBOARD_URL || `http://127.0.0.1:${server.address().port}`;
  const profile = await mkdtemp(join(tmpdir(), 'qv-ui-browser-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 800 },
  });
  context.setDefaultTimeout(10000);
  const foreign = [];
  context.on('request', (r) => {
    const u = new URL(r.url());
    if (!['127.0.0.1', 'localhost'].includes(u.hostname) && !u.protocol.startsWith('data')) foreign.push(r.url());
  });
  const shots = [];
  const shot = async (page, name) => {
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(350); // let slide and flash transitions finish
    await page.screenshot({ path: join(outDir, `${name}.png`) });
    shots.push(name);
  };
  const fresh = async (api) => {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const seen = useFixtures ? await mockApi(page, api) : [];
    return { page, seen, errors };
  };

  try {
    // Key screen, its validation and the settings dialog.
    {
      const { page, seen, errors } = await fresh({ 'GET /status': (r) => json(r, F.status.disconnected) });
      await page.goto(`${base}/`);
      await page.getByText('Welcome to Quorvane Local').waitFor();
      await shot(page, 'key');
      const key = page.locator('#access-key-input');
      await key.fill(F.KEY.slice(0, 19));
      await page.getByText('Access Key should be 20 characters long').waitFor();
      await shot(page, 'key-invalid');
      await key.fill(F.KEY);
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.locator('#proxy-modal .modal-body').waitFor();
      await page.locator('#proxy-modal .btn-disabled-wrapper').click();
      await page.getByText('Proxy Host is not allowed to be empty').waitFor();
      await page.locator('#proxy-port-input').fill('65536');
      await page.getByText('Proxy Port must be a valid port').waitFor();
      await shot(page, 'proxy-dialog-errors');
      await page.locator('#proxy-host-input').fill('proxy.corp.example');
      await page.locator('#proxy-port-input').fill('3128');
      await page.getByText('Enable advanced flags').click();
      await page.locator('#advanced-config-text').fill('--force-local');
      await shot(page, 'proxy-dialog');
      await page.getByRole('radio', { name: 'Select PAC file' }).check();
      // Two files dropped at once: a drop zone takes one.
      await page.locator('.pac-zone').evaluate((zone) => {
        const dt = new DataTransfer();
        dt.items.add(new File(['function FindProxyForURL(){return "DIRECT"}'], 'office.pac'));
        dt.items.add(new File(['x'], 'home.pac'));
        zone.dispatchEvent(new DragEvent('dragenter', { bubbles: true, dataTransfer: dt }));
        zone.dispatchEvent(new DragEvent('drop', { bubbles: true, dataTransfer: dt }));
      });
      await page.getByText('Please select only one file').waitFor();
      await shot(page, 'proxy-dialog-pac-refused');
      await page.keyboard.press('Escape');
      assert.equal(errors.length, 0, errors.join('\n'));
      assert.ok(seen.some((s) => s.name === 'configure' && s.search === '?subset=proxy'));
      await page.close();
    }
    // A configure request that fails: toast, help box and failure panel.
    {
      const { page } = await fresh({
        'GET /status': (r) => json(r, F.status.disconnected),
        'POST /configure': (r) => json(r, { status: false, msg: '[CONN_FAIL:4002] Could not connect to local.quorvane.com. Please verify your proxy settings.' }, 400),
      });
      await page.goto(`${base}/`);
      await page.locator('#access-key-input').fill(F.KEY);
      await page.keyboard.press('Enter');
      await page.getByText('Is your network restricted by an enterprise firewall or proxy?').waitFor();
      await shot(page, 'key-connection-failed');
      await page.close();
    }
    // Dashboard: connected, with the network log filling up.
    {
      const { page, errors } = await fresh({
        ws: (ws) => {
          for (const m of F.networkLog) ws.send(typeof m === 'string' ? m : JSON.stringify(m));
        },
      });
      await page.goto(`${base}/`);
      await page.getByText('Tunnel Settings').waitFor();
      await page.getByText('Network Logs', { exact: true }).waitFor();
      const rows = page.locator('.log-table tbody tr');
      await assert.doesNotReject(rows.nth(3).waitFor());
      assert.deepEqual(await rows.locator('td:first-child').allInnerTexts(), [
        'staging.example.test', 'api.internal.example', 'localhost', 'localhost',
      ]);
      assert.equal(await page.locator('img[src="x"]').count(), 0, 'the folder note is drawn as markup');
      await shot(page, 'dashboard-connected');
      await page.getByText('Proxy requires password').click();
      await page.getByText('Show More').click();
      await shot(page, 'dashboard-settings-more');
      await page.locator('#kill-btn').click();
      await page.getByText('You are about to kill the Binary').waitFor();
      await shot(page, 'kill-confirmation');
      await page.keyboard.press('Escape');
      await page.locator('#disconnect').click();
      await page.getByText('You are about to disconnect the Binary tunnel').waitFor();
      await shot(page, 'disconnect-confirmation');
      await page.getByRole('button', { name: 'Disconnect', exact: true }).last().click();
      await page.locator('#disconnect', { hasText: 'Reconnect' }).waitFor();
      await shot(page, 'dashboard-disconnected');
      assert.equal(errors.length, 0, errors.join('\n'));
      await page.close();
    }
    // Dashboard: a reconnect under way, then one that fails.
    {
      let answer;
      const pending = new Promise((ok) => {
        answer = ok;
      });
      const { page } = await fresh({
        'POST /disconnect': (r) => json(r, { status: true }),
        'POST /reconnect': async (r) => {
          await pending;
          return json(r, { status: false, msg: 'Tunnel allocation refused' }, 400);
        },
        ws: (ws) => ws.close({ code: 1006 }),
      });
      await page.goto(`${base}/`);
      await page.locator('#disconnect').click();
      await page.getByRole('button', { name: 'Disconnect', exact: true }).last().click();
      await page.locator('#disconnect', { hasText: 'Reconnect' }).click();
      await page.locator('.status-card--sticky').getByText('Connecting').waitFor();
      await shot(page, 'dashboard-connecting');
      answer();
      await page.locator('.status-card--sticky').getByText('Failed').waitFor();
      await shot(page, 'dashboard-failed');
      await page.close();
    }
    // The configuration-error state: a reconnect that cannot reach the service.
    {
      const { page } = await fresh({
        'GET /status': (r) => json(r, { ...F.status.connected }),
        'POST /disconnect': (r) => json(r, { status: true }),
        'POST /reconnect': (r) => json(r, { status: false, msg: '[CONN_FAIL:4002] Could not connect to local.quorvane.com. Please verify your proxy settings.' }, 400),
      });
      await page.goto(`${base}/`);
      await page.locator('#disconnect').click();
      await page.getByRole('button', { name: 'Disconnect', exact: true }).last().click();
      await page.locator('#disconnect', { hasText: 'Reconnect' }).click();
      await page.getByText('Please configure your binary first').waitFor();
      await shot(page, 'dashboard-config-error');
      await page.close();
    }
    // A status request that fails.
    {
      const { page } = await fresh({ 'GET /status': (r) => json(r, { status: false, msg: 'Internal Server Error' }, 500) });
      await page.goto(`${base}/`);
      await page.getByText('Internal Server Error').waitFor();
      await shot(page, 'status-error');
      await page.close();
    }
    // The connect page in a frame of a dashboard page: a message from the
    // dashboard's own origin is answered with the connection state.
    if (useFixtures) {
      const { page, seen } = await fresh({ 'POST /configure': (r) => json(r, { status: true }) });
      await page.route('http://localhost:45454/**', async (route) => {
        const url = new URL(route.request().url());
        if (url.pathname === '/configure') return route.fallback();
        if (url.pathname === '/host') {
          return route.fulfill({
            contentType: 'text/html',
            body: `<!doctype html><title>host</title><body style="font:16px sans-serif;padding:24px">
              <h3>A page framing the connect page</h3><pre id="answer">waiting…</pre>
              <iframe id="f" src="/dashboard_connect" style="width:480px;height:80px;border:1px dashed #999"></iframe>
              <script>
                addEventListener('message', (e) => { document.getElementById('answer').textContent = 'answer from ' + e.origin + ': ' + e.data; });
                document.getElementById('f').onload = () => {
                  const w = document.getElementById('f').contentWindow;
                  w.postMessage({ authToken: 'ignored-no-forceLocal' }, '*');
                  w.postMessage({ authToken: '${F.KEY}', forceLocal: true }, '*');
                };
              </script></body>`,
          });
        }
        return route.fulfill({ response: await page.request.fetch(`${base}${url.pathname}`) });
      });
      await page.goto('http://localhost:45454/host');
      await page.getByText('answer from http://localhost:45454: {"status":true}').waitFor();
      const posts = seen.filter((s) => s.name === 'configure' && s.method === 'POST');
      assert.equal(posts.length, 1);
      assert.deepEqual(JSON.parse(posts[0].body), { key: F.KEY, forceLocal: true });
      const stored = await page.frameLocator('#f').locator('body').evaluate(() => localStorage.getItem('quorvane-local-config'));
      assert.equal(stored, '{"forceLocal":true}');
      await shot(page, 'connect-page');
      await page.close();
    }
    assert.deepEqual(foreign, [], 'the page loaded something from another host');
  } finally {
    await context.close();
    await rm(profile, { recursive: true, force: true });
    server?.close();
  }
  console.log(`screens: ${shots.length} screenshots in ${outDir}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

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
import { clippedAtRight } from './layout.mjs';

const here = new URL('.', import.meta.url).pathname;
const dist = resolve(process.env.QV_UI_DIST || join(here, '../../dist'));
const outDir = resolve(process.argv[2] || join(here, 'screens'));
const useFixtures = process.env.QV_FIXTURES !== '0';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'application/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png', '.jpg': 'image/jpeg',
  '.ico': 'image/x-icon', '.woff2': 'font/woff2', '.txt': 'text/plain; charset=utf-8',
};

// The page settings the server writes into the pages, as the dashboard server
// does from the program's settings.
const PAGE_SETTINGS = { 'qv-web-host': 'web.example.test' };
const fillSettings = (html) =>
  html.replace(/(<meta name="(qv-[a-z-]+)" content=")[^"]*(")/g, (whole, head, name, tail) =>
    name in PAGE_SETTINGS ? `${head}${PAGE_SETTINGS[name]}${tail}` : whole);

// The built files, served as the dashboard server serves them.
function serveDist() {
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const name = path === '/' ? 'index.html' : path === '/dashboard_connect' ? 'dashboard_connect.html' : normalize(path).slice(1);
    try {
      let body = await readFile(join(dist, name));
      if (name.endsWith('.html')) body = fillSettings(body.toString('utf8'));
      res.writeHead(200, { 'Content-Type': TYPES[extname(name)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"status":false,"msg":"Page not found"}');
    }
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

const json = (route, body, status = 200, headers = {}) =>
  route.fulfill({ status, contentType: 'application/json', headers, body: JSON.stringify(body) });

// The service's survey API, reached from the page on the host the settings
// form names.
const SURVEY_API = `https://${F.dashboardForm.host}/survey/api/v1/`;
const CORS = { 'access-control-allow-origin': '*', 'access-control-allow-headers': 'content-type,x-csrftoken' };

// The dashboard API for one scenario; `api` members override the defaults.
async function mockApi(page, api = {}) {
  const seen = [];
  await page.route(`${SURVEY_API}**`, async (route) => {
    const req = route.request();
    if (req.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: CORS });
    seen.push({ method: req.method(), name: 'survey', url: req.url(), headers: req.headers(), body: req.postData() });
    if (api.survey) return api.survey(route, new URL(req.url()));
    return json(route, F.noSurvey, 200, CORS);
  });
  const API = /^\/(status|configure|cli-command|authorize|disconnect|reconnect|kill|send_event|debug\/[a-z-]+)$/;
  await page.route((url) => !url.href.startsWith(SURVEY_API) && API.test(url.pathname), async (route) => {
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
    if (name === 'cli-command') return json(route, { status: true, command: F.commandLine });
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
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const foreign = [];
  context.on('request', (r) => {
    const u = new URL(r.url());
    // The survey API is the one service the page talks to besides the client.
    if (r.url().startsWith(SURVEY_API)) return;
    if (!['127.0.0.1', 'localhost'].includes(u.hostname) && !u.protocol.startsWith('data')) foreign.push(r.url());
  });
  const shots = [];
  const shot = async (page, name) => {
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(350); // let slide and flash transitions finish
    await page.screenshot({ path: join(outDir, `${name}.png`) });
    shots.push(name);
  };
  // One element of the page.
  const shotOf = async (locator, name) => {
    await locator.page().evaluate(() => document.fonts.ready);
    await locator.page().waitForTimeout(350);
    await locator.screenshot({ path: join(outDir, `${name}.png`) });
    shots.push(name);
  };
  const events = (seen) => seen.filter((s) => s.name === 'send_event').map((s) => JSON.parse(s.body));
  // The screen in a window half a laptop screen wide: nothing is cut off at
  // the right, the log table scrolls inside its card.
  const atNarrowWidth = async (page, name) => {
    await page.setViewportSize({ width: 900, height: 700 });
    const clipped = await page.evaluate(clippedAtRight);
    assert.deepEqual(clipped, [], `${name}: ${clipped.join('; ')}`);
    await shot(page, name);
    await page.setViewportSize({ width: 1280, height: 800 });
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
      await atNarrowWidth(page, 'key-900');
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
      await atNarrowWidth(page, 'proxy-dialog-900');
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
    // A client whose own start failed, holding a proxy: the key screen says
    // why, and its settings dialog starts with that proxy.
    {
      const { page, errors } = await fresh({
        'GET /status': (r) => json(r, F.status.startFailed),
        'GET /configure': (r, url) => json(r, url.searchParams.get('subset') === 'proxy' ? F.heldProxyForm : F.dashboardForm),
      });
      await page.goto(`${base}/`);
      await page.locator('.key-screen__failure').waitFor();
      await page.locator('.toastr').waitFor({ state: 'hidden', timeout: 6000 }).catch(() => {});
      await shot(page, 'key-start-failed');
      await atNarrowWidth(page, 'key-start-failed-900');
      await page.locator('#access-key-input').fill(F.KEY);
      await page.getByRole('button', { name: 'Settings' }).click();
      assert.equal(await page.locator('#proxy-host-input').inputValue(), '10.20.0.5');
      await shot(page, 'proxy-dialog-held');
      assert.equal(errors.length, 0, errors.join('\n'));
      await page.close();
    }
    // The Debug Connectivity dialog: it opens by itself on the first visit;
    // a request under way, its answer, and a failed one.
    {
      let release;
      const pending = new Promise((ok) => {
        release = ok;
      });
      const { page, seen, errors } = await fresh({
        'POST /debug/vanilla-http-request': async (r) => {
          await pending;
          return json(r, F.debugAnswer);
        },
        'POST /debug/repeater-http-request': (r) => json(r, F.debugTimeout),
      });
      await page.goto(`${base}/`);
      const dialog = page.locator('#debug-utility-modal .modal-body');
      await dialog.waitFor();
      await page.locator('#debug-url-input').fill('https://staging.example.test/login?next=/');
      await page.keyboard.press('Enter');
      await dialog.locator('.btn-loading').waitFor();
      await shot(page, 'debug-dialog-running');
      release();
      await dialog.getByText('HTTP Headers').waitFor();
      assert.deepEqual(await dialog.locator('tbody td:first-child').allInnerTexts(), [
        'cache-control', 'content-length', 'content-type', 'date', 'server', 'set-cookie', 'x-request-id',
      ]);
      await shot(page, 'debug-dialog-result');
      await atNarrowWidth(page, 'debug-dialog-result-900');
      await dialog.getByRole('tab', { name: 'Raw HTML' }).click();
      await dialog.getByText('<script>alert("never run")</script>').waitFor();
      await shot(page, 'debug-dialog-raw');
      await dialog.getByRole('button', { name: 'Yes' }).click();
      await dialog.locator('label[for="fancy-check-debugForceLocal"][role="checkbox"]').click();
      await shot(page, 'debug-dialog-settings');
      await dialog.getByRole('button', { name: 'Debug' }).click();
      await dialog.getByText('[TimedOutOnWsResp] Timed out on waiting for response from Quorvane').waitFor();
      await shot(page, 'debug-dialog-error');
      const debugPosts = seen.filter((x) => x.name.startsWith('debug/'));
      assert.deepEqual(debugPosts.map((x) => [x.name, JSON.parse(x.body)]), [
        ['debug/vanilla-http-request', { url: 'https://staging.example.test/login?next=/', resolver: 'binary', debugConfig: { forceLocal: true, forceProxy: false } }],
        ['debug/repeater-http-request', { url: 'https://staging.example.test/login?next=/', debugConfig: { forceLocal: false, forceProxy: false } }],
      ]);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      const names = events(seen).map((e) => e.name);
      for (const n of ['DEBUG_URL_SHOWN_FIRST_TIME', 'DEBUG_URL_SUBMIT_CLICK', 'DEBUG_URL_POPUP_CLOSE_CLICK']) assert.ok(names.includes(n), n);
      assert.equal(errors.length, 0, errors.join('\n'));
      await page.close();
    }
    // Dashboard: connected, with the network log filling up.
    {
      const { page, seen, errors } = await fresh({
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
      await atNarrowWidth(page, 'dashboard-connected-900');
      // Column headers break between words, never inside one.
      const splitWords = await page.locator('.log-table th').evaluateAll((cells) =>
        cells.flatMap((th) => {
          const text = th.firstChild;
          const out = [];
          for (const m of text.textContent.matchAll(/\S+/g)) {
            const range = document.createRange();
            range.setStart(text, m.index);
            range.setEnd(text, m.index + m[0].length);
            if (range.getClientRects().length !== 1 || th.scrollWidth > th.clientWidth) out.push(m[0]);
          }
          return out;
        }));
      assert.deepEqual(splitWords, []);
      if (useFixtures) {
        const docs = await page.locator('#documentation-link').getAttribute('href');
        assert.ok(docs.startsWith('https://web.example.test/'), `the page settings reach the links: ${docs}`);
      }

      // The command line: shown masked, copied whole from what the client gives.
      const command = F.commandLine;
      const field = page.getByRole('textbox', { name: 'Command to run tunnel' });
      const masked = command.replace(F.KEY, F.SHOWN_KEY).replace(F.PASSWORD, F.SHOWN_PASSWORD);
      assert.equal(await field.inputValue(), masked);
      await page.locator('.clipboard-copy__btn').click();
      await page.getByText('Command Copied').waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command);
      assert.equal(await field.inputValue(), masked);
      const builderText = await page.locator('.cli-builder').evaluate((el) => el.outerHTML + el.querySelector('input').value);
      assert.ok(!builderText.includes(F.KEY) && !builderText.includes('hunter2'), 'no secret on screen');
      await shotOf(page.locator('.left-section'), 'cli-builder');
      assert.ok(events(seen).some((e) => e.name === 'CLI_COMMAND_COPY_CLICK'));

      // The feedback widget under the network log.
      const widget = page.locator('.logs__feedback');
      await widget.scrollIntoViewIfNeeded();
      assert.deepEqual(await widget.locator('img').evaluateAll((imgs) => imgs.map((i) => i.alt)), ['Thumbs Up', 'Thumbs Down']);
      await page.getByRole('button', { name: 'like dashboard experience', exact: true }).hover();
      await shotOf(widget, 'feedback-widget');
      await page.getByRole('button', { name: 'dislike dashboard experience' }).click();
      const submit = widget.getByRole('button', { name: 'Submit' });
      assert.equal(await submit.isDisabled(), true);
      await widget.locator('textarea').fill('The tunnel drops every few minutes behind our VPN.');
      await shotOf(widget, 'feedback-widget-comment');
      await submit.click();
      await widget.getByText('Thank you for your feedback').waitFor();
      await shotOf(widget, 'feedback-widget-thanks');
      const feedback = events(seen).filter((e) => e.name === 'FEEDBACK_EVENT_SUBMIT');
      assert.deepEqual(feedback.map((e) => [e.feedback, e.message, e.metadata?.userId, e.metadata?.localIdentifier]), [
        ['negative', 'The tunnel drops every few minutes behind our VPN.', 4711, 'office-laptop'],
      ]);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.locator('.right-section').evaluate((el) => el.scrollTo(0, 0));
      await page.locator('.toastr.is-active').waitFor({ state: 'detached' });

      await page.getByText('Proxy requires password').click();
      await page.getByText('Show More').click();
      await shot(page, 'dashboard-settings-more');
      await atNarrowWidth(page, 'dashboard-settings-more-900');
      await page.locator('#kill-btn').click();
      await page.getByText('You are about to kill the Binary').waitFor();
      await shot(page, 'kill-confirmation');
      await atNarrowWidth(page, 'kill-confirmation-900');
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
    // The satisfaction survey: the service keeps its decision pending once,
    // then shows it; an answer with reasons and a comment.
    {
      const { page, seen, errors } = await fresh({
        survey: (route, url) => {
          if (url.pathname.endsWith('/1')) return json(route, {}, 202, CORS);
          if (url.pathname.endsWith('/1/status')) return json(route, F.surveyDecision, 200, CORS);
          return json(route, { status: true, msg: 'Saved' }, 200, CORS);
        },
      });
      // This browser has seen the form twice before: the next answer asks.
      await page.addInitScript((record) => localStorage.setItem('4711-1', JSON.stringify(JSON.stringify(record))), {
        userId: 4711, formId: 1, uniqIdentifier: 'earlier', submissionDate: '', isSubmited: false, count: 2, expireDate: '',
      });
      await page.goto(`${base}/`);
      const alert = page.getByRole('dialog', { name: 'Quorvane Survey' });
      await alert.getByText('Are you enjoying the new Quorvane Local experience?').waitFor();
      await page.getByRole('button', { name: '7', exact: true }).hover();
      await shot(page, 'survey');
      await atNarrowWidth(page, 'survey-900');
      await page.getByRole('button', { name: '6', exact: true }).click();
      await alert.getByText("We're sorry to hear that. What went wrong?").waitFor();
      await alert.getByRole('button', { name: 'Submit' }).click();
      await alert.getByText('Please select atleast 1 option or write it out').waitFor();
      await shot(page, 'survey-reasons');
      await alert.locator('label[for="fancy-check-nps-reason-4"][role="checkbox"]').click();
      await alert.locator('label[for="fancy-check-nps-reason-1"][role="checkbox"]').click();
      await alert.getByPlaceholder('Tell us how we can improve').fill('Proxy settings are hard to find.');
      await alert.getByRole('button', { name: 'Submit' }).click();
      await alert.getByText('Thank you for your response!').waitFor();
      await shot(page, 'survey-thanks');
      await page.waitForFunction(() => JSON.parse(JSON.parse(localStorage.getItem('4711-1'))).isSubmited === true);
      const api = seen.filter((x) => x.name === 'survey');
      const uid = new URL(api[0].url).searchParams.get('uid');
      assert.match(uid, /^[0-9a-f]{16}$/);
      assert.deepEqual(api.map((x) => `${x.method} ${new URL(x.url).pathname}`), [
        'GET /survey/api/v1/1', 'GET /survey/api/v1/1/status', 'POST /survey/api/v1/1/submit',
      ]);
      const submitted = JSON.parse(api[2].body);
      assert.equal(api[2].headers['x-csrftoken'], 'csrf-8d1f');
      assert.deepEqual(
        { uid: submitted.uid, score: submitted.score, message: submitted.message, user: submitted.user_id, product: submitted.product },
        { uid, score: 6, message: 'Local testing is slow | Unable to setup my local connection and it always shows red indicator | Proxy settings are hard to find.', user: 4711, product: 'local' },
      );
      const names = events(seen).map((e) => e.name).filter((n) => n.startsWith('NPS') || n.startsWith('KAVREL'));
      assert.deepEqual(names, ['NPS_SHOWN', 'NPS_RATED', 'NPS_COMMENT_WRITTEN', 'NPS_SUBMIT']);
      await page.keyboard.press('Escape');
      await alert.waitFor({ state: 'detached' });
      assert.ok(!events(seen).some((e) => e.name === 'NPS_SKIP'), 'closing after an answer is no dismissal');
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
      await atNarrowWidth(page, 'dashboard-config-error-900');
      // An Update that succeeds: the client's status decides what shows.
      await page.locator('#setting-proxyPort').fill('3129');
      await page.getByRole('button', { name: 'Update' }).click();
      await page.getByText('Please configure your binary first').waitFor({ state: 'detached' });
      await page.locator('.status-card--sticky').getByText('Connected').waitFor();
      await page.getByText('Network Logs').or(page.getByText('No logs here')).first().waitFor();
      await shot(page, 'dashboard-config-error-cleared');
      await page.close();
    }
    // The client stops under an open tab: the network log closes and nothing
    // answers any more.
    {
      let statusReads = 0;
      const { page, errors } = await fresh({
        'GET /status': (r) => (++statusReads === 1 ? json(r, F.status.connected) : r.abort('connectionrefused')),
        ws: (ws) => setTimeout(() => ws.close({ code: 1006 }), 300),
      });
      await page.goto(`${base}/`);
      const banner = page.locator('.client-stopped[role="alert"]', { hasText: 'QuorvaneLocal has stopped' });
      await banner.waitFor();
      await page.locator('.status-card').getByText('Stopped').first().waitFor();
      for (const id of ['#kill-btn', '#disconnect', '#debug-connectivity']) assert.equal(await page.locator(id).isDisabled(), true, id);
      assert.equal(await page.locator('.status-column__value').first().innerText(), 'Idle');
      assert.equal(await page.locator('img:not([src^="data:"])').count(), 0, 'every icon is part of the page');
      await shot(page, 'client-stopped');
      await atNarrowWidth(page, 'client-stopped-900');
      assert.equal(errors.length, 0, errors.join('\n'));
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

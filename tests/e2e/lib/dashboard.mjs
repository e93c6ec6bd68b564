// Requests to the dashboard of a running client as its web UI, a foreign
// page or a program sends them, its network-log WebSocket, and a stand-in
// for the browser opener that records what it was asked to open.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { until } from './qv.mjs';

export const DASH_PORT = 45454;
export const WS_PORT = 45954;
export const DASH_URL = 'http://localhost:45454/';
export const UI_ORIGIN = 'http://localhost:45454';
export const UNAUTHORIZED = { status: false, msg: 'Unauthorized' };
export const STARTED = 'Starting configuration console on http://localhost:45454';

// One request to the dashboard, addressed as the browser addresses it;
// resolves with {status, headers, body, json, bytes} (`bytes` as received). `json`: a body sent as JSON;
// `origin`: the page that sends it (the web UI's own by default for POST).
export function dashRequest({ port = DASH_PORT, method = 'GET', path: target = '/status', headers = {}, body, json, origin } = {}) {
  const h = { host: `localhost:${port}`, ...headers };
  if (origin === undefined && method !== 'GET') origin = UI_ORIGIN;
  if (origin) h.origin = origin;
  let payload = body;
  if (json !== undefined) {
    payload = JSON.stringify(json);
    h['content-type'] ??= 'application/json';
  }
  if (payload !== undefined) h['content-length'] = Buffer.byteLength(payload);
  for (const [k, v] of Object.entries(h)) if (v === null) delete h[k];
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers: h, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => {
        const bytes = Buffer.concat(chunks);
        const text = bytes.toString('utf8');
        let parsed;
        try {
          parsed = JSON.parse(text);
        } catch {}
        resolve({ status: res.statusCode, headers: res.headers, body: text, json: parsed, bytes });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

// The head a local server (the network-log port by default) answers to a
// request text: its bytes up to the blank line that ends it, or all it sent
// when it closed before one. It does not wait for the close, so an upgrade
// wrongly accepted (a 101 whose connection stays open) fails the caller's
// assertion at once.
export function rawExchange(text, port = WS_PORT) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let got = Buffer.alloc(0);
    const done = () => {
      s.destroy();
      resolve(got.toString('latin1'));
    };
    s.on('connect', () => s.write(text));
    s.on('data', (d) => {
      got = Buffer.concat([got, d]);
      const end = got.indexOf('\r\n\r\n');
      if (end === -1) return;
      got = got.subarray(0, end + 4);
      done();
    });
    s.on('close', done);
    s.on('error', reject);
  });
}

export function upgradeRequest(target, headers = {}) {
  const h = {
    Host: `localhost:${WS_PORT}`,
    Connection: 'Upgrade',
    Upgrade: 'websocket',
    'Sec-WebSocket-Version': '13',
    'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
    ...headers,
  };
  return `GET ${target} HTTP/1.1\r\n${Object.entries(h).map(([k, v]) => `${k}: ${v}`).join('\r\n')}\r\n\r\n`;
}

// A browser on the network log: resolves once joined; `messages` fills as
// they come.
export function joinNetworkLog(token, { origin = UI_ORIGIN, query = '' } = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${WS_PORT}/${token}/${query}`, { headers: { host: `localhost:${WS_PORT}` }, origin });
  const messages = [];
  ws.on('message', (data) => messages.push(JSON.parse(data.toString('utf8'))));
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve({ ws, messages, waitFor: (pred, what = 'a network-log message') => until(() => messages.find(pred), { what }) }));
    ws.once('error', reject);
  });
}

// A folder whose "xdg-open" records each URL in `opened` and ends with
// `code`; put first in PATH.
export function browserStub(code = 0) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-browser-'));
  const record = path.join(dir, 'opened');
  const write = (name, exitCode) => {
    fs.writeFileSync(path.join(dir, name), `#!/bin/sh\necho "$1" >> "${record}"\nexit ${exitCode}\n`);
    fs.chmodSync(path.join(dir, name), 0o755);
  };
  write('xdg-open', code);
  write('other-browser', 0);
  return {
    dir,
    otherBrowser: path.join(dir, 'other-browser'),
    env: { PATH: `${dir}:${process.env.PATH}`, BROWSER: undefined },
    opened: () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : []),
    cleanup: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

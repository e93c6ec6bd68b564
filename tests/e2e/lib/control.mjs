// Requests to the control interface of a running client, as a page, an app
// or a command-line client sends them.
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { until } from './qv.mjs';

export const HTTP_PORT = 45691;
export const HTTPS_PORT = 45690;
export const FALLBACK_ORIGIN = 'https://live.quorvane.com';
export const INTERNAL = 'This is an internal server for Quorvane Local';

// The headers every accepted request's answer carries, for a sender.
export function accessHeaders(origin = FALLBACK_ORIGIN) {
  return {
    'access-control-allow-origin': origin,
    'access-control-allow-private-network': 'true',
    'access-control-allow-credentials': 'true',
    'access-control-allow-methods': 'GET,POST',
    'access-control-allow-headers': 'Content-Type',
    'x-frame-options': 'DENY',
    'cache-control': 'no-store, max-age=0',
  };
}

// One request; resolves with {status, headers, body} (body as text).
// `tls`: {ca} for the HTTPS port. `json`: a body sent as JSON.
export function controlRequest({ port = HTTP_PORT, method = 'GET', path = '/', headers = {}, body, json, tls, host = '127.0.0.1' } = {}) {
  const h = { ...headers };
  let payload = body;
  if (json !== undefined) {
    payload = JSON.stringify(json);
    h['content-type'] = 'application/json';
  }
  if (payload !== undefined) h['content-length'] = Buffer.byteLength(payload);
  const lib = tls ? https : http;
  return new Promise((resolve, reject) => {
    const req = lib.request(
      { host, port, method, path, headers: h, agent: false, ...(tls ? { ca: tls.ca, servername: tls.servername } : {}) },
      (res) => {
        const chunks = [];
        res.on('data', (d) => chunks.push(d));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

// Whether something accepts connections on a loopback port.
export function accepts(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const s = net.connect(port, host);
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

export function waitForPort(port, opts = {}) {
  return until(() => accepts(port), { what: `port ${port} to listen`, ...opts });
}

// Picks the given headers of an answer.
export function pick(headers, names) {
  return Object.fromEntries(names.map((n) => [n, headers[n]]));
}

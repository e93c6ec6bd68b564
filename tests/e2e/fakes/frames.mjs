// Tunnel frames: [ref u32 BE][code u16 BE][payload]; one message, one frame.
export const CODES = {
  PING: 2,
  DATA: 3,
  END: 4,
  CONTROL: 6,
  PING_BACKUP: 7,
  DONG: 8,
  RECONNECT: 9,
  FAILED: 10,
  CLOSE: 11,
  FORWARD_SPECIFIC_HOSTS: 12,
  RESET_CONNECTION: 13,
  SOCKET_SUMMARY: 14,
  PONG: 15,
  SOCKET_REF_INFO: 16,
  URL_FETCH: 17,
};

export function encodeFrame(ref, code, payload = Buffer.alloc(0)) {
  const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const frame = Buffer.alloc(6 + body.length);
  frame.writeUInt32BE(ref >>> 0, 0);
  frame.writeUInt16BE(code, 4);
  body.copy(frame, 6);
  return frame;
}

// A repeater signal with an argument: [ref u32][argument u32][text], the text
// from byte 8 (the close, reset and socket-ref-info signals).
export function encodeSignal(ref, argument = 0, text = '') {
  const body = Buffer.from(text, 'latin1');
  const frame = Buffer.alloc(8 + body.length);
  frame.writeUInt32BE(ref >>> 0, 0);
  frame.writeUInt32BE(argument >>> 0, 4);
  body.copy(frame, 8);
  return frame;
}

export function decodeFrame(buf) {
  const b = Buffer.isBuffer(buf) ? buf : Buffer.from(buf);
  return { ref: b.readUInt32BE(0), code: b.readUInt16BE(4), payload: b.subarray(6) };
}

// A SOCKS5 CONNECT request as a repeater sends it (no method negotiation).
export function socksConnect(host, port) {
  let addr;
  if (/^\d+\.\d+\.\d+\.\d+$/.test(host)) {
    addr = Buffer.from([0x01, ...host.split('.').map(Number)]);
  } else if (host.includes(':')) {
    const groups = expandIpv6(host);
    const b = Buffer.alloc(17);
    b[0] = 0x04;
    groups.forEach((g, i) => b.writeUInt16BE(g, 1 + i * 2));
    addr = b;
  } else {
    const name = Buffer.from(host);
    addr = Buffer.concat([Buffer.from([0x03, name.length]), name]);
  }
  const port2 = Buffer.alloc(2);
  port2.writeUInt16BE(port);
  return Buffer.concat([Buffer.from([0x05, 0x01, 0x00]), addr, port2]);
}

function expandIpv6(text) {
  const [head, tail] = text.split('::');
  const h = head ? head.split(':') : [];
  const t = tail !== undefined && tail !== '' ? tail.split(':') : [];
  const fill = tail !== undefined ? Array(8 - h.length - t.length).fill('0') : [];
  return [...h, ...fill, ...t].map((g) => parseInt(g, 16));
}

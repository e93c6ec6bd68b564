// A local server behind NTLM authentication. A connection whose first
// request carries "Authorization: NTLM <negotiate>" gets a 401 with a
// challenge; an authenticate message for the expected user then gets a 200,
// after which the connection echoes every byte (the tunnel's data). A
// connection that starts without NTLM echoes from its first byte.
//
// It reads the messages structurally (types, names, response lengths); the
// responses' cryptography is checked by the codec's known-answer tests.
import net from 'node:net';

const CHALLENGE = Buffer.from('0123456789abcdef', 'hex');
const FLAGS_UNICODE_NTLM_ESS = 0x00000001 | 0x00000200 | 0x00080000;

function type2Message(flags = FLAGS_UNICODE_NTLM_ESS) {
  const b = Buffer.alloc(48);
  b.write('NTLMSSP\0', 0, 'latin1');
  b.writeUInt32LE(2, 8);
  b.writeUInt16LE(0, 12);
  b.writeUInt16LE(0, 14);
  b.writeUInt32LE(48, 16);
  b.writeUInt32LE(flags, 20);
  CHALLENGE.copy(b, 24);
  return b.toString('base64');
}

function field(msg, at) {
  const len = msg.readUInt16LE(at);
  const off = msg.readUInt32LE(at + 4);
  return msg.subarray(off, off + len);
}

// The fields of an authenticate message, or null.
export function readType3(base64) {
  const m = Buffer.from(base64, 'base64');
  if (m.length < 72 || m.subarray(0, 8).toString('latin1') !== 'NTLMSSP\0' || m.readUInt32LE(8) !== 3) return null;
  return {
    lmLength: field(m, 12).length,
    ntLength: field(m, 20).length,
    domain: field(m, 28).toString('utf16le'),
    user: field(m, 36).toString('utf16le'),
    workstation: field(m, 44).toString('utf16le'),
    flags: m.readUInt32LE(60),
  };
}

export class FakeNtlmServer {
  // mode: 'ok' (the handshake succeeds for `user`), 'no-challenge' (a 401
  // without WWW-Authenticate), 'negotiate-only' (a 401 offering Negotiate),
  // 'reject' (the authenticate message gets a 401), 'silent' (no answer to
  // the negotiate message).
  constructor({ mode = 'ok', user = 'alice' } = {}) {
    this.mode = mode;
    this.user = user;
    this.connections = []; // {negotiate, authenticate, authenticated, plain, heads}
    this.sockets = new Set();
    this.server = net.createServer((s) => this.accept(s));
  }

  async listen(host = '127.0.0.1') {
    await new Promise((r) => this.server.listen(0, host, r));
    this.port = this.server.address().port;
    return this;
  }

  accept(socket) {
    this.sockets.add(socket);
    socket.on('close', () => this.sockets.delete(socket));
    socket.on('error', () => {});
    const record = { negotiate: null, authenticate: null, authenticated: false, plain: false, heads: [] };
    this.connections.push(record);
    let buffered = Buffer.alloc(0);
    const onData = (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      if (record.heads.length === 0 && !buffered.includes('Authorization: NTLM ')) {
        // No handshake (its first request arrives in one piece): the
        // connection is plain from its first byte.
        record.plain = true;
        socket.off('data', onData);
        socket.write(buffered);
        socket.pipe(socket);
        return;
      }
      const end = buffered.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = buffered.subarray(0, end + 4).toString('latin1');
      buffered = buffered.subarray(end + 4);
      const auth = /\r\nAuthorization: NTLM (\S+)\r\n/.exec(head);
      record.heads.push(head);
      if (record.heads.length === 1) {
        record.negotiate = auth?.[1];
        return this.challenge(socket);
      }
      record.authenticate = auth ? readType3(auth[1]) : null;
      const accepted = this.mode !== 'reject' && record.authenticate?.user === this.user && record.authenticate.ntLength === 24;
      if (!accepted) return socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
      record.authenticated = true;
      socket.off('data', onData);
      // The answer's body comes in a second write: it must not reach the tunnel.
      socket.write('HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n');
      setTimeout(() => {
        socket.write('authenticated');
        if (buffered.length) socket.write(buffered);
        socket.pipe(socket);
      }, 20);
    };
    socket.on('data', onData);
  }

  challenge(socket) {
    const body = 'Unauthorized';
    const head = (extra) => `HTTP/1.1 401 Unauthorized\r\n${extra}Content-Length: ${body.length}\r\n\r\n${body}`;
    switch (this.mode) {
      case 'silent':
        return;
      case 'no-challenge':
        return socket.write(head(''));
      case 'negotiate-only':
        return socket.write(head('WWW-Authenticate: Negotiate\r\n'));
      default:
        return socket.write(head(`WWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM ${type2Message()}\r\n`));
    }
  }

  close() {
    for (const s of this.sockets) s.destroy();
    return new Promise((r) => this.server.close(r));
  }
}

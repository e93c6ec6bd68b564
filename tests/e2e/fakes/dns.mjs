// A DNS server that stands in for the machine's name server inside a test's
// network namespace: it takes the address the resolver configuration names
// (adding it to the loopback interface when needed), answers A and AAAA
// questions from a table, answers a known name without a record of the asked
// type with no answer, and any other name with "no such name". Without it,
// a name outside the hosts file gives a temporary failure in a namespace
// with no way out.
import { spawnSync } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';

const TYPE_A = 1;
const TYPE_AAAA = 28;

function nameServer() {
  const text = fs.readFileSync('/etc/resolv.conf', 'utf8');
  const m = /^\s*nameserver\s+(\S+)/m.exec(text);
  return m ? m[1] : null;
}

function readName(msg, offset) {
  const labels = [];
  for (;;) {
    const len = msg[offset];
    if (len === 0) return { name: labels.join('.').toLowerCase(), end: offset + 1 };
    labels.push(msg.subarray(offset + 1, offset + 1 + len).toString('latin1'));
    offset += 1 + len;
  }
}

function ipv6Bytes(text) {
  const [head, tail] = text.split('::');
  const h = head ? head.split(':') : [];
  const t = tail !== undefined && tail !== '' ? tail.split(':') : [];
  const fill = tail !== undefined ? Array(8 - h.length - t.length).fill('0') : [];
  const b = Buffer.alloc(16);
  [...h, ...fill, ...t].forEach((g, i) => b.writeUInt16BE(parseInt(g, 16), i * 2));
  return b;
}

export class FakeDns {
  // records: name -> { A: [addresses], AAAA: [addresses] }
  constructor(records = {}) {
    this.records = Object.fromEntries(Object.entries(records).map(([k, v]) => [k.toLowerCase(), v]));
    this.questions = [];
  }

  // Resolves to false when the resolver configuration names no IPv4 server.
  async listen() {
    const address = nameServer();
    if (!address || net.isIPv4(address) === false) return false;
    if (!address.startsWith('127.')) spawnSync('ip', ['addr', 'add', `${address}/32`, 'dev', 'lo']);
    this.socket = dgram.createSocket('udp4');
    this.socket.on('message', (msg, rinfo) => this.answer(msg, rinfo));
    await new Promise((resolve, reject) => {
      this.socket.once('error', reject);
      this.socket.bind(53, address, resolve);
    });
    return true;
  }

  answer(msg, rinfo) {
    if (msg.length < 12) return;
    const { name, end } = readName(msg, 12);
    const type = msg.readUInt16BE(end);
    this.questions.push({ name, type });
    const question = msg.subarray(12, end + 4);
    const record = this.records[name];
    const values = record ? (type === TYPE_A ? record.A : type === TYPE_AAAA ? record.AAAA : null) || [] : [];
    const header = Buffer.alloc(12);
    msg.copy(header, 0, 0, 2);
    header.writeUInt16BE(record ? 0x8180 : 0x8183, 2);
    header.writeUInt16BE(1, 4);
    header.writeUInt16BE(values.length, 6);
    const answers = values.map((v) => {
      const rdata = type === TYPE_A ? Buffer.from(v.split('.').map(Number)) : ipv6Bytes(v);
      const a = Buffer.alloc(12);
      a.writeUInt16BE(0xc00c, 0);
      a.writeUInt16BE(type, 2);
      a.writeUInt16BE(1, 4);
      a.writeUInt32BE(60, 6);
      a.writeUInt16BE(rdata.length, 10);
      return Buffer.concat([a, rdata]);
    });
    this.socket.send(Buffer.concat([header, question, ...answers]), rinfo.port, rinfo.address);
  }

  close() {
    return new Promise((r) => (this.socket ? this.socket.close(r) : r()));
  }
}

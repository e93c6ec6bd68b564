import { describe, expect, it } from 'vitest';
import { accessKeySchema, anyTextSchema, proxyHostSchema, proxyPortSchema, validateField } from '../lib/validation';

describe('field rules and their messages', () => {
  it.each([
    ['Access Key', accessKeySchema, '', 'Access Key is not allowed to be empty'],
    ['Access Key', accessKeySchema, 'a'.repeat(19), 'Access Key should be 20 characters long'],
    ['Access Key', accessKeySchema, 'a'.repeat(19) + '!', 'Access Key should only contain characters in the ranges 0-9, a-b & A-Z'],
    ['Access Key', accessKeySchema, 'aB3+/=' + '9'.repeat(14), null],
    ['Access Key', accessKeySchema, 'a'.repeat(19) + '-', null],
    ['Proxy Host', proxyHostSchema, '', 'Proxy Host is not allowed to be empty'],
    ['Proxy Host', proxyHostSchema, 'bad host', 'Proxy Host must be a valid hostname'],
    ['Proxy Host', proxyHostSchema, 'user@proxy', 'Proxy Host must be a valid hostname'],
    ['Proxy Host', proxyHostSchema, 'proxy.corp.example', null],
    ['Proxy Host', proxyHostSchema, '10.0.0.1', null],
    ['Proxy Host', proxyHostSchema, '::1', null],
    ['Proxy Host', proxyHostSchema, 'fe80::1:2', null],
    ['Proxy Host', proxyHostSchema, '::ffff:10.0.0.1', null],
    ['Proxy Host', proxyHostSchema, 'v1.fe80::a+en1', null],
    ['Proxy Host', proxyHostSchema, '10.0.0.1/24', 'Proxy Host must be a valid hostname'],
    ['Proxy Host', proxyHostSchema, 'proxy', null],
    ['Proxy Host', proxyHostSchema, 'bücher.example', null],
    ['Proxy Host', proxyHostSchema, 'a-.example', 'Proxy Host must be a valid hostname'],
    ['Proxy Host', proxyHostSchema, '-a.example', 'Proxy Host must be a valid hostname'],
    ['Proxy Host', proxyHostSchema, 'proxy.example.123', 'Proxy Host must be a valid hostname'],
    ['Proxy Host', proxyHostSchema, `${'a'.repeat(64)}.example`, 'Proxy Host must be a valid hostname'],
    ['Proxy Host', proxyHostSchema, `${'a.'.repeat(128)}io`, 'Proxy Host must be a valid hostname'],
    ['Proxy Host', proxyHostSchema, 'a..example', 'Proxy Host must be a valid hostname'],
    ['Proxy Port', proxyPortSchema, 'abc', 'Proxy Port must be a number'],
    ['Proxy Port', proxyPortSchema, '99999999999999999999', 'Proxy Port must be a safe number'],
    ['Proxy Port', proxyPortSchema, '65536', 'Proxy Port must be a valid port'],
    ['Proxy Port', proxyPortSchema, '8.5', 'Proxy Port must be a valid port'],
    ['Proxy Port', proxyPortSchema, '8e3', null],
    ['Proxy Port', proxyPortSchema, ' 3128 ', null],
    ['Proxy Port', proxyPortSchema, '', 'Proxy Port must be a number'],
    ['Proxy Port', proxyPortSchema, '0x50', 'Proxy Port must be a number'],
    ['Proxy Port', proxyPortSchema, '+8080', null],
    ['Proxy Port', proxyPortSchema, '08080.0', null],
    ['Proxy Port', proxyPortSchema, '-1', 'Proxy Port must be a valid port'],
    ['Password', anyTextSchema, '', null],
  ])('%s %j', (name, schema, value, message) => {
    expect(validateField(name, schema, value)).toBe(message);
  });
});

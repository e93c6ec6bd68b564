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
    ['Proxy Port', proxyPortSchema, 'abc', 'Proxy Port must be a number'],
    ['Proxy Port', proxyPortSchema, '99999999999999999999', 'Proxy Port must be a safe number'],
    ['Proxy Port', proxyPortSchema, '65536', 'Proxy Port must be a valid port'],
    ['Proxy Port', proxyPortSchema, '8.5', 'Proxy Port must be a valid port'],
    ['Proxy Port', proxyPortSchema, '8e3', null],
    ['Proxy Port', proxyPortSchema, ' 3128 ', null],
    ['Password', anyTextSchema, '', null],
  ])('%s %j', (name, schema, value, message) => {
    expect(validateField(name, schema, value)).toBe(message);
  });
});

import { describe, expect, it } from 'vitest';
import { extractAuthToken, extractLocalIdentifier, getDateAfterDay, isAppIdentifier, isValidKey, maskKey } from '../utils';

describe('key helpers', () => {
  it.each([
    ['', false],
    ['abc', true],
    ['abc-def', false],
  ])('isValidKey(%j) is %s', (key, valid) => expect(isValidKey(key)).toBe(valid));

  it.each([
    ['key-id-more', 'key', 'id'],
    ['key', 'key', undefined],
    ['', undefined, undefined],
  ])('%j splits into %j and %j', (key, token, identifier) => {
    expect(extractAuthToken(key)).toBe(token);
    expect(extractLocalIdentifier(key)).toBe(identifier);
  });

  it('knows app identifiers, masks keys and counts days', () => {
    expect(isAppIdentifier('nativeapp:1')).toBe(true);
    expect(isAppIdentifier('office')).toBe(false);
    expect(maskKey('aB3dE5fG7hJ9kL1mN2pQ-office')).toBe('a••••••ice');
    expect(maskKey('')).toBe('');
    expect(getDateAfterDay(1000, 2)).toBe(1000 + 2 * 86400000);
  });
});

import { describe, expect, it } from 'vitest';
import { extractAuthToken, extractLocalIdentifier, getDateAfterDay, isAppIdentifier, isShownSecret, isValidKey, maskKey } from '../utils';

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
    expect(maskKey('a••••••2pQ')).toBe('a••••••2pQ');
    expect(getDateAfterDay(1000, 2)).toBe(1000 + 2 * 86400000);
  });

  // What the client shows of a secret is never sent back as one.
  it.each([
    ['a••••••2pQ', true],
    ['•••', true],
    ['i!$?l-htzulmcv-nkc', true],
    ['i!$?l', true],
    ['aB3dE5fG7hJ9kL1mN2pQ', false],
    ['', false],
    [undefined, false],
  ])('isShownSecret(%j) is %s', (text, shown) => expect(isShownSecret(text)).toBe(shown));
});

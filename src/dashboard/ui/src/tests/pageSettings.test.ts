// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { readPageSetting } from '../lib/pageSettings';

const page = (head: string) => new DOMParser().parseFromString(`<html><head>${head}</head></html>`, 'text/html');

describe('page settings', () => {
  it.each([
    ['a host the server wrote', '<meta name="qv-web-host" content="www.fake.test">', 'www.fake.test'],
    ['a host with a port', '<meta name="qv-web-host" content="127.0.0.1:8443">', '127.0.0.1:8443'],
    ['no tag', '', 'built.default'],
    ['an empty tag', '<meta name="qv-web-host" content="">', 'built.default'],
    ['a placeholder left unfilled', '<meta name="qv-web-host" content="%QV_WEB_HOST%">', 'built.default'],
    ['something that is no host', '<meta name="qv-web-host" content="evil.test/path?x=1">', 'built.default'],
    ['another tag only', '<meta name="qv-api-host" content="api.fake.test">', 'built.default'],
  ])('%s', (_, head, expected) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(readPageSetting('qv-web-host', 'built.default', page(head))).toBe(expected);
  });
});
